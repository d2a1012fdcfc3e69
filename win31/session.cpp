// One simulated Windows session, put back to its boot state module by module.
#include "win31/session.h"

#include "win31/drivers/def_driver_proc.h"
#include "win31/kernel/kernel.h"
#include "win31/kernel/profile.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/user/app_windows.h"

namespace win31 {

void resetWindows() {
    detail::resetKernel();
    detail::resetDefDriverProc();
    detail::resetAppWindows();
    detail::resetMmsystem();
    profile::setWriteHook(nullptr);
}

}  // namespace win31

// One simulated Windows session: resetWindows() puts every module of the
// simulated Windows back to its boot state at once (KERNEL's settings and
// records, USER's application windows and tasks, DefDriverProc's record,
// MMSYSTEM's clock start, callbacks and record, the profile write hook),
// as a restart of Windows would.  The modules' own headers say what each
// keeps: win31/kernel/kernel.h, win31/user/app_windows.h,
// win31/drivers/def_driver_proc.h, win31/mmsystem/mmsystem.h.
#pragma once

namespace win31 {

// Everything back to boot state: version 3.10 on DOS 5.00, timeGetTime
// starting at 0, no Windows directory, no procedure instances, no recorded
// calls, no callbacks, no application windows or tasks, no write hook.
void resetWindows();

}  // namespace win31

// USER's default driver procedure, and the record of its calls.
#include "win31/drivers/def_driver_proc.h"

#include "platform/windows.h"

namespace win31 {

namespace {

std::vector<DefDriverProcCall>& calls() {
    static std::vector<DefDriverProcCall> c;
    return c;
}

}  // namespace

const std::vector<DefDriverProcCall>& defDriverProcCalls() { return calls(); }

namespace detail {
void resetDefDriverProc() { calls().clear(); }
}  // namespace detail

}  // namespace win31

// What Windows' default driver procedure answers: success for the load,
// enable, disable and free notifications, DRVCNF_OK for install and remove,
// and 0 for everything else.
LRESULT DefDriverProc(DWORD dwDriverID, HDRVR hDriver, UINT message, LPARAM lParam1,
                      LPARAM lParam2) {
    LRESULT result = 0;
    switch (message) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE: result = 1; break;
    case DRV_INSTALL:
    case DRV_REMOVE: result = DRVCNF_OK; break;
    default: break;
    }
    win31::calls().push_back({dwDriverID, hDriver, message, lParam1, lParam2, result});
    return result;
}

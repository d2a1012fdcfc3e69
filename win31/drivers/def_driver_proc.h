// USER's DefDriverProc, the default procedure of installable drivers, and
// the record of its calls for tests to look at (emptied by
// win31::resetWindows(), win31/session.h).
#pragma once

#include <vector>

#include "platform/types.h"

namespace win31 {

struct DefDriverProcCall {
    DWORD dwDriverID;
    HDRVR hDriver;
    UINT message;
    LPARAM lParam1;
    LPARAM lParam2;
    LRESULT result;
};
const std::vector<DefDriverProcCall>& defDriverProcCalls();

namespace detail {
// Back to boot state (resetWindows).
void resetDefDriverProc();
}  // namespace detail

}  // namespace win31

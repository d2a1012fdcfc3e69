// The commands of kelmidsim, each a sequence of what a user and programs do.
#pragma once

#include "tools/kelmidsim/session.h"

namespace kelmidsim {

// Runs the command of the session's options; failures are recorded in the
// session (Session::fail) or thrown as sim::Fault / win31::OperatorError.
void runCommand(Session& s);

}  // namespace kelmidsim

// KERNEL's side of the simulated Windows that no driver call shows: the
// settings a test or kelmidsim chooses (the Windows directory, the Windows
// and DOS versions) and what KERNEL's services leave behind for tests to
// look at (LocalInit calls, failed profile writes, procedure instances).
// One KERNEL exists per process; win31::resetWindows() (win31/session.h)
// puts it back to its boot state with the other modules.
//
// The Windows directory is deliberately not defaulted: a profile call
// before setWindowsDirectory() stops the run (sim::Fault) rather than
// reading or writing INI files in whatever directory the process happens
// to run in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace win31 {

// ------------------------------------------------------------- settings
// The directory that holds SYSTEM.INI and the other profile files.
void setWindowsDirectory(const std::string& dir);
const std::string& windowsDirectory();

// GetVersion: low word = Windows major | minor << 8 (3.10 -> 0x0A03),
// high word = DOS major << 8 | minor (5.00 -> 0x0500).
void setWindowsVersion(BYTE major, BYTE minor);
void setDosVersion(BYTE major, BYTE minor);

// ---------------------------------------------------------------- records
struct LocalInitCall {
    WORD segment;
    WORD start;
    WORD end;
};
const std::vector<LocalInitCall>& localInitCalls();

// Every WritePrivateProfileString call that failed (answered FALSE), in
// order.  The driver ignores the result of most of its writes; this is how
// a caller learns that settings were not saved.
struct ProfileWriteFailure {
    std::string file;
    std::string section;
    std::string key;  // empty: the whole section was to be deleted
};
const std::vector<ProfileWriteFailure>& profileWriteFailures();

// Procedure instances made with MakeProcInstance and not yet freed, over
// all procedures.  A dialog that forgets FreeProcInstance leaves this above
// its count before the dialog.
int liveProcInstances();
// MakeProcInstance calls ever made (freed or not).
int procInstancesMade();

// ------------------------------------------------------------ internals
// The state behind the calls above, shared by KERNEL's implementation; not
// for tests.
namespace detail {

struct ProcInstance {
    bool callable;       // an engine's callable: key is its far address
    std::uintptr_t key;  // else the host build's function pointer
    int count;
};
struct KernelState {
    std::string windowsDirectory;
    BYTE winMajor = 3;
    BYTE winMinor = 10;
    BYTE dosMajor = 5;
    BYTE dosMinor = 0;
    std::vector<LocalInitCall> localInits;
    std::vector<ProfileWriteFailure> profileWriteFailures;
    std::vector<ProcInstance> procInstances;
    int procInstancesMade = 0;
};
KernelState& kernelState();
// Back to boot state (resetWindows).
void resetKernel();

}  // namespace detail

}  // namespace win31

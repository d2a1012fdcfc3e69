/*
 * Turns the stack of pushed frames into one line of text, innermost frame first, with code
 * addresses named through the machine.
 */
#include "sim/backtrace.h"

#include "sim/hex.h"
#include "sim/machine.h"

namespace sim {

BackTrace* BackTrace::current_ = nullptr;

const Machine& BackTrace::machine() const { return static_cast<const Machine&>(*this); }

std::string BackTrace::backTrace() const {
    std::string out;
    // The frames not stored are the innermost: with 70 pushed, 64 are kept and the text opens with
    // "6 deeper frames <- ".
    int kept = frameCount_ < kMaxFrames ? frameCount_ : kMaxFrames;
    if (frameCount_ > kept) out = std::to_string(frameCount_ - kept) + " deeper frames <- ";
    for (int i = kept - 1; i >= 0; --i) {
        const CallFrame& f = frames_[i];
        // Compares pointers, so an equal text held elsewhere takes the last branch.
        if (f.what == kFarCallFrame) {
            std::string name = machine().codeName(f.a);
            out += (name.empty() ? std::string("code") : name) + " at " + farAddress(f.a);
        } else if (f.what == kGuestInterruptFrame) {
            std::string name = machine().codeName(f.a);
            out += std::string(kGuestInterruptFrame) + " at " + farAddress(f.a);
            if (!name.empty()) out += " (" + name + ")";
        } else {
            out += std::string(f.what) + "(" + hex(f.a, 4) + "h";
            if (f.b) out += ", " + hex(f.b, 8) + "h";
            out += ")";
        }
        if (i > 0) out += " <- ";
    }
    return out;
}

}  // namespace sim

// The back trace: what the simulated PC is running, innermost last.
//
// Entry points into the driver, interrupt handlers, callbacks into
// applications and dialog procedures push a frame for as long as they run;
// a fault names them, so that a general protection fault says who made the
// access.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Machine;
class FrameScope;

// The back trace of a Machine (one of its parts, sim/machine.h).
class BackTrace {
public:
    BackTrace(const BackTrace&) = delete;
    BackTrace& operator=(const BackTrace&) = delete;

    // `what` is a constant text; a and b say more (a message number, a far
    // address).
    struct CallFrame {
        const char* what;
        std::uint32_t a;
        std::uint32_t b;
    };
    // These two are told apart from the rest by their address: arrays, so
    // that each is one object with the same address in every source (a
    // pointer to a literal may point to a copy of its own in each, as it
    // does in a build with AddressSanitizer).
    static constexpr char kFarCallFrame[] = "far call";  // a = the code address
    // A guest interrupt handler taken through a vector (a = its address):
    // "driver interrupt handler at sel:off (routine)", as the host build's
    // handler is named.
    static constexpr char kGuestInterruptFrame[] = "driver interrupt handler";
    void pushFrame(const char* what, std::uint32_t a = 0, std::uint32_t b = 0) {
        if (frameCount_ < kMaxFrames) frames_[frameCount_] = CallFrame{what, a, b};
        ++frameCount_;
    }
    void popFrame() {
        if (frameCount_ > 0) --frameCount_;
    }
    // "MODMESSAGE(message 8) <- ..." from the innermost frame out; empty when
    // nothing is running.
    std::string backTrace() const;

protected:
    BackTrace() = default;

    // The back trace of the current machine (Machine::current()): where
    // FrameScope pushes its frame.
    static BackTrace* current_;
    // The back trace; frames past the array are counted, not kept.
    static constexpr int kMaxFrames = 64;
    int frameCount_ = 0;
    CallFrame frames_[kMaxFrames];

private:
    friend class FrameScope;
    const Machine& machine() const;
};

// Pushes a frame on the current machine (if any) for its own lifetime.
class FrameScope {
public:
    explicit FrameScope(const char* what, std::uint32_t a = 0, std::uint32_t b = 0)
        : trace_(BackTrace::current_) {
        if (trace_) trace_->pushFrame(what, a, b);
    }
    ~FrameScope() {
        if (trace_ && BackTrace::current_ == trace_) trace_->popFrame();
    }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    BackTrace* trace_;
};

}  // namespace sim

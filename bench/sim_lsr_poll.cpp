// How fast the simulated PC runs the driver's commonest loop: polling the
// UART's line status register.  Five seconds of virtual time of IN from LSR
// (about five million accesses on the default profile, each with its
// check point), made as the driver makes them: under a call frame, with
// interrupts let in, until something the machine does (here an event at
// the five-second mark, as an interrupt would set a flag) ends the wait.
// The watchdog is off: five seconds on one port is past its limit.
//
// virtual_s/s is virtual seconds run per second of wall time, i.e. how many
// times real time; polls/s counts the polls the loop made itself (fewer than
// the machine charged when it skipped steady ones).
#include <benchmark/benchmark.h>

#include "platform/hw.h"
#include "sim/pc.h"

namespace {

constexpr WORD kLsr = 0x3FD;
constexpr sim::Time kRun = 5 * sim::kSecond;

void BM_LsrPollFiveVirtualSeconds(benchmark::State& state) {
    std::uint64_t polls = 0;
    for (auto _ : state) {
        sim::Pc pc;
        sim::Machine& m = pc.machine();
        m.setSpinLimit(0);
        bool done = false;
        m.schedule(kRun, [&] { done = true; });
        sim::FrameScope frame("LSR poll");
        const volatile bool& ended = done;
        std::uint64_t n = 0;
        BYTE acc = 0;
        while (!ended) {
            acc ^= inp(kLsr);
            ++n;
        }
        benchmark::DoNotOptimize(acc);
        polls += n;
    }
    state.counters["virtual_s/s"] =
        benchmark::Counter(double(kRun) / double(sim::kSecond) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["polls/s"] =
        benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LsrPollFiveVirtualSeconds)->Unit(benchmark::kMillisecond);

// The same with characters arriving at 115.2k all the while (a busy line:
// one event per character) and the byte read whenever one is there.
void BM_LsrPollWithTraffic(benchmark::State& state) {
    std::uint64_t polls = 0;
    for (auto _ : state) {
        sim::Pc pc;
        sim::SerialLine& line = pc.line(1);
        sim::Machine& m = pc.machine();
        m.setSpinLimit(0);
        outp(0x3FB, 0x80);
        outp(0x3F8, 1);
        outp(0x3F9, 0);
        outp(0x3FB, 0x03);
        bool done = false;
        // The far end: one character per character time, each starting the
        // next on a timer of its own, as the synthesizer's transmitter does.
        struct Sender {
            sim::SerialLine& line;
            sim::Machine& m;
            sim::Time ct;
            sim::Timer timer{m, &sim::Timer::method<Sender, &Sender::send>, this};
            void send() {
                line.transmit(1, 0x55, 115200);
                if (m.now() + ct < kRun) timer.startIn(ct);
            }
        } sender{line, m, sim::charTime(115200)};
        sender.timer.startAt(m.now());
        m.schedule(kRun, [&] { done = true; });
        sim::FrameScope frame("LSR poll");
        const volatile bool& ended = done;
        std::uint64_t n = 0;
        while (!ended) {
            if (inp(kLsr) & 1) inp(0x3F8);
            ++n;
        }
        polls += n;
    }
    state.counters["virtual_s/s"] =
        benchmark::Counter(double(kRun) / double(sim::kSecond) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["polls/s"] =
        benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LsrPollWithTraffic)->Unit(benchmark::kMillisecond);

}  // namespace

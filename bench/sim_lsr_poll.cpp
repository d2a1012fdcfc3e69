// How fast the simulated PC runs the driver's commonest loop: polling the
// UART's line status register.  Five seconds of virtual time of IN from LSR
// (about five million accesses on the default profile) should take well
// under half a second of wall time.
#include <benchmark/benchmark.h>

#include "platform/hw.h"
#include "sim/pc.h"

namespace {

constexpr WORD kLsr = 0x3FD;
constexpr WORD kMsr = 0x3FE;
// The machine's watchdog stops a run that reads one port and nothing else
// for a virtual second: a wait that never ends.  The driver never polls that
// long, but this loop does by design, so it looks at the modem status now
// and then (every 65536 reads, well under a tenth of a second), and the
// watchdog's bookkeeping stays in the measured cost as in a real run.
constexpr std::uint64_t kReadsPerOtherPort = 65536;

void BM_LsrPollFiveVirtualSeconds(benchmark::State& state) {
    std::uint64_t accesses = 0;
    for (auto _ : state) {
        sim::Pc pc;
        const sim::Time end = 5 * sim::kSecond;
        std::uint64_t n = 0;
        BYTE acc = 0;
        while (pc.now() < end) {
            acc ^= inp(kLsr);
            if (++n % kReadsPerOtherPort == 0) acc ^= inp(kMsr);
        }
        benchmark::DoNotOptimize(acc);
        accesses += n;
    }
    state.counters["accesses/s"] = benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
    state.counters["accesses"] = benchmark::Counter(static_cast<double>(accesses) / state.iterations());
}
BENCHMARK(BM_LsrPollFiveVirtualSeconds)->Unit(benchmark::kMillisecond);

// The same with characters arriving at 115.2k all the while (a busy line:
// one event per character) and the byte read whenever one is there.
void BM_LsrPollWithTraffic(benchmark::State& state) {
    std::uint64_t accesses = 0;
    for (auto _ : state) {
        sim::Pc pc;
        sim::SerialLine& line = pc.line(1);
        sim::Machine& m = pc.machine();
        outp(0x3FB, 0x80);
        outp(0x3F8, 1);
        outp(0x3F9, 0);
        outp(0x3FB, 0x03);
        const sim::Time ct = sim::charTime(115200);
        std::function<void()> next;
        next = [&] {
            line.transmit(1, 0x55, 115200);
            if (m.now() + ct < 5 * sim::kSecond) m.scheduleIn(ct, next);
        };
        m.schedule(m.now(), next);
        std::uint64_t n = 0;
        while (pc.now() < 5 * sim::kSecond) {
            if (inp(kLsr) & 1) inp(0x3F8);
            ++n;
        }
        accesses += n;
    }
    state.counters["accesses/s"] = benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LsrPollWithTraffic)->Unit(benchmark::kMillisecond);

}  // namespace

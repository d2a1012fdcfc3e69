// Host work per call of the platform services the receive path makes most
// often: DriverCallback to a function callback (inside and past the
// record's limit), timeGetTime, IoDelay.  Each call's instructions (for
// DriverCallback with the callback's body, an increment), by callgrind:
//   valgrind --tool=callgrind --toggle-collect=DriverCallback
//     bench_host_services --benchmark_filter='DriverCallback/recorded:1'
//     --benchmark_min_time=0.01
// then the total over DriverCallback's call count (callgrind_annotate
// --inclusive=yes, or bench/compare.sh's per_unit); the same with
// 'timeGetTime()', and for IoDelay (in line on the host) with the
// benchmark's out-of-line wrapper '(anonymous namespace)::CallIoDelay()',
// whose return is in the count.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/hw.h"
#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"

namespace {

// Out of line, so that callgrind can count it as the driver calls it.
__attribute__((noinline)) void CallIoDelay() { IoDelay(); }

void BM_DriverCallback(benchmark::State& state) {
    const bool recorded = state.range(0) != 0;
    sim::Machine machine;
    win31::resetWindows();
    // Eight registered, as with eight clients; the last one is called.
    DWORD fn = 0;
    std::uint64_t delivered = 0;
    for (int i = 0; i < 8; ++i)
        fn = win31::registerFunctionCallback(
            [&delivered](HANDLE, UINT, DWORD, DWORD, DWORD) { ++delivered; });
    if (!recorded) win31::setDriverCallbackRecordLimit(0);
    std::uint64_t calls = 0;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i)
            DriverCallback(fn, DCB_FUNCTION | DCB_NOSWITCH, 0x1234, MIM_DATA, 0, 0x00403C90u, i);
        calls += 256;
        // Keep the record inside its limit, as a run's first calls are.
        if (recorded && win31::driverCallbackCalls().size() > 60000)
            win31::clearDriverCallbackCalls();
    }
    state.SetItemsProcessed((int64_t)calls);
    state.counters["delivered/call"] = double(delivered) / double(calls);
    win31::resetWindows();
}
BENCHMARK(BM_DriverCallback)->ArgName("recorded")->Arg(1)->Arg(0);

void BM_TimeGetTime(benchmark::State& state) {
    sim::Machine machine;
    win31::resetWindows();
    DWORD sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) sum += timeGetTime();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * 256);
}
BENCHMARK(BM_TimeGetTime);

void BM_IoDelay(benchmark::State& state) {
    sim::Machine machine;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) CallIoDelay();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 256);
}
BENCHMARK(BM_IoDelay);

}  // namespace

// Throughput of the output device: a 64 KB system-exclusive message through
// midiOutLongMsg on a link negotiated to 115.2k, measured in virtual time
// against the line's limit (11,520 bytes per second at ten bits a
// character), and the host work per byte on that path (wall time and, where
// the kernel lets us count them, instructions).
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "link/link.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "ui/ui.h"
#include "win31/drivers/driver_manager.h"
#include "win31/machine_builder.h"
#include "win31/mmsystem/midi.h"
#include "win31/user/user_host.h"
#include "x86/modules.h"

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;

// Instructions retired in user space by this process, when perf events are
// open to us; otherwise count() stays at 0 and valid() is false.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    }
    ~InstructionCounter() {
        if (fd_ >= 0) close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    void start() {
        if (!valid()) return;
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    std::uint64_t stop() {
        if (!valid()) return 0;
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        std::uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != (ssize_t)sizeof n) return 0;
        return n;
    }

private:
    int fd_ = -1;
};

// The driver booted on a simulated PC with a synthesizer on COM1, and one
// output instance open (which brought the link up).
struct Stack {
    win31::BuiltMachine machine;  // the one builder; the names below are its parts
    std::unique_ptr<sim::Pc>& pc = machine.pc;
    std::unique_ptr<sim::Synth>& synth = machine.synth;
    std::unique_ptr<win31::DriverManager>& dm = machine.dm;
    std::filesystem::path winDir;
    HMIDIOUT out = 0;
    std::string error;

    Stack() {
        winDir =
            std::filesystem::temp_directory_path() / ("kelmid-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(winDir);
        std::filesystem::create_directories(winDir);
        win31::MachineConfig mc;
        mc.windowsDir = winDir.string();
        mc.systemIni =
            "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n"
            "[kelmid.drv]\ncom=1\nwarn=0\npers=300\n";
        if (!machine.build(mc)) {
            error = "cannot write SYSTEM.INI in " + mc.windowsDir;
            return;
        }
        // A whole 64 KB run makes few callbacks, but the synthesizer keeps
        // every event; that is its business, not the driver's.
        if (!machine.boot(x86::driverUnderTest())) {
            error = "driver did not boot";
            return;
        }
        if (midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) != 0) {
            error = "midiOutOpen failed";
            return;
        }
        if (gState.linkSpeed != LINK_SPEED_115K2) error = "link not at 115.2k";
    }
    ~Stack() {
        if (out) midiOutClose(out);
        machine.takeDown();
        std::error_code ignored;
        std::filesystem::remove_all(winDir, ignored);
    }
};

void BM_LongMessage64K(benchmark::State& state) {
    Stack s;
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::size_t n = 65536;
    std::vector<std::uint8_t> sysex(n);
    sysex[0] = 0xF0;
    sysex[1] = 0x7D;
    for (std::size_t i = 2; i + 1 < n; i++) sysex[i] = (std::uint8_t)(i & 0x7F);
    sysex[n - 1] = 0xF7;
    win31::MidiBuffer buf = win31::allocMidiBuffer(sysex);
    if (midiOutPrepareHeader(s.out, buf.header, MIDIHDR_SIZE) != 0) {
        state.SkipWithError("prepare failed");
        return;
    }

    InstructionCounter counter;
    double virtualSeconds = 0;
    std::uint64_t instructions = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Let the line go quiet so that each run starts with an idle UART.
        s.pc->advance(2 * sim::kMillisecond);
        s.synth->clearReceived();
        sim::Time t0 = s.pc->now();
        counter.start();
        UINT r = midiOutLongMsg(s.out, buf.header, MIDIHDR_SIZE);
        instructions += counter.stop();
        sim::Time t1 = s.pc->now();
        if (r != 0) {
            state.SkipWithError("midiOutLongMsg failed");
            break;
        }
        virtualSeconds += double(t1 - t0) / double(sim::kSecond);
        bytes += n;
    }
    s.pc->advance(2 * sim::kMillisecond);
    if (s.synth->sysexMessages().empty() || s.synth->sysexMessages().back() != sysex)
        state.SkipWithError("the synthesizer did not get the message intact");

    double rate = double(bytes) / virtualSeconds;
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["virtual_B_per_s"] = rate;
    state.counters["pct_of_line"] = 100.0 * rate / kLineBytesPerSecond;
    state.counters["virtual_s_per_msg"] = virtualSeconds / double(state.iterations());
    if (counter.valid() && bytes)
        state.counters["host_instr_per_byte"] = double(instructions) / double(bytes);
    win31::freeMidiBuffer(&buf);
}
BENCHMARK(BM_LongMessage64K)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

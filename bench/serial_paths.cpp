// Host work on the serial paths of the driver, and the wire time of a run of
// note-ons at 115.2k against the line's own limit.
//
//  - receive: bytes from the far end taken by the UART's interrupt through
//    SerialIsr into the parser and on to one or eight input clients; the
//    instructions are counted inside the handler only (its vector points at
//    a wrapper that reads the counter around SerialIsr), so the simulator's
//    own event handling between interrupts is left out, while the simulated
//    port accesses the handler makes are in.
//  - transmit: SendByte at 115.2k with the transmitter kept busy, so every
//    byte includes its THRE wait (about 58 polls of LSR, which the machine
//    may charge in one step), called under an entry point's frame as
//    MODMESSAGE calls it.
//  - run: 64 note-ons through SendShortMessage at 115.2k; virtual time from
//    the first start bit to the last stop bit against bytes x 10 / rate.
//
// Instruction counts need perf events (user space only); where the kernel
// refuses them the counters are left out.  callgrind gives them as well:
//   valgrind --tool=callgrind --toggle-collect='SerialIsr()'
//     bench_serial_paths --benchmark_filter='Receive.*clients:1/persistence:0$'
//     --benchmark_min_time=0.01
// then SerialIsr's inclusive count over ProcessInputByte's call count
// (callgrind_annotate --inclusive=yes); the same with 'SendByte(unsigned char)'.
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/state.h"
#include "link/link.h"
#include "midiout/midiout.h"
#include "platform/farmem.h"
#include "platform/hw.h"
#include "serial/serial.h"
#include "sim/pc.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace {

class UserInstructions {
public:
    UserInstructions() {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
        if (valid()) {
            // What one read costs in user space, to take off each interval.
            std::uint64_t a = read(), b = read();
            overhead_ = b - a;
        }
    }
    ~UserInstructions() {
        if (fd_ >= 0) close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    std::uint64_t read() const {
        std::uint64_t v = 0;
        if (fd_ >= 0 && ::read(fd_, &v, sizeof v) != (ssize_t)sizeof v) v = 0;
        return v;
    }
    std::uint64_t overhead() const { return overhead_; }

private:
    int fd_ = -1;
    std::uint64_t overhead_ = 0;
};

UserInstructions& counter() {
    static UserInstructions c;
    return c;
}

// A PC with COM1 opened by the driver at `index`'s rate.
struct Rig {
    std::unique_ptr<sim::Pc> pc;
    std::vector<DWORD> callbacks;
    std::uint64_t delivered = 0;

    Rig(int clients, WORD persistence, WORD index) {
        sim::PcConfig config;
        pc.reset(new sim::Pc(config));
        win31::resetWindows();
        x86::restoreDriverStatics();
        gState.comPort = 1;
        gState.portBase = 0x3F8;
        gState.irq = 4;
        gState.persistence = persistence;
        OpenSerialPort();
        SetHostSpeed(index);
        FARPTR prev = 0;
        for (int i = 0; i < clients; ++i) {
            DWORD cb = win31::registerFunctionCallback(
                [this](HANDLE, UINT, DWORD, DWORD, DWORD) { ++delivered; });
            callbacks.push_back(cb);
            FARPTR r = GlobalLock(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, IC_SIZE));
            FarSetDword(r + IC_dwCallback, cb);
            FarSetDword(r + IC_dwFlags, CALLBACK_FUNCTION);
            if (prev == 0)
                gState.inputClients = r;
            else
                FarSetDword(prev + IC_nextClient, r);
            prev = r;
        }
    }
    ~Rig() {
        for (DWORD cb : callbacks) win31::unregisterFunctionCallback(cb);
        pc.reset();
    }
};

// Note-ons with their status byte, 3 bytes each.
std::vector<std::uint8_t> NoteOns(int messages) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < messages; ++i) {
        v.push_back(0x90);
        v.push_back((std::uint8_t)(0x30 + i % 32));
        v.push_back(0x40);
    }
    return v;
}

void BM_ReceiveThroughSerialIsr(benchmark::State& state) {
    const int clients = (int)state.range(0);
    const WORD persistence = (WORD)state.range(1);
    Rig rig(clients, persistence, LINK_SPEED_38K4);
    sim::Machine& m = rig.pc->machine();

    std::uint64_t isrInstructions = 0;
    UserInstructions& ic = counter();
    m.setVector(0x0C, m.registerCode(
                          [&] {
                              std::uint64_t a = ic.read();
                              SerialIsr();
                              std::uint64_t b = ic.read();
                              isrInstructions += b - a - ic.overhead();
                          },
                          "counted SerialIsr"));

    const std::vector<std::uint8_t> burst = NoteOns(32);
    const sim::Time ct = sim::charTime(38400);
    sim::SerialLine& line = rig.pc->line(1);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        sim::Time t = m.now() + ct;
        for (std::uint8_t b : burst) {
            m.schedule(t, [&line, b] { line.transmit(1, b, 38400); });
            t += ct;
        }
        m.idleUntil(t + 5 * sim::kMillisecond);
        bytes += burst.size();
    }
    state.SetItemsProcessed((int64_t)bytes);
    state.counters["callbacks/byte"] = double(rig.delivered) / double(bytes);
    if (ic.valid()) state.counters["isr_instr/byte"] = double(isrInstructions) / double(bytes);
}
BENCHMARK(BM_ReceiveThroughSerialIsr)
    ->ArgNames({"clients", "persistence"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 300})
    ->Args({8, 300});

void BM_SendByteAt115k(benchmark::State& state) {
    Rig rig(0, 0, LINK_SPEED_115K2);
    UserInstructions& ic = counter();
    std::uint64_t instructions = 0, bytes = 0;
    // As MODMESSAGE calls it: under the entry point's frame.
    sim::FrameScope frame("MODMESSAGE");
    for (auto _ : state) {
        std::uint64_t a = ic.read();
        for (int i = 0; i < 64; ++i) SendByte((BYTE)i);
        std::uint64_t b = ic.read();
        instructions += b - a - ic.overhead();
        bytes += 64;
    }
    state.SetItemsProcessed((int64_t)bytes);
    if (ic.valid()) state.counters["instr/byte"] = double(instructions) / double(bytes);
}
BENCHMARK(BM_SendByteAt115k);

void BM_NoteOnRunAt115k(benchmark::State& state) {
    double wireMs = 0, limitMs = 0;
    for (auto _ : state) {
        Rig rig(0, 0, LINK_SPEED_115K2);
        for (int i = 0; i < 64; ++i) SendShortMessage(0x00400090u | ((DWORD)(0x20 + i) << 8));
        rig.pc->advance(20 * sim::kMillisecond);
        const auto& h = rig.pc->line(1).history();
        wireMs = double(h.back().arrival - h.front().start) / 1e6;
        limitMs = double(h.size()) * 10.0 / 115200.0 * 1e3;
        state.counters["bytes"] = double(h.size());
    }
    state.counters["wire_ms"] = wireMs;
    state.counters["limit_ms"] = limitMs;
    state.counters["wire/limit"] = wireMs / limitMs;
}
BENCHMARK(BM_NoteOnRunAt115k)->Unit(benchmark::kMicrosecond);

}  // namespace

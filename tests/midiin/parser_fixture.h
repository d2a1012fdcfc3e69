// A small bench for the input parser: a fresh simulated PC, InputClient
// records built in far memory and linked into gState.inputClients, MIDIHDR
// queues, and a function callback per client that records every
// notification together with what the returned header held at that moment.
//
// Bytes go in through ProcessInputByte, as the receive interrupt hands them
// over (interrupts off); the clock is moved with at(ms), which puts virtual
// time in the middle of that millisecond so that the small costs of the
// calls themselves never carry a timestamp over into the next one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/state.h"
#include "midiin/midiin.h"
#include "platform/farmem.h"
#include "platform/hw.h"
#include "platform/windows.h"
#include "sim/machine.h"
#include "sim/pc.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_under_test.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace parser_test {

using Bytes = std::vector<BYTE>;

struct Event {
    UINT message = 0;
    DWORD param1 = 0;
    DWORD param2 = 0;
    HANDLE hMidi = 0;
    DWORD instance = 0;
    // MIM_LONGDATA: the header as the callback found it.
    DWORD flags = 0;
    DWORD recorded = 0;
    Bytes data;
};

struct Client {
    FARPTR record = 0;
    DWORD callback = 0;
    WORD hMidi = 0;
    DWORD instance = 0;
    std::vector<Event> events;
    // Runs inside the callback after the event is recorded.
    std::function<void(const Event&)> onEvent;

    std::vector<Event> of(UINT message) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.message == message) out.push_back(e);
        return out;
    }
};

// Reads `n` bytes of a buffer through huge-pointer arithmetic.
inline Bytes readFar(FARPTR data, DWORD n) {
    Bytes out(n);
    for (DWORD i = 0; i < n; ++i) out[i] = FarGetByte(HugeAdd(data, i));
    return out;
}

inline FARPTR allocFar(DWORD bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes);
    EXPECT_NE(h, 0);
    FARPTR p = GlobalLock(h);
    EXPECT_NE(p, 0u);
    return p;
}

class ParserBench : public ::testing::Test {
protected:
    // Buffers are filled with kGuardByte, and kGuard more of them follow the
    // data, to catch a write past the length.  EE is a channel status, which
    // is never stored into a buffer.
    static constexpr DWORD kGuard = 8;
    static constexpr BYTE kGuardByte = 0xEE;

    std::unique_ptr<sim::Pc> pc;
    sim::Machine* machine = nullptr;
    std::vector<std::unique_ptr<Client>> clients;

    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("feeds the parser directly and reads the state record");
        pc = std::make_unique<sim::Pc>();
        machine = &pc->machine();
        win31::resetWindows();
        x86::restoreDriverStatics();
    }

    void TearDown() override {
        for (auto& c : clients) win31::unregisterFunctionCallback(c->callback);
        clients.clear();
        machine = nullptr;
        pc.reset();
    }

    // Moves virtual time to the middle of millisecond `ms` of timeGetTime.
    void at(DWORD ms) {
        sim::Time target =
            (sim::Time)(DWORD)(ms - win31::timeStart()) * sim::kMillisecond + sim::kMillisecond / 2;
        ASSERT_GE(target, machine->now()) << "the clock only runs forwards";
        machine->idleUntil(target);
    }

    DWORD now() const { return win31::detail::currentMilliseconds(); }

    // A client opened at `startTime`, appended at the end of the list.
    Client& addClient(DWORD startTime, bool withCallback = true) {
        auto c = std::make_unique<Client>();
        Client* self = c.get();
        c->hMidi = (WORD)(0x100 + clients.size());
        c->instance = 0xC0DE0000u + (DWORD)clients.size();
        if (withCallback) {
            c->callback = win31::registerFunctionCallback(
                [self](HANDLE h, UINT msg, DWORD user, DWORD p1, DWORD p2) {
                    Event e;
                    e.message = msg;
                    e.param1 = p1;
                    e.param2 = p2;
                    e.hMidi = h;
                    e.instance = user;
                    if (msg == MIM_LONGDATA) {
                        e.flags = FarGetDword(p1 + MIDIHDR_dwFlags);
                        e.recorded = FarGetDword(p1 + MIDIHDR_dwBytesRecorded);
                        DWORD len = FarGetDword(p1 + MIDIHDR_dwBufferLength);
                        e.data = readFar(FarGetDword(p1 + MIDIHDR_lpData),
                                         e.recorded < len ? e.recorded : len);
                    }
                    self->events.push_back(e);
                    if (self->onEvent) self->onEvent(self->events.back());
                });
        }
        FARPTR r = allocFar(IC_SIZE);
        c->record = r;
        FarSetDword(r + IC_dwCallback, c->callback);
        FarSetDword(r + IC_dwInstance, c->instance);
        FarSetWord(r + IC_hMidi, c->hMidi);
        FarSetDword(r + IC_dwFlags, CALLBACK_FUNCTION);
        FarSetDword(r + IC_nextClient, 0);
        FarSetByte(r + IC_runFlags, 0);
        FarSetDword(r + IC_startTime, startTime);
        if (gState.inputClients == 0) {
            gState.inputClients = r;
        } else {
            FARPTR last = gState.inputClients;
            while (FarGetDword(last + IC_nextClient) != 0) last = FarGetDword(last + IC_nextClient);
            FarSetDword(last + IC_nextClient, r);
        }
        clients.push_back(std::move(c));
        return *clients.back();
    }

    // A prepared header with `length` bytes of data (plus guard bytes).
    static FARPTR makeBuffer(DWORD length) {
        FARPTR header = allocFar(MIDIHDR_SIZE);
        FARPTR data = allocFar(length + kGuard);
        for (DWORD i = 0; i < length + kGuard; ++i) FarSetByte(HugeAdd(data, i), kGuardByte);
        FarSetDword(header + MIDIHDR_lpData, data);
        FarSetDword(header + MIDIHDR_dwBufferLength, length);
        FarSetDword(header + MIDIHDR_dwFlags, MHDR_PREPARED);
        return header;
    }

    // Queues a header at the end of the client's queue, as MIDM_ADDBUFFER
    // leaves it.
    static void queue(const Client& c, FARPTR header) {
        FarSetDword(header + MIDIHDR_dwBytesRecorded, 0);
        FarSetDword(header + MIDIHDR_lpNext, 0);
        FarSetDword(header + MIDIHDR_dwFlags,
                    (FarGetDword(header + MIDIHDR_dwFlags) & ~(DWORD)MHDR_DONE) | MHDR_INQUEUE);
        FARPTR head = FarGetDword(c.record + IC_headBuffer);
        if (head == 0) {
            FarSetDword(c.record + IC_headBuffer, header);
            return;
        }
        while (FarGetDword(head + MIDIHDR_lpNext) != 0) head = FarGetDword(head + MIDIHDR_lpNext);
        FarSetDword(head + MIDIHDR_lpNext, header);
    }

    FARPTR queueNew(const Client& c, DWORD length) {
        FARPTR h = makeBuffer(length);
        queue(c, h);
        return h;
    }

    static bool guardIntact(FARPTR header) {
        FARPTR data = FarGetDword(header + MIDIHDR_lpData);
        DWORD len = FarGetDword(header + MIDIHDR_dwBufferLength);
        for (DWORD i = 0; i < kGuard; ++i)
            if (FarGetByte(HugeAdd(data, len + i)) != kGuardByte) return false;
        return true;
    }

    // Hands the bytes to the parser as the receive interrupt does.
    static void feed(const Bytes& bytes) {
        for (BYTE b : bytes) {
            CpuDisableInterrupts();
            ProcessInputByte(b, 0);
            CpuEnableInterrupts();
        }
    }
};

// Packs up to three bytes as the dwParam1 of a short message.
inline DWORD msg(BYTE b0, BYTE b1 = 0, BYTE b2 = 0) { return testutil::shortMessage(b0, b1, b2); }

}  // namespace parser_test

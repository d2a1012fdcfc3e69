// A small bench for the two device entries on their own: a fresh machine,
// a freshly loaded and enabled driver, and in place of the UART a recorder
// that is always ready to transmit and keeps every byte written to THR.
// Interrupt-time callers are modelled with Machine::interruptAtCheckPoint,
// whose handler calls the entries the way an application's MIM callback
// does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "midiin/midiin.h"
#include "midiout/midiout.h"
#include "platform/farmem.h"
#include "platform/types.h"
#include "platform/windows.h"
#include "serial/serial.h"
#include "sim/machine.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_under_test.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace devtest {

constexpr std::uint16_t kBase = 0x3F8;

// Stands in for the UART: THR is always empty, and every byte written to it
// is kept, with an optional observer that runs after the byte is recorded.
struct ThrRecorder : sim::PortDevice {
    std::vector<std::uint8_t> bytes;
    std::function<void(std::size_t count)> onByte;
    std::uint8_t portRead(std::uint16_t port) override {
        if (port == kBase + UART_LSR) return UART_LSR_THRE | UART_LSR_TEMT;
        return 0xFF;
    }
    void portWrite(std::uint16_t port, std::uint8_t value) override {
        if (port != kBase + UART_THR) return;
        bytes.push_back(value);
        if (onByte) onByte(bytes.size());
    }
};

// One notification as the driver made it, with the number of bytes that
// were on the wire at that moment (to see what went out before and after).
struct Note {
    UINT message;
    DWORD param1;
    DWORD param2;
    std::size_t wireAt;
};

class DeviceTest : public ::testing::Test {
protected:
    sim::Machine m;
    ThrRecorder thr;

    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls the output device's entry and reads the state record");
        win31::resetWindows();
        x86::restoreDriverStatics();
        m.claimPorts(kBase, 8, &thr);
        m.setInterruptsEnabled(true);
        gState.enableCount = 1;
        gState.uartOpen = 1;
    }
    void TearDown() override {
        for (DWORD address : callbacks_) win31::unregisterFunctionCallback(address);
    }

    // A far block of `size` bytes (fixed and locked), as an application
    // would own it.
    FARPTR alloc(DWORD size) {
        HGLOBAL h = GlobalAlloc(GMEM_FIXED, size);
        EXPECT_NE(h, 0);
        FARPTR p = GlobalLock(h);
        EXPECT_NE(p, 0u);
        for (DWORD i = 0; i < size; i++) FarSetByte(HugeAdd(p, i), 0);
        return p;
    }

    // A function callback that keeps the notifications in `log` and then
    // runs `then` (at whatever time the driver calls it).
    DWORD callback(std::vector<Note>* log, std::function<void(UINT, DWORD, DWORD)> then = nullptr) {
        DWORD address = win31::registerFunctionCallback(
            [this, log, then](HANDLE, UINT message, DWORD, DWORD p1, DWORD p2) {
                if (log) log->push_back({message, p1, p2, thr.bytes.size()});
                if (then) then(message, p1, p2);
            });
        callbacks_.push_back(address);
        return address;
    }

    // MODM_OPEN / MIDM_OPEN as MMSYSTEM sends them; the instance value the
    // driver stored, or the error in *result.
    DWORD openDevice(bool output, DWORD dwCallback, DWORD* result = nullptr, WORD hMidi = 0x4321,
                     DWORD dwInstance = 0x11223344) {
        FARPTR desc = alloc(MIDIOPENDESC_SIZE);
        FarSetWord(desc + MIDIOPENDESC_hMidi, hMidi);
        FarSetDword(desc + MIDIOPENDESC_dwCallback, dwCallback);
        FarSetDword(desc + MIDIOPENDESC_dwInstance, dwInstance);
        FARPTR user = alloc(4);
        FarSetDword(user, 0xDEADBEEF);
        DWORD flags = dwCallback ? CALLBACK_FUNCTION : CALLBACK_NULL;
        DWORD r = output ? MODMESSAGE(0, MODM_OPEN, user, desc, flags)
                         : MIDMESSAGE(0, MIDM_OPEN, user, desc, flags);
        if (result) *result = r;
        return FarGetDword(user);
    }
    DWORD openOut(DWORD dwCallback, DWORD* result = nullptr) {
        return openDevice(true, dwCallback, result);
    }
    DWORD openIn(DWORD dwCallback, DWORD* result = nullptr) {
        return openDevice(false, dwCallback, result);
    }

    // A MIDIHDR with its data in one block; prepared unless told otherwise.
    FARPTR header(const std::vector<std::uint8_t>& data, DWORD flags = MHDR_PREPARED) {
        return headerOfLength((DWORD)data.size(), flags, &data);
    }
    FARPTR headerOfLength(DWORD length, DWORD flags = MHDR_PREPARED,
                          const std::vector<std::uint8_t>* data = nullptr) {
        FARPTR block = alloc(MIDIHDR_SIZE + length + 1);
        FARPTR bytes = HugeAdd(block, MIDIHDR_SIZE);
        if (data)
            for (DWORD i = 0; i < length; i++) FarSetByte(HugeAdd(bytes, i), (*data)[i]);
        FarSetDword(block + MIDIHDR_lpData, bytes);
        FarSetDword(block + MIDIHDR_dwBufferLength, length);
        FarSetDword(block + MIDIHDR_dwFlags, flags);
        return block;
    }
    static DWORD flagsOf(FARPTR header) { return FarGetDword(header + MIDIHDR_dwFlags); }
    static DWORD recordedOf(FARPTR header) { return FarGetDword(header + MIDIHDR_dwBytesRecorded); }

    // The check points that `fn` passes with interrupts enabled, counted by
    // running it (for sweeps that then replay it with an interrupt at each).
    std::uint64_t checkPointsOf(const std::function<void()>& fn) {
        std::uint64_t before = m.checkPointCount();
        fn();
        return m.checkPointCount() - before;
    }

private:
    std::vector<DWORD> callbacks_;
};

using testutil::hex;  // "90 3C 40"

inline std::vector<std::uint8_t> withoutClocks(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t v : bytes)
        if (v != 0xF8) out.push_back(v);
    return out;
}

}  // namespace devtest

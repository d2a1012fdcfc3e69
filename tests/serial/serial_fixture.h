// A fresh simulated PC with the driver reloaded, the port settings filled in
// as the settings reader would leave them, an input client that records the
// bytes the parser hands on, and helpers that read the port trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/farmem.h"
#include "platform/hw.h"
#include "serial/serial.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/sim_pc.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace serial_test {

using Bytes = std::vector<std::uint8_t>;

class SerialFixture : public SimPcFixture {
protected:
    SerialFixture() { reloadDriver(); }
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls the serial routines on a state record it sets up itself");
        SimPcFixture::SetUp();
    }
    ~SerialFixture() override {
        if (callback_ != 0) win31::unregisterFunctionCallback(callback_);
    }

    // A new PC from `config` and the driver loaded afresh on it.
    void rebuildPc(const sim::PcConfig& config, int peerCom = 1) {
        if (callback_ != 0) win31::unregisterFunctionCallback(callback_);
        callback_ = 0;
        data_.clear();
        callbackInterruptsOn_.clear();
        rebuild(config, peerCom);
        reloadDriver();
    }

    void reloadDriver() {
        win31::resetWindows();
        x86::restoreDriverStatics();
        configure(1, 0x3F8, 4);
    }

    void configure(WORD com, WORD base, WORD irq) {
        gState.comPort = com;
        gState.portBase = base;
        gState.irq = irq;
    }

    // Opens COM1 and forgets the trace of the open.
    void openUart() {
        ASSERT_EQ(OpenSerialPort(), 1);
        clearTrace();
    }

    // One input client whose callback keeps every MIM_DATA, so that a test
    // sees which bytes the receive handler gave to the parser.
    void addRecordingClient() {
        callback_ =
            win31::registerFunctionCallback([this](HANDLE, UINT msg, DWORD, DWORD p1, DWORD) {
                if (msg == MIM_DATA) data_.push_back(p1);
                callbackInterruptsOn_.push_back(CpuInterruptsEnabled() != 0);
            });
        HGLOBAL h = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, IC_SIZE);
        FARPTR r = GlobalLock(h);
        FarSetDword(r + IC_dwCallback, callback_);
        FarSetDword(r + IC_dwFlags, CALLBACK_FUNCTION);
        gState.inputClients = r;
    }
    const std::vector<DWORD>& delivered() const { return data_; }
    const std::vector<bool>& callbackInterruptFlags() const { return callbackInterruptsOn_; }

    // The trace as text, one access per entry ("in 3FD", "out 3FB 80"), for
    // ports of the UART at `base`, the two 8259s, or all of them.
    static std::string describe(const sim::PortAccess& a) {
        char buf[32];
        if (a.write)
            std::snprintf(buf, sizeof buf, "out %X %02X", a.port, a.value);
        else
            std::snprintf(buf, sizeof buf, "in %X", a.port);
        return buf;
    }
    std::vector<std::string> accesses() const {
        std::vector<std::string> v;
        for (const sim::PortAccess& a : trace()) v.push_back(describe(a));
        return v;
    }
    // THR writes of COM1 (port 3F8h with DLAB off is all the driver writes
    // there after an open).
    Bytes thrWrites() const {
        Bytes v;
        for (const sim::PortAccess& a : trace())
            if (a.write && a.port == 0x3F8) v.push_back(a.value);
        return v;
    }
    std::size_t count(std::uint16_t port, bool write) const {
        std::size_t n = 0;
        for (const sim::PortAccess& a : trace())
            if (a.port == port && a.write == write) ++n;
        return n;
    }

    // Lets everything on the line arrive.
    void settle() { advance(20 * sim::kMillisecond); }

private:
    DWORD callback_ = 0;
    std::vector<DWORD> data_;
    std::vector<bool> callbackInterruptsOn_;
};

}  // namespace serial_test

// The last DRV_DISABLE arrives while an application still has a MIDI device
// open: the port is given back at once, and the application closes its
// device afterwards.  That close must still count the device off, so that
// after the next DRV_ENABLE the first open brings the link up again and the
// notes get through.  Everything goes through MMSYSTEM and the driver
// manager; the driver's state is not looked at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver_fixture.h"

namespace {

constexpr const char* kBoxesOnCom1 =
    "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
    "[kelmid.drv]\r\nlimit=13h\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=1\r\n";

enum class Device { Output, Input };
enum class When {
    AfterTheOpen,        // Windows disables the driver while the device is open
    InsideConnectedBox,  // ... while the open's connected box is still up
};

struct Case {
    const char* what;
    Device device;
    When when;
};

class DisableWhileOpen : public stack::DriverStack {
protected:
    HDRVR driver = 0;  // an installable-driver handle of our own, to send DRV_ENABLE/DRV_DISABLE

    void TearDown() override {
        win31::setAppearanceHook(nullptr);
        stack::DriverStack::TearDown();
    }

    LRESULT send(UINT message) { return dm->sendDriverMessage(driver, message, 0, 0); }

    UINT open(Device d, HMIDIOUT* out, HMIDIIN* in, win31::RecordingCallback& cb) {
        return d == Device::Output ? midiOutOpen(out, 0, cb.address(), 0, CALLBACK_FUNCTION)
                                   : midiInOpen(in, 0, cb.address(), 0, CALLBACK_FUNCTION);
    }
    UINT close(Device d, HMIDIOUT out, HMIDIIN in) {
        return d == Device::Output ? midiOutClose(out) : midiInClose(in);
    }

    // A note each way the device carries it: played to the synthesizer, or
    // played by it and received by the application.
    void expectNoteGetsThrough(Device d, HMIDIOUT out, win31::RecordingCallback& cb) {
        const DWORD note = shortMessage(0x90, 0x3C, 0x40);
        if (d == Device::Output) {
            synth->clearReceived();
            ASSERT_EQ(midiOutShortMsg(out, note), 0u);
            advance(2 * sim::kMillisecond);
            EXPECT_EQ(synth->shortMessages(), (std::vector<std::uint32_t>{note}));
        } else {
            cb.events.clear();
            synth->sendAt(now(), {0x90, 0x3C, 0x40});
            advance(5 * sim::kMillisecond);
            std::vector<win31::CallbackEvent> data = cb.of(MIM_DATA);
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(data[0].dwParam1, note);
        }
    }
};

TEST_F(DisableWhileOpen, CloseThenEnableThenOpenBringsTheLinkUpAgain) {
    const Case cases[] = {
        {"output, disabled after the open", Device::Output, When::AfterTheOpen},
        {"input, disabled after the open", Device::Input, When::AfterTheOpen},
        {"output, disabled inside the connected box", Device::Output, When::InsideConnectedBox},
        {"input, disabled inside the connected box", Device::Input, When::InsideConnectedBox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config = stack::StackConfig();
        if (c.when == When::InsideConnectedBox) config.systemIni = kBoxesOnCom1;
        start();
        driver = dm->openDriver(testutil::driver());
        ASSERT_NE(driver, 0);

        bool disabledInBox = false;
        if (c.when == When::InsideConnectedBox) {
            win31::setAppearanceHook([&](const win31::Appearance& a, HWND) {
                if (a.templateName != "STATUS" || disabledInBox) return;
                disabledInBox = true;
                EXPECT_EQ(send(DRV_DISABLE), 0);
            });
        }

        win31::RecordingCallback cb;
        HMIDIOUT out = 0;
        HMIDIIN in = 0;
        ASSERT_EQ(open(c.device, &out, &in, cb), 0u);
        EXPECT_TRUE(pc->vcdPortAcquired(0) || disabledInBox);
        if (c.when == When::AfterTheOpen) {
            EXPECT_EQ(send(DRV_DISABLE), 0);
        } else {
            ASSERT_TRUE(disabledInBox) << "the connected box never appeared";
        }
        EXPECT_FALSE(pc->vcdPortAcquired(0)) << "the last disable gives the port back";

        // The device is still open; the application closes it.
        EXPECT_EQ(close(c.device, out, in), 0u);
        EXPECT_EQ(cb.of(c.device == Device::Output ? MOM_CLOSE : MIM_CLOSE).size(), 1u);

        EXPECT_EQ(send(DRV_ENABLE), 0);
        std::uint64_t requests = synth->counters().identityRequests;
        win31::RecordingCallback cb2;
        ASSERT_EQ(open(c.device, &out, &in, cb2), 0u);
        EXPECT_GT(synth->counters().identityRequests, requests) << "the open brought the link up";
        EXPECT_TRUE(pc->vcdPortAcquired(0));
        expectNoteGetsThrough(c.device, out, cb2);

        EXPECT_EQ(close(c.device, out, in), 0u);
        EXPECT_FALSE(pc->vcdPortAcquired(0)) << "the last close gives the port back";
        win31::setAppearanceHook(nullptr);
        dm->closeDriver(driver);
        TearDown();
    }
}

// An input device with a buffer queued refuses its close until the buffer
// is back, also after the last disable: its reset must still hand the
// buffer back, or the application can never close the device.
TEST_F(DisableWhileOpen, AnInputBufferQueuedAtTheDisableComesBackWithTheReset) {
    start();
    driver = dm->openDriver(testutil::driver());
    ASSERT_NE(driver, 0);
    win31::RecordingCallback cb;
    HMIDIIN in = 0;
    ASSERT_EQ(midiInOpen(&in, 0, cb.address(), 0, CALLBACK_FUNCTION), 0u);
    win31::MidiBuffer buf = win31::allocMidiBuffer(64);
    ASSERT_EQ(midiInPrepareHeader(in, buf.header, MIDIHDR_SIZE), 0u);
    ASSERT_EQ(midiInAddBuffer(in, buf.header, MIDIHDR_SIZE), 0u);
    ASSERT_EQ(midiInStart(in), 0u);

    EXPECT_EQ(send(DRV_DISABLE), 0);
    EXPECT_EQ(midiInClose(in), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiInReset(in), 0u);
    std::vector<win31::CallbackEvent> back = cb.of(MIM_LONGDATA);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].dwParam1, buf.header);
    EXPECT_TRUE(win31::headerFlags(buf.header) & MHDR_DONE);
    EXPECT_FALSE(win31::headerFlags(buf.header) & MHDR_INQUEUE);
    EXPECT_EQ(midiInClose(in), 0u);

    // Calls for instances the driver does not have are still refused.
    EXPECT_EQ(dm->midMessage(testutil::driver(), 0, MIDM_CLOSE, 0, 0, 0), MMSYSERR_NOTENABLED);
    EXPECT_EQ(dm->modMessage(testutil::driver(), 0, MODM_CLOSE, 0, 0, 0), MMSYSERR_NOTENABLED);

    EXPECT_EQ(send(DRV_ENABLE), 0);
    ASSERT_EQ(midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), 0u);
    EXPECT_TRUE(pc->vcdPortAcquired(0)) << "the open after the enable brought the link up";
    EXPECT_EQ(midiInClose(in), 0u);
    win31::freeMidiBuffer(&buf);
    dm->closeDriver(driver);
}

}  // namespace

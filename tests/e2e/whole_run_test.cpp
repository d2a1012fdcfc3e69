// Whole runs as a user lives them: Windows boots with the driver, an
// application opens the output device (the link comes up with its boxes),
// plays, records, and Windows shuts down (the synthesizer goes back to its
// default rate).  Everything goes through MMSYSTEM and the driver manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "platform/farmem.h"
#include "tests/support/driver_fixture.h"

namespace {

constexpr const char* kBoxesOnCom1 =
    "[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
    "[kelmid.drv]\r\nlimit=13h\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=1\r\n";

class WholeRun : public stack::DriverStack {};

TEST_F(WholeRun, SynthLeftAt115kIsFoundPlayedToAndLeftAt38k) {
    config.systemIni = kBoxesOnCom1;
    config.synth.startRate = LINK_SPEED_115K2;  // an earlier Windows left it there
    start();
    win31::script(win31::op::waitForClose("STATUS"));

    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), MMSYSERR_NOERROR);

    // The connected box named the negotiated rate and closed by itself.
    const auto& shown = win31::appearances();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateName, "STATUS");
    EXPECT_EQ(shown[0].caption, "Ostrel Serial MIDI Driver");
    bool named = false;
    for (const auto& c : shown[0].controls)
        if (c.text == "\nConnected to external synth.\nLink speed is 115.2k baud.") named = true;
    EXPECT_TRUE(named) << win31::describe(shown[0]);
    // 4 s after it opened, give or take the timer message's own cost.
    EXPECT_GE(shown[0].closedAt - shown[0].openedAt, 4000 * sim::kMillisecond);
    EXPECT_LT(shown[0].closedAt - shown[0].openedAt, 4001 * sim::kMillisecond);
    EXPECT_EQ(synth->rate(), LINK_SPEED_115K2);

    // Two note-ons with one status: running status on the cable.
    synth->clearReceived();
    const std::size_t before = sentByPc().size();
    ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x64)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3E, 0x64)), MMSYSERR_NOERROR);
    advance(sim::kMillisecond);
    const std::vector<std::uint8_t> all = sentByPc();
    const std::vector<std::uint8_t> sent(all.begin() + before, all.end());
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x90, 0x3C, 0x64, 0x3E, 0x64}));
    EXPECT_EQ(synth->shortMessages(), (std::vector<std::uint32_t>{shortMessage(0x90, 0x3C, 0x64),
                                                                  shortMessage(0x90, 0x3E, 0x64)}));

    ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    dm->shutdown();
    EXPECT_EQ(synth->rate(), LINK_SPEED_38K4);
    EXPECT_FALSE(pc->vcdPortAcquired(0));
}

TEST_F(WholeRun, InputReachesTheApplicationWhileOutputPlays) {
    start();
    win31::RecordingCallback in;
    HMIDIIN hin = 0;
    ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 7, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    win31::MidiBuffer buf = win31::allocMidiBuffer(64);
    ASSERT_EQ(midiInPrepareHeader(hin, buf.header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInAddBuffer(hin, buf.header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(hin), MMSYSERR_NOERROR);

    const sim::Time t0 = now();
    synth->sendAt(t0 + 2 * sim::kMillisecond, {0x91, 0x40, 0x50, 0x42, 0x50});
    synth->sendAt(t0 + 5 * sim::kMillisecond, {0xF0, 0x7D, 0x01, 0x02, 0xF7});
    advance(20 * sim::kMillisecond);

    const auto data = in.of(MIM_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].dwParam1, shortMessage(0x91, 0x40, 0x50));
    EXPECT_EQ(data[1].dwParam1, shortMessage(0x91, 0x42, 0x50));
    EXPECT_EQ(data[0].dwUser, 7u);
    const auto longs = in.of(MIM_LONGDATA);
    ASSERT_EQ(longs.size(), 1u);
    EXPECT_EQ(win31::bytesRecorded(buf.header), 5u);
    EXPECT_EQ(win31::bufferBytes(buf, 5),
              (std::vector<std::uint8_t>{0xF0, 0x7D, 0x01, 0x02, 0xF7}));
    EXPECT_TRUE(win31::headerFlags(buf.header) & MHDR_DONE);

    ASSERT_EQ(midiInStop(hin), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInClose(hin), MMSYSERR_NOERROR);
    win31::freeMidiBuffer(&buf);
}

TEST_F(WholeRun, NothingAttachedStillOpensAndSendsNowhere) {
    config.synthCom = 0;
    start();
    HMIDIOUT out = 0;
    const sim::Time t0 = now();
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), MMSYSERR_NOERROR);
    // One full negotiation with nothing answering: 1.4 s of fixed waits
    // plus the characters' own time.
    EXPECT_GE(now() - t0, 1400 * sim::kMillisecond);
    EXPECT_LT(now() - t0, 1500 * sim::kMillisecond);
    EXPECT_EQ(midiOutShortMsg(out, shortMessage(0xC0, 0x05)), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(win31::appearances().empty());  // warn=0: no boxes
}

}  // namespace

namespace {

// A fault names what the simulated PC was running when it happened: here
// an application's input callback, called from the driver's receive
// interrupt, reads one byte past its own block.
TEST_F(WholeRun, AFaultInsideAnInterruptTimeCallbackCarriesItsBackTrace) {
    start();
    win31::MidiBuffer mine = win31::allocMidiBuffer(16);
    win31::RecordingCallback in;
    in.onEvent = [&](const win31::CallbackEvent& e) {
        if (e.message == MIM_DATA) (void)FarGetByte(mine.data + 16);
    };
    HMIDIIN hin = 0;
    ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    synth->sendAt(now() + sim::kMillisecond, {0xC0, 0x05});
    try {
        advance(10 * sim::kMillisecond);
        FAIL() << "the read past the block went unnoticed";
    } catch (const sim::Fault& f) {
        EXPECT_NE(f.message.find("general protection fault"), std::string::npos) << f.message;
        EXPECT_NE(f.message.find("back trace, innermost first: application callback(03C3h, "
                                 "000005C0h) <- "),
                  std::string::npos)
            << f.message;
        // The host build names its interrupt entry; the binary's frames are
        // its routines by their names in the map file.
        if (testutil::hostBuild()) {
            EXPECT_NE(f.message.find("000005C0h) <- driver interrupt handler at "),
                      std::string::npos)
                << f.message;
        } else {
            EXPECT_NE(f.message.find("SerialIsr"), std::string::npos) << f.message;
        }
    }
}

}  // namespace

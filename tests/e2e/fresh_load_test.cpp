// Every load of the module starts from the data segment's load values, as
// Windows reads it from the file again: nothing the driver learnt in an
// earlier load (install mode after a removal, its enable and open counts)
// carries over to the next one.  Seen only through MMSYSTEM, the driver
// manager, the cable and the virtual COM device.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"
#include "tests/support/driver_fixture.h"

namespace {

std::string setUpOn(int com) {
    return "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
           "[kelmid.drv]\r\nlimit=13h\r\ncom=" +
           std::to_string(com) + "\r\nint=\r\nport=\r\npers=300\r\nwarn=0\r\n";
}

class FreshLoad : public stack::DriverStack {
protected:
    // Opens the output device, plays a note and closes it again; true when
    // the synthesizer received the note.
    bool playOneNote(bool close = true) {
        HMIDIOUT out = 0;
        if (midiOutOpen(&out, 0, 0, 0, 0) != MMSYSERR_NOERROR) return false;
        synth->clearReceived();
        midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x64));
        advance(sim::kMillisecond);
        bool heard =
            synth->shortMessages() == std::vector<std::uint32_t>{shortMessage(0x90, 0x3C, 0x64)};
        if (close) midiOutClose(out);
        return heard;
    }
};

// Removed while Windows runs, the driver stays in install mode until
// Windows exits, and its last disable then leaves the synthesizer at the
// link's rate.  Set up again and loaded by the next Windows session, it is
// a configured driver: its last disable puts the synthesizer back at 38.4k.
TEST_F(FreshLoad, InstallModeFromARemovalEndsWithTheModule) {
    config.systemIni = setUpOn(1);
    start();
    ASSERT_TRUE(playOneNote());
    win31::AppletResult r = dm->remove(driver());
    ASSERT_TRUE(r.opened);
    ASSERT_NE(r.remove, 0);
    dm->shutdown();
    ASSERT_FALSE(dm->isLoaded(driver()));
    EXPECT_EQ(synth->rate(), LINK_SPEED_115K2) << "install mode: the last disable sends nothing";

    // The user sets it up again; Windows starts.
    writeSystemIni(setUpOn(1));
    ASSERT_TRUE(dm->boot(driver()));
    ASSERT_TRUE(playOneNote());
    dm->shutdown();
    EXPECT_EQ(synth->rate(), LINK_SPEED_38K4) << "a fresh load is out of install mode";
    EXPECT_FALSE(pc->vcdPortAcquired(0));
}

// Windows ends without a shutdown (the machine is reset with a device
// open) and the next session finds the synthesizer moved to COM2: the new
// load reads its settings afresh and brings the link up there.
TEST_F(FreshLoad, CountsOfAnEarlierSessionAreGone) {
    config.systemIni = setUpOn(1);
    start();
    ASSERT_TRUE(playOneNote(/*close=*/false));

    config.systemIni = setUpOn(2);
    config.synthCom = 2;
    start();  // a new PC and a new driver manager; nothing was shut down
    EXPECT_TRUE(playOneNote()) << "the output device on COM2 carries the note";
    EXPECT_GT(charsFromPc(2), 0u);
}

}  // namespace

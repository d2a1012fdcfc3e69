// The driver entry where its results and its hardware facts are easy to get
// wrong: a second enable cycle must look at the UART afresh, and a profile
// write that fails must show in the result of DRV_INSTALL and DRV_REMOVE
// rather than pass for success.
#include <gtest/gtest.h>

#include "core/entry.h"
#include "serial/serial.h"
#include "tests/core/entry_fixture.h"

namespace {

using entrytest::StackFixture;

class EntryReview : public StackFixture {
protected:
    void SetUp() override { KELMID_HOST_BUILD_ONLY("calls DRIVERPROC itself and reads the state record"); }
    static void refuseEveryWrite() {
        host::profile::setWriteHook([](host::profile::WriteStep) { return false; });
    }
};

// COM2 has a 16550A, COM1 only a 16450.  The first cycle finds the FIFO on
// COM2; after the user moves the driver to COM1, the next cycle must report
// none, not keep the old answer.
TEST_F(EntryReview, EveryEnableCycleProbesTheUartAgain) {
    sim::PcConfig c;
    c.com[0].type = sim::UartType::U16450;
    build(c);
    writeSystemIni("[kelmid.drv]\ncom=2\npers=5\nwarn=0\n");

    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.fifoPresent, 1);
    ASSERT_EQ(pc->vcdCalls().size(), 2u);
    EXPECT_EQ(pc->vcdCalls()[0].cx, 1) << "COM2 borrowed for the probe";
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_DISABLE, 0, 0), 0);

    writeSystemIni("[kelmid.drv]\ncom=1\npers=5\nwarn=0\n");
    std::size_t before = pc->vcdCalls().size();
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.comPort, 1);
    EXPECT_EQ(gState.portBase, 0x3F8);
    EXPECT_EQ(gState.fifoPresent, 0) << "the 16450 on COM1 has no FIFO";
    ASSERT_EQ(pc->vcdCalls().size(), before + 2);
    EXPECT_EQ(pc->vcdCalls()[before].dx, VCD_API_ACQUIRE_PORT);
    EXPECT_EQ(pc->vcdCalls()[before].cx, 0) << "COM1 borrowed for the probe";
    EXPECT_EQ(pc->vcdCalls()[before + 1].dx, VCD_API_FREE_PORT);
    EXPECT_FALSE(pc->vcdPortAcquired(0));
    EXPECT_EQ(gState.persistence, 5) << "a stored persistence is not measured again";
}

TEST_F(EntryReview, RefusedProfileWritesAreReportedNotHidden) {
    build();
    const std::string before = "[boot]\nshell=progman.exe\n\n[kelmid.drv]\ncom=2\nwarn=0\n";
    writeSystemIni(before);
    refuseEveryWrite();

    EXPECT_EQ(DRIVERPROC(0, 1, DRV_INSTALL, 0, 0), 0) << "install could not write";
    gState.installMode = 0;
    EXPECT_EQ(DRIVERPROC(0, 1, DRV_REMOVE, 0, 0), 0) << "remove could not delete";
    EXPECT_EQ(gState.installMode, 1) << "removal means install mode whatever the write did";

    // The first enable finds no persistence stored and takes the one of the
    // FIFO on COM2; a refused write of it is ignored and the value holds for
    // this load.
    gState.installMode = 0;
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.fifoPresent, 1);
    EXPECT_EQ(gState.persistence, 0);
    EXPECT_EQ(systemIni(), before) << "nothing reached the file";

    // Once writes go through, both report success.
    host::profile::setWriteHook(nullptr);
    writeSystemIni("[boot]\nshell=progman.exe\n");
    EXPECT_NE(DRIVERPROC(0, 1, DRV_INSTALL, 0, 0), 0);
    EXPECT_EQ(section(), (std::map<std::string, std::string>{{"com", "-1"}}));
    EXPECT_NE(DRIVERPROC(0, 1, DRV_REMOVE, 0, 0), 0);
    EXPECT_FALSE(hasSection());
}

}  // namespace

// What the simulated PC offers an x86 engine: far memory laid out so that
// every segment ends a page with unmapped space after it, reported to an
// observer as blocks come and go, and guest code in the machine's vectors
// and far calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/farmem.h"
#include "sim/machine.h"

namespace {

struct Recorder : sim::FarMemory::Observer {
    std::vector<sim::FarMemory::Mapping> mapped, unmapped;
    std::vector<unsigned> changed;
    void blockMapped(const sim::FarMemory::Mapping& m) override { mapped.push_back(m); }
    void blockUnmapped(const sim::FarMemory::Mapping& m) override { unmapped.push_back(m); }
    void descriptorChanged(unsigned index) override { changed.push_back(index); }
};

TEST(GuestLayout, SegmentsEndAPageAndTheSpaceAfterThemBelongsToNoOtherBlock) {
    sim::Machine m;
    sim::FarMemory& mem = m.farMemory();
    for (DWORD size : {1u, 100u, 4096u, 4097u, 0x10000u, 0x18000u}) {
        WORD sel = mem.allocate(size, 0);
        ASSERT_NE(sel, 0);
        sim::FarMemory::BlockInfo b = mem.block(sel);
        sim::FarMemory::Descriptor first = mem.descriptor(b.selector >> 3);
        sim::FarMemory::Descriptor last = mem.descriptor((b.selector >> 3) + b.selectors - 1);
        EXPECT_TRUE(first.present);
        // Pieces of a huge block are contiguous, 64 KB apart.
        EXPECT_EQ(last.base - first.base, (b.selectors - 1u) * 0x10000u) << size;
        std::uint32_t end = last.base + last.limit + 1;
        EXPECT_EQ(end % 0x1000, 0u) << "block of " << size << " bytes does not end a page";
        // 64 KB past the end is still this block's window (unmapped), so any
        // 16-bit offset past the limit faults there.
        sim::FarMemory::LinearInfo info;
        ASSERT_TRUE(mem.locateLinear(end + 0xFFFF, &info));
        EXPECT_TRUE(info.pastEnd);
        EXPECT_EQ(SELECTOROF(info.address), b.selector + 8 * (b.selectors - 1));
        ASSERT_TRUE(mem.locateLinear(end - 1, &info));
        EXPECT_FALSE(info.pastEnd);
        // The host bytes are where the descriptor says.
        FARPTR p = MAKEFARPTR(sel, 0);
        std::uint8_t v = 0x5A;
        mem.write(p, &v, 1, "test");
        EXPECT_EQ(mem.hostPointer(p, 1, "test")[0], 0x5A);
    }
}

TEST(GuestLayout, AnObserverSeesLiveBlocksAtOnceAndLaterOnesAsTheyComeAndGo) {
    sim::Machine m;
    sim::FarMemory& mem = m.farMemory();
    WORD before = mem.allocate(0x20000, 0);  // two selectors
    Recorder r;
    mem.setObserver(&r);
    ASSERT_EQ(r.mapped.size(), 1u);
    EXPECT_EQ(r.mapped[0].indices, 2u);
    EXPECT_EQ(r.mapped[0].linear % 0x1000, 0u);
    EXPECT_EQ(r.mapped[0].bytes % 0x1000, 0u);
    EXPECT_EQ(r.changed.size(), 2u);

    WORD sel = mem.allocate(10, 0);
    ASSERT_EQ(r.mapped.size(), 2u);
    EXPECT_EQ(mem.blockOf(sel), sel);
    EXPECT_FALSE(mem.isCodeSelector(sel));
    mem.setCode(sel, true);
    EXPECT_TRUE(mem.isCodeSelector(sel));
    EXPECT_TRUE(mem.descriptor(sel >> 3).code);
    mem.release(sel, "test");
    ASSERT_EQ(r.unmapped.size(), 1u);
    EXPECT_EQ(r.unmapped[0].linear, r.mapped[1].linear);
    EXPECT_FALSE(mem.descriptor(sel >> 3).present);
    // Its window now names the freed selector.
    sim::FarMemory::LinearInfo info;
    ASSERT_TRUE(mem.locateLinear(r.unmapped[0].linear + 4, &info));
    EXPECT_FALSE(info.live);
    EXPECT_EQ(SELECTOROF(info.address), sel);
    mem.setObserver(nullptr);
    mem.release(before, "test");
    EXPECT_EQ(r.unmapped.size(), 1u);
}

struct FakeGuest : sim::GuestCode {
    std::vector<std::pair<std::uint32_t, bool>> calls;
    bool isGuestCode(std::uint32_t a) const override { return (a >> 16) == 0x1237; }
    std::string guestCodeName(std::uint32_t a) const override {
        return "Routine+" + std::to_string(a & 0xFFFF);
    }
    void callGuest(std::uint32_t a, bool interrupt) override {
        calls.push_back({a, interrupt});
        sim::Machine::current().setInterruptRequest(false);
        if (fault) sim::Machine::current().fault("inside the guest");
    }
    bool fault = false;
};

struct OnePic : sim::InterruptController {
    std::uint8_t acknowledge() override { return 0x0C; }
};

TEST(GuestCode, VectorsAndFarCallsTakeGuestAddressesAndTheBackTraceNamesThem) {
    sim::Machine m;
    FakeGuest guest;
    OnePic pic;
    EXPECT_THROW(m.setVector(0x0C, 0x12370010), sim::Fault);  // not code until the engine says so
    m.setGuestCode(&guest);
    m.setVector(0x0C, 0x12370010);
    EXPECT_TRUE(m.isCode(0x12370010));
    m.callCode(0x12370020, "test");
    m.setInterruptController(&pic);
    m.setInterruptRequest(true);
    m.checkPoint();
    ASSERT_EQ(guest.calls.size(), 2u);
    EXPECT_EQ(guest.calls[0], std::make_pair(0x12370020u, false));
    EXPECT_EQ(guest.calls[1], std::make_pair(0x12370010u, true));
    EXPECT_TRUE(m.interruptsEnabled());

    guest.fault = true;
    m.setInterruptRequest(true);
    try {
        m.checkPoint();
        FAIL() << "no fault";
    } catch (const sim::Fault& f) {
        EXPECT_NE(f.message.find("driver interrupt handler at 1237:0010 (Routine+16)"),
                  std::string::npos)
            << f.message;
    }
    m.setInterruptController(nullptr);
    m.setGuestCode(nullptr);
}

}  // namespace

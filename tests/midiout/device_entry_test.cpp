// MODMESSAGE on its own: results, slots, long messages, the request queue
// and clock counting, with interrupt-time callers injected at chosen points.
#include <gtest/gtest.h>

#include <cstring>

#include "core/module.h"
#include "tests/midiout/device_fixture.h"
#include "win31/mmsystem/mmsystem.h"

namespace {

using devtest::DeviceTest;
using devtest::hex;
using devtest::Note;
using Bytes = std::vector<std::uint8_t>;

// Helpers for calling the driver the way the system does, by message number through MODMESSAGE on
// device 0. The tests then compare the bytes that reached the wire, the callback log and the
// driver's own gState.
class OutputDevice : public DeviceTest {
protected:
    // The message is packed with its first byte lowest: 0x403C90 goes out as 90 3C 40. The
    // instance argument is 0, since these tests send short messages whether or not a client is
    // open.
    DWORD shortMsg(DWORD msg) { return MODMESSAGE(0, MODM_DATA, 0, msg, 0); }
    DWORD longMsg(DWORD instance, FARPTR hdr) {
        return MODMESSAGE(0, MODM_LONGDATA, instance, hdr, MIDIHDR_SIZE);
    }
    // Values wrap at 128 (byte 128 is 0 again), so none has the top bit set and an F8 on the wire
    // can only be a clock that a test put there.
    static Bytes pattern(std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; i++) b[i] = (std::uint8_t)(i & 0x7F);
        return b;
    }
    static std::size_t countOf(const std::vector<Note>& log, UINT message) {
        std::size_t n = 0;
        for (const Note& e : log) n += e.message == message;
        return n;
    }
};

// ------------------------------------------------------------------ results

TEST_F(OutputDevice, ResultsByEnableStateDeviceAndMessage) {
    // The rows fix the order of the checks. The enable count comes first: with it at 0, device 5
    // answers MMSYSERR_NOTENABLED and not MMSYSERR_BADDEVICEID, while DRVM_INIT and
    // MODM_GETNUMDEVS still answer 0. Once enabled, the device is checked before the message, so
    // even MODM_GETNUMDEVS is refused for device 1.
    struct Case {
        WORD enableCount;
        UINT device;
        UINT message;
        DWORD expected;
    } cases[] = {
        {0, 0, DRVM_INIT, 0},
        {0, 0, MODM_GETNUMDEVS, 0},
        {0, 1, MODM_GETNUMDEVS, 0},
        {0, 0, MODM_GETDEVCAPS, MMSYSERR_NOTENABLED},
        {0, 0, MODM_OPEN, MMSYSERR_NOTENABLED},
        {0, 0, MODM_CLOSE, MMSYSERR_NOTENABLED},
        {0, 0, MODM_DATA, MMSYSERR_NOTENABLED},
        {0, 0, MODM_LONGDATA, MMSYSERR_NOTENABLED},
        {0, 0, MODM_RESET, MMSYSERR_NOTENABLED},
        {0, 0, MODM_PREPARE, MMSYSERR_NOTENABLED},
        {0, 5, MODM_DATA, MMSYSERR_NOTENABLED},
        {1, 1, MODM_GETNUMDEVS, MMSYSERR_BADDEVICEID},
        {1, 1, DRVM_INIT, MMSYSERR_BADDEVICEID},
        {1, 1, MODM_DATA, MMSYSERR_BADDEVICEID},
        {1, 0xFFFF, MODM_OPEN, MMSYSERR_BADDEVICEID},
        {1, 0, MODM_GETNUMDEVS, 1},
        {1, 0, DRVM_INIT, 0},
        {1, 0, MODM_PREPARE, MMSYSERR_NOTSUPPORTED},
        {1, 0, MODM_UNPREPARE, MMSYSERR_NOTSUPPORTED},
        {1, 0, MODM_GETVOLUME, MMSYSERR_NOTSUPPORTED},
        {1, 0, MIDM_GETNUMDEVS, MMSYSERR_NOTSUPPORTED},
        {1, 0, 0, MMSYSERR_NOTSUPPORTED},
        {1, 0, 101, MMSYSERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        // Set directly for each row, so no row depends on an enable or disable call or on the row
        // before it.
        gState.enableCount = c.enableCount;
        EXPECT_EQ(MODMESSAGE(c.device, c.message, 0, 0, 0), c.expected)
            << "enable " << c.enableCount << " device " << c.device << " message " << c.message;
    }
    // No row gets as far as sending a byte or taking a slot; the MODM_OPEN rows are both refused.
    EXPECT_TRUE(thr.bytes.empty());
    EXPECT_EQ(gState.outputOpenCount, 0);
}

TEST_F(OutputDevice, DevCapsCopiesAtMostTheRecord) {
    FARPTR caps = alloc(128);
    // Asks for more than the 50-byte record, so the result is the whole record and can serve as
    // the reference for the shorter copies below.
    ASSERT_EQ(MODMESSAGE(0, MODM_GETDEVCAPS, 0, caps, 100), 0u);
    MIDIOUTCAPS full;
    FarCopyIn(&full, caps, sizeof full);
    // The unary plus makes a temporary of the field's value, so EXPECT_EQ binds its reference to
    // that and not to the field inside the structure.
    EXPECT_EQ(+full.wMid, ManufacturerMid);
    EXPECT_EQ(+full.wPid, 12);
    EXPECT_EQ(+full.vDriverVersion, 0x0200);
    EXPECT_STREQ(full.szPname, "Ostrel Serial MIDI Driver Out");
    EXPECT_EQ(+full.wTechnology, MOD_MIDIPORT);
    EXPECT_EQ(+full.wVoices, 0);
    EXPECT_EQ(+full.wNotes, 0);
    EXPECT_EQ(+full.wChannelMask, 0xFFFF);
    EXPECT_EQ(+full.dwSupport, 0u);
    const std::uint8_t* image = reinterpret_cast<const std::uint8_t*>(&full);

    // The high word of the size is not looked at.
    for (DWORD size : {0u, 1u, 20u, 49u, 50u, 100u, 0x12340014u}) {
        // Refilled for each size, so a byte written past the expected end shows up as something
        // other than 0xAA, and bytes left from a longer copy cannot pass for written ones.
        for (int i = 0; i < 128; i++) FarSetByte(caps + i, 0xAA);
        ASSERT_EQ(MODMESSAGE(0, MODM_GETDEVCAPS, 0, caps, size), 0u);
        std::uint8_t got[128];
        FarCopyIn(got, caps, 128);
        // For example, 0x12340014 has the low word 0x14, so 20 bytes are copied; size 0 copies
        // nothing and still succeeds; 100 stops at 50.
        std::size_t written = LOWORD(size) < 50 ? LOWORD(size) : 50;
        for (std::size_t i = 0; i < 128; i++)
            ASSERT_EQ(got[i], i < written ? image[i] : 0xAA) << "size " << size << " byte " << i;
    }
}

// -------------------------------------------------------------------- slots

TEST_F(OutputDevice, EightOpensThenTheNinthIsRefused) {
    std::vector<Note> log;
    DWORD cb = callback(&log);
    std::vector<DWORD> instances;
    for (int i = 0; i < 8; i++) {
        DWORD r = 99;
        instances.push_back(openOut(cb, &r));
        ASSERT_EQ(r, 0u) << "open " << i;
        // An instance value fits in its low word, which is why other tests take LOWORD of it to
        // find the slot.
        EXPECT_EQ(HIWORD(instances.back()), 0);
    }
    for (int i = 0; i < 8; i++)
        for (int j = i + 1; j < 8; j++) EXPECT_NE(instances[i], instances[j]);
    EXPECT_EQ(countOf(log, MOM_OPEN), 8u);

    DWORD r = 0;
    DWORD untouched = openOut(cb, &r);
    EXPECT_EQ(r, (DWORD)MMSYSERR_ALLOCATED);
    EXPECT_EQ(untouched, 0xDEADBEEFu) << "a refused open must not store an instance value";
    EXPECT_EQ(gState.outputOpenCount, 8);
    EXPECT_EQ(countOf(log, MOM_OPEN), 8u);

    // A close frees exactly that slot for the next open.
    ASSERT_EQ(MODMESSAGE(0, MODM_CLOSE, instances[3], 0, 0), 0u);
    // Slot 3 is the only free one at this point, so the new open has to get the same instance
    // value back.
    EXPECT_EQ(openOut(cb, &r), instances[3]);
    EXPECT_EQ(r, 0u);
}

TEST_F(OutputDevice, OpenFillsTheSlotAndNotifiesThroughIt) {
    std::vector<Note> log;
    DWORD cb = callback(&log);
    // Set beforehand so that the check further down can tell that opening a device clears running
    // status.
    gState.runningStatus = 0x90;
    DWORD inst = openDevice(true, cb, nullptr, 0x0ABC, 0xCAFEF00D);
    // The instance value is a reference to the slot; subtracting the reference of slot 0 turns it
    // into an index into outSlots.
    const OutputClient& slot = gState.outSlots[LOWORD(inst) - OUTPUT_SLOT_REF(0)];
    EXPECT_EQ(+slot.dwCallback, cb);
    EXPECT_EQ(+slot.dwInstance, 0xCAFEF00Du);
    EXPECT_EQ(+slot.hMidi, 0x0ABC);
    EXPECT_EQ(+slot.dwFlags, (DWORD)CALLBACK_FUNCTION);
    EXPECT_EQ(gState.runningStatus, 0);

    const auto& calls = win31::driverCallbackCalls();
    // Exactly one callback for the open, carrying the handle and user value that were just stored
    // in the slot.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, (UINT)MOM_OPEN);
    EXPECT_EQ(calls[0].hDevice, 0x0ABC);
    EXPECT_EQ(calls[0].dwUser, 0xCAFEF00Du);
    EXPECT_EQ(calls[0].flags, DCB_FUNCTION | DCB_NOSWITCH);
    EXPECT_EQ(calls[0].dwParam1, 0u);
    EXPECT_EQ(calls[0].dwParam2, 0u);
}

// A zero dwCallback is what marks a slot free. An open without a callback therefore succeeds and
// is counted, but the next open is given the same slot.
TEST_F(OutputDevice, AnInstanceWithoutCallbackLeavesItsSlotLookingFree) {
    DWORD first = openOut(0);
    DWORD second = openOut(0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(gState.outputOpenCount, 2);
    EXPECT_TRUE(win31::driverCallbackCalls().empty());
}

// DRVM_INIT clears the callbacks and leaves outputOpenCount at 8, so the next open is refused
// although every slot is free. Only when the count is zeroed by hand does an open succeed, and it
// then takes the first slot again.
TEST_F(OutputDevice, InitFreesEverySlotButKeepsTheCount) {
    DWORD cb = callback(nullptr);
    DWORD first = 0;
    for (int i = 0; i < 8; i++) {
        DWORD inst = openOut(cb);
        if (i == 0) first = inst;
    }
    ASSERT_EQ(MODMESSAGE(0, DRVM_INIT, 0, 0, 0), 0u);
    for (const OutputClient& s : gState.outSlots) EXPECT_EQ(+s.dwCallback, 0u);
    EXPECT_EQ(gState.outputOpenCount, 8);
    // The count is what limits opens now.
    DWORD r = 0;
    openOut(cb, &r);
    EXPECT_EQ(r, (DWORD)MMSYSERR_ALLOCATED);
    gState.outputOpenCount = 0;
    EXPECT_EQ(openOut(cb), first);
}

TEST_F(OutputDevice, CloseNotifiesEvenWhenTheCountIsAlreadyZero) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    // The close below must neither take the count below zero nor skip MOM_CLOSE and the freeing of
    // the slot because of it.
    gState.outputOpenCount = 0;
    EXPECT_EQ(MODMESSAGE(0, MODM_CLOSE, inst, 0, 0), 0u);
    EXPECT_EQ(gState.outputOpenCount, 0);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].message, (UINT)MOM_CLOSE);
    EXPECT_EQ(+gState.outSlots[LOWORD(inst) - OUTPUT_SLOT_REF(0)].dwCallback, 0u);
}

TEST_F(OutputDevice, WithNoPortConfiguredOpenAndCloseLeaveTheLinkAlone) {
    // Tracing starts before the open, so the empty trace at the end covers both calls.
    m.setTracing(true);
    DWORD inst = openOut(callback(nullptr));
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_EQ(MODMESSAGE(0, MODM_CLOSE, inst, 0, 0), 0u);
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_TRUE(m.trace().empty());
    EXPECT_TRUE(thr.bytes.empty());
}

// An instance value the driver never handed out must not reach outSlots.
TEST_F(OutputDevice, ForeignInstanceValuesAreRefusedAndChangeNothing) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    FARPTR hdr = header({0xF0, 0x01, 0xF7});
    // The last value has a zero low word and a high word that is set; it must be refused like the
    // others.
    for (DWORD bad : {0u, 9u, 0xFFFFu, 0x7FFFu, 0x00010000u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(MODMESSAGE(0, MODM_CLOSE, bad, 0, 0), (DWORD)MMSYSERR_INVALHANDLE);
        EXPECT_EQ(longMsg(bad, hdr), (DWORD)MMSYSERR_INVALHANDLE);
    }
    EXPECT_EQ(gState.outputOpenCount, 1);
    EXPECT_EQ(log.size(), 1u);  // MOM_OPEN only
    EXPECT_TRUE(thr.bytes.empty());
    // MHDR_DONE is not set, so a refused header is not reported as finished and can be sent again,
    // as happens next.
    EXPECT_EQ(flagsOf(hdr), (DWORD)MHDR_PREPARED);
    // The real one still works.
    EXPECT_EQ(longMsg(inst, hdr), 0u);
    EXPECT_EQ(MODMESSAGE(0, MODM_CLOSE, inst, 0, 0), 0u);
}

// ------------------------------------------------------------ long messages

TEST_F(OutputDevice, LongMessageGoesOutWholeThenIsMarkedDone) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    Bytes data = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
    // 0x100 is an extra flag bit that has to survive: completion adds MHDR_DONE to the flags and
    // does not rewrite them.
    FARPTR hdr = header(data, MHDR_PREPARED | 0x100);
    // A long message must clear this, so that the next channel message is sent with its status
    // byte.
    gState.runningStatus = 0x90;
    ASSERT_EQ(longMsg(inst, hdr), 0u);
    EXPECT_EQ(thr.bytes, data);
    EXPECT_EQ(flagsOf(hdr), (DWORD)(MHDR_PREPARED | MHDR_DONE | 0x100));
    EXPECT_EQ(gState.runningStatus, 0);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].message, (UINT)MOM_DONE);
    EXPECT_EQ(log[1].param1, hdr);
    EXPECT_EQ(log[1].param2, 0u);
    // wireAt shows how many bytes had gone out when the callback ran. All nine had, so MOM_DONE
    // never comes ahead of the data.
    EXPECT_EQ(log[1].wireAt, data.size());
    EXPECT_EQ(gState.outBusy, 0);
}

TEST_F(OutputDevice, UnpreparedHeaderIsRefusedUntouched) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    // MHDR_DONE without MHDR_PREPARED, as a header might look after use. The refusal leaves that
    // flag alone and sends no MOM_DONE; the one log entry is MOM_OPEN.
    FARPTR hdr = header({0xF0, 0x7D, 0xF7}, MHDR_DONE);
    EXPECT_EQ(longMsg(inst, hdr), (DWORD)MIDIERR_UNPREPARED);
    EXPECT_TRUE(thr.bytes.empty());
    EXPECT_EQ(flagsOf(hdr), (DWORD)MHDR_DONE);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(OutputDevice, EmptyLongMessageSendsNothingButCompletes) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    ASSERT_EQ(shortMsg(0x403C90), 0u);
    // Even with no bytes to send, the header goes through the normal completion: MHDR_DONE, one
    // MOM_DONE and running status cleared.
    FARPTR hdr = headerOfLength(0);
    ASSERT_EQ(longMsg(inst, hdr), 0u);
    EXPECT_EQ(hex(thr.bytes), "90 3C 40");
    EXPECT_TRUE(flagsOf(hdr) & MHDR_DONE);
    EXPECT_EQ(countOf(log, MOM_DONE), 1u);
    // Running status is gone: a data-first message is dropped until a
    // channel message with its status byte goes out.
    ASSERT_EQ(shortMsg(0x403E), 0u);
    // The call returned 0 although nothing was sent: a dropped message is not reported as an
    // error.
    EXPECT_EQ(hex(thr.bytes), "90 3C 40");
    ASSERT_EQ(shortMsg(0x403E90), 0u);
    // 0x4040 has no status byte. It is sent as the two data bytes 40 40, because the message
    // before it put 90 back in force.
    ASSERT_EQ(shortMsg(0x4040), 0u);
    EXPECT_EQ(hex(thr.bytes), "90 3C 40 90 3E 40 40 40");
}

TEST_F(OutputDevice, LongMessageBeyond64KCrossesSelectors) {
    // More than the 65536 bytes one selector can reach, so the driver has to move on to the next
    // selector partway through.
    const DWORD n = 70000;
    DWORD inst = openOut(callback(nullptr));
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, n);
    FARPTR data = GlobalLock(h);
    // HugeAdd carries into the selector where plain addition to the far pointer would not; the
    // test needs it for the same reason as the driver.
    for (DWORD i = 0; i < n; i++) FarSetByte(HugeAdd(data, i), (std::uint8_t)((i * 7) >> 3));
    FARPTR hdr = alloc(MIDIHDR_SIZE);
    FarSetDword(hdr + MIDIHDR_lpData, data);
    FarSetDword(hdr + MIDIHDR_dwBufferLength, n);
    FarSetDword(hdr + MIDIHDR_dwFlags, MHDR_PREPARED);
    ASSERT_EQ(longMsg(inst, hdr), 0u);
    ASSERT_EQ(thr.bytes.size(), n);
    for (DWORD i = 0; i < n; i++)
        ASSERT_EQ(thr.bytes[i], (std::uint8_t)((i * 7) >> 3)) << "byte " << i;
}

// ---------------------------------------------- nested requests and clocks

// The example of the flush points: a 200-byte message flushes after bytes
// 8, 72, 136 and 200; three clocks counted after byte 10 go out after 72.
TEST_F(OutputDevice, ClocksFromACallbackGoOutAtTheNext64BytePoint) {
    DWORD inst = openOut(callback(nullptr));
    FARPTR hdr = header(pattern(200));
    thr.onByte = [&](std::size_t count) {
        // The tenth byte of the pattern has the value 9. The interrupt is armed from inside the
        // send and runs at the next check point, when the flush after byte 8 is past and the one
        // after byte 72 is still to come.
        if (count == 10 && thr.bytes.back() == 9)
            m.interruptAtCheckPoint(1, [&] {
                for (int i = 0; i < 3; i++) EXPECT_EQ(shortMsg(0xF8), 0u);
                // The nested calls only count the clocks; the send that was interrupted puts them
                // on the wire.
                EXPECT_EQ(gState.pendingClocks, 3);
            });
    };
    ASSERT_EQ(longMsg(inst, hdr), 0u);
    const Bytes all = pattern(200);
    Bytes expected;
    for (std::size_t i = 0; i < all.size(); i++) {
        expected.push_back(all[i]);
        // Index 71 is the 72nd byte, the first flush point after the clocks were counted.
        if (i == 71) expected.insert(expected.end(), 3, 0xF8);
    }
    EXPECT_EQ(hex(thr.bytes), hex(expected));
    EXPECT_EQ(gState.pendingClocks, 0);
}

TEST_F(OutputDevice, AClockDuringAShortMessageFollowsIt) {
    thr.onByte = [&](std::size_t count) {
        // Armed when the status byte 90 goes out. The clock waits for 3C 7F to follow and does not
        // split the message. The second note then goes out without its 90, since a clock leaves
        // running status in force.
        if (count == 1) m.interruptAtCheckPoint(1, [&] { EXPECT_EQ(shortMsg(0xF8), 0u); });
    };
    ASSERT_EQ(shortMsg(0x7F3C90), 0u);
    ASSERT_EQ(shortMsg(0x7F3E90), 0u);
    EXPECT_EQ(hex(thr.bytes), "90 3C 7F F8 3E 7F");
}

TEST_F(OutputDevice, AShortMessageFromACallbackFollowsMomDoneAndTheClocks) {
    std::vector<Note> log;
    DWORD inst = openOut(callback(&log));
    FARPTR hdr = header(pattern(100));
    thr.onByte = [&](std::size_t count) {
        // After byte 90 the next 64-byte flush point would be 136, beyond the end of this 100-byte
        // message, so the clock goes out at the end of the message instead.
        if (count == 90)
            m.interruptAtCheckPoint(1, [&] {
                EXPECT_EQ(shortMsg(0x403C90), 0u);
                EXPECT_EQ(shortMsg(0xF8), 0u);
            });
    };
    ASSERT_EQ(longMsg(inst, hdr), 0u);
    // 100 bytes of the long message, one clock and three bytes of the note. The clock was
    // requested after the note but overtakes it, because clocks are counted and the note is
    // queued.
    ASSERT_EQ(thr.bytes.size(), 104u);
    Bytes tail(thr.bytes.begin() + 100, thr.bytes.end());
    EXPECT_EQ(hex(tail), "F8 90 3C 40");
    ASSERT_EQ(countOf(log, MOM_DONE), 1u);
    EXPECT_EQ(log.back().message, (UINT)MOM_DONE);
    EXPECT_EQ(log.back().wireAt, 101u) << "MOM_DONE before the queued note, after the clock";
}

TEST_F(OutputDevice, RequestsFromMomDoneAreSentByTheSameCall) {
    std::vector<Note> log;
    FARPTR second = header({0xF0, 0x7D, 0x02, 0xF7});
    // Declared before the open because the callback captures it by reference. MOM_OPEN arrives
    // while openOut is still running, before the value is assigned, and the callback returns early
    // for it.
    DWORD inst = 0;
    int dones = 0;
    inst = openOut(callback(&log, [&](UINT message, DWORD p1, DWORD) {
        if (message != MOM_DONE) return;
        // Only the first completion makes requests. The second message's own MOM_DONE would
        // otherwise queue that message again, without end.
        if (++dones == 1) {
            EXPECT_EQ(shortMsg(0x0107B0), 0u);
            EXPECT_EQ(longMsg(inst, second), 0u);
            EXPECT_EQ(gState.outBusy, 1) << "queued, not sent inside the callback";
        }
    }));
    FARPTR first = header({0xF0, 0x7D, 0x01, 0xF7});
    ASSERT_EQ(longMsg(inst, first), 0u);
    // The outer longMsg empties the queue before it returns, in the order requested: the control
    // change B0 07 01, then the second long message.
    EXPECT_EQ(hex(thr.bytes), "F0 7D 01 F7 B0 07 01 F0 7D 02 F7");
    ASSERT_EQ(countOf(log, MOM_DONE), 2u);
    EXPECT_TRUE(flagsOf(second) & MHDR_DONE);
    EXPECT_EQ(gState.reqHead, gState.reqTail);
    EXPECT_EQ(gState.outBusy, 0);
}

TEST_F(OutputDevice, ResetAnswersNotReadyOnlyDuringASend) {
    ASSERT_EQ(shortMsg(0x403C90), 0u);
    DWORD during = 0;
    thr.onByte = [&](std::size_t count) {
        // The first note used three bytes, so the fourth is 3E, the first byte of the second note,
        // and the reset lands in the middle of that send.
        if (count == 4)
            m.interruptAtCheckPoint(1, [&] {
                during = MODMESSAGE(0, MODM_RESET, 0, 0, 0);
                EXPECT_EQ(gState.outBusy, 1);
            });
    };
    ASSERT_EQ(shortMsg(0x403E90), 0u);  // goes out as 3E 40: running status
    EXPECT_EQ(during, (DWORD)MIDIERR_NOTREADY);
    EXPECT_EQ(gState.runningStatus, 0x90) << "a refused reset changes nothing";
    EXPECT_EQ(gState.outBusy, 0);

    EXPECT_EQ(MODMESSAGE(0, MODM_RESET, 0, 0, 0), 0u);
    EXPECT_EQ(gState.outBusy, 0);
    ASSERT_EQ(shortMsg(0x404090), 0u);
    // The last note has its 90 again although the status is unchanged: the reset that was accepted
    // cleared running status.
    EXPECT_EQ(hex(thr.bytes), "90 3C 40 3E 40 90 40 40");
}

// A full queue refuses the 64th waiting request instead of overwriting the
// oldest one or making the queue look empty.
TEST_F(OutputDevice, AFullRequestQueueRefusesMoreAndLosesNothing) {
    std::vector<DWORD> results;
    thr.onByte = [&](std::size_t count) {
        // The first byte of the outer message is out, so the driver is busy and all 70 program
        // changes have to wait. The numbers 0 to 69 serve as their data bytes, which shows which
        // were kept and in what order.
        if (count == 1)
            m.interruptAtCheckPoint(1, [&] {
                for (int i = 0; i < 70; i++)
                    results.push_back(shortMsg(0x0000C0 | ((DWORD)i << 8)));
                // Clocks are counted, not queued: they still get through.
                results.push_back(shortMsg(0xF8));
            });
    };
    ASSERT_EQ(shortMsg(0x007FC0), 0u);
    ASSERT_EQ(results.size(), 71u);
    for (int i = 0; i < 63; i++) EXPECT_EQ(results[i], 0u) << i;
    for (int i = 63; i < 70; i++) EXPECT_EQ(results[i], (DWORD)MIDIERR_NOTREADY) << i;
    EXPECT_EQ(results[70], 0u);
    // C0 7F, F8, then the 63 program changes in order under running status.
    ASSERT_EQ(thr.bytes.size(), 2u + 1 + 63);
    EXPECT_EQ(thr.bytes[0], 0xC0);
    EXPECT_EQ(thr.bytes[1], 0x7F);
    EXPECT_EQ(thr.bytes[2], 0xF8);
    // Each program change is only its data byte here. C0 from the outer message stays in force,
    // and the clock in between does not end it.
    for (int i = 0; i < 63; i++) EXPECT_EQ(thr.bytes[3 + i], i) << i;
    EXPECT_EQ(gState.reqHead, gState.reqTail);
    // And the queue works afterwards.
    ASSERT_EQ(shortMsg(0x0005C0), 0u);
    EXPECT_EQ(thr.bytes.back(), 0x05);
}

// A clock and a second message from two interrupts at every pair of check
// points of a short message: wherever the clock is counted and whichever
// call ends up flushing it, it goes out exactly once, and the message too.
TEST_F(OutputDevice, ClockAndMessageSweepOverAShortMessage) {
    // Starts from an empty wire and no running status, so each run passes the same check points
    // and point n means the same place every time.
    auto scenario = [&] {
        thr.bytes.clear();
        gState.runningStatus = 0;
        ASSERT_EQ(shortMsg(0x403C90), 0u);
    };
    // Counted in a run without interrupts. The loops go a little beyond it, so that a clock or
    // message arriving after the send has ended is covered too.
    std::uint64_t points = checkPointsOf(scenario);
    for (std::uint64_t a = 1; a <= points + 1; a++)
        for (std::uint64_t b = a; b <= points + 2; b++) {
            SCOPED_TRACE("clock at " + std::to_string(a) + ", message at " + std::to_string(b));
            int fired = 0;
            m.interruptAtCheckPoint(a, [&] {
                fired++;
                EXPECT_EQ(shortMsg(0xF8), 0u);
            });
            m.interruptAtCheckPoint(b, [&] {
                fired++;
                EXPECT_EQ(shortMsg(0x6407B0), 0u);
            });
            scenario();
            // An interrupt armed for a point beyond the scenario fires here, with no send under
            // way. The limit turns an interrupt that never fires into a failed assertion instead
            // of a hang.
            for (int i = 0; fired < 2 && i < 100000; i++) m.checkPoint();
            ASSERT_EQ(fired, 2);
            Bytes rest = devtest::withoutClocks(thr.bytes);
            EXPECT_EQ(thr.bytes.size() - rest.size(), 1u) << hex(thr.bytes);
            EXPECT_EQ(hex(rest), "90 3C 40 B0 07 64");
            EXPECT_EQ(gState.pendingClocks, 0);
            EXPECT_EQ(gState.outBusy, 0);
            // Stops at the first failing pair; a single fault would otherwise be reported for a
            // great many of them.
            if (HasFailure()) return;
        }
}

// Interrupt-time requests at every check point of a long message: each goes
// out exactly once and in the order queued, each clock is sent once and
// within 64 bytes, and nothing is left queued or counted at the end.
TEST_F(OutputDevice, InterleavingSweepOverALongMessage) {
    // Long enough to pass the flush points after bytes 8, 72 and 136 and still have 14 bytes left,
    // so clocks are tested both between flush points and near the end.
    const Bytes main = pattern(150);
    const Bytes second = {0xF0, 0x7D, 0x33, 0xF7};
    const Bytes note = {0x90, 0x3C, 0x40};
    const Bytes control = {0xB0, 0x07, 0x64};
    std::vector<Note> log;
    FARPTR mainHdr = 0, secondHdr = 0;
    DWORD inst = 0;
    inst = openOut(callback(&log, [&](UINT message, DWORD p1, DWORD) {
        // Only the main message's completion queues the control change. Without the comparison
        // with mainHdr, the second long message would queue another.
        if (message == MOM_DONE && p1 == mainHdr) {
            EXPECT_EQ(shortMsg(0x6407B0), 0u);
        }
    }));

    std::size_t firedAt = 0;
    bool fired = false;
    auto burst = [&] {
        fired = true;
        // Bytes on the wire at the moment of the interrupt, taken before any request is made; the
        // clock limits below are measured from it.
        firedAt = thr.bytes.size();
        EXPECT_EQ(shortMsg(0xF8), 0u);
        EXPECT_EQ(shortMsg(0x403C90), 0u);
        EXPECT_EQ(longMsg(inst, secondHdr), 0u);
        EXPECT_EQ(shortMsg(0xF8), 0u);
    };
    auto scenario = [&] {
        thr.bytes.clear();
        log.clear();
        // New headers for each run, so MHDR_DONE at the end comes from this run. The log was
        // cleared as well, which makes exactly two MOM_DONE the right count.
        mainHdr = header(main);
        secondHdr = header(second);
        gState.runningStatus = 0;
        ASSERT_EQ(longMsg(inst, mainHdr), 0u);
    };

    std::uint64_t points = checkPointsOf(scenario);
    // Guards the sweep itself: with fewer than about two check points per byte it would pass while
    // trying too few places.
    ASSERT_GT(points, 2 * main.size());
    for (std::uint64_t n = 1; n <= points + 1; n++) {
        SCOPED_TRACE("interrupt at check point " + std::to_string(n));
        fired = false;
        m.interruptAtCheckPoint(n, burst);
        scenario();
        // Not reached within the scenario: let it come now, from outside any
        // send, which must work just as well.
        for (int i = 0; !fired && i < 100000; i++) m.checkPoint();
        ASSERT_TRUE(fired);

        // Clocks: two of them, each within 64 bytes (plus the byte in flight)
        // of the moment they were counted.
        std::size_t clocks = 0;
        for (std::size_t i = 0; i < thr.bytes.size(); i++)
            if (thr.bytes[i] == 0xF8) {
                clocks++;
                EXPECT_GE(i, firedAt);
                // When the burst comes after the send, the first clock goes out at firedAt, the
                // note and the second message take the next seven bytes, and the other clock
                // follows at firedAt + 8, well within the limit.
                EXPECT_LE(i, firedAt + 65);
            }
        EXPECT_EQ(clocks, 2u);

        Bytes rest = devtest::withoutClocks(thr.bytes);
        ASSERT_GE(rest.size(), main.size());
        ASSERT_TRUE(std::equal(main.begin(), main.end(), rest.begin()))
            << "the long message is never split by other requests";
        rest.erase(rest.begin(), rest.begin() + main.size());
        // Two orders are right, depending on when the burst came. Before the main message's
        // MOM_DONE, the note and second message are queued ahead of the control change; after it,
        // the control change is already in front. Any other order means the queue was not served
        // first come, first served.
        Bytes queuedFirst, doneFirst;
        for (const Bytes* b : {&note, &second, &control})
            queuedFirst.insert(queuedFirst.end(), b->begin(), b->end());
        for (const Bytes* b : {&control, &note, &second})
            doneFirst.insert(doneFirst.end(), b->begin(), b->end());
        EXPECT_TRUE(rest == queuedFirst || rest == doneFirst) << hex(rest);

        EXPECT_EQ(countOf(log, MOM_DONE), 2u);
        EXPECT_TRUE(flagsOf(mainHdr) & MHDR_DONE);
        EXPECT_TRUE(flagsOf(secondHdr) & MHDR_DONE);
        EXPECT_EQ(gState.outBusy, 0);
        EXPECT_EQ(gState.pendingClocks, 0);
        EXPECT_EQ(gState.reqHead, gState.reqTail);
        // The transmit side must be at rest too: no byte still in progress, and nothing between
        // txHead and txTail.
        EXPECT_EQ(gState.txBusy, 0);
        EXPECT_EQ(gState.txHead, gState.txTail);
        if (HasFailure()) break;
    }
}

}  // namespace

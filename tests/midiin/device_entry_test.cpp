// MIDMESSAGE on its own: results, the InputClient records in far memory,
// buffer queues, start, stop and reset.  Received bytes are fed to the
// parser as the receive interrupt would, with interrupts off.
#include <gtest/gtest.h>

#include <cstring>

#include "core/module.h"
#include "sim/farmem.h"
#include "tests/midiout/device_fixture.h"
#include "win31/kernel/global_heap.h"
#include "win31/mmsystem/mmsystem.h"

namespace {

using devtest::DeviceTest;
using devtest::Note;
using Bytes = std::vector<std::uint8_t>;

class InputDevice : public DeviceTest {
protected:
    DWORD send(UINT message, DWORD client, DWORD p1 = 0, DWORD p2 = 0) {
        return MIDMESSAGE(0, message, client, p1, p2);
    }
    DWORD addBuffer(DWORD client, FARPTR hdr) {
        return send(MIDM_ADDBUFFER, client, hdr, MIDIHDR_SIZE);
    }
    FARPTR buffer(DWORD size, DWORD flags = MHDR_PREPARED) { return headerOfLength(size, flags); }
    // Bytes as the receive interrupt hands them over.
    void receive(const Bytes& bytes) {
        m.setInterruptsEnabled(false);
        for (std::uint8_t b : bytes) ProcessInputByte(b, 0);
        m.setInterruptsEnabled(true);
    }
    static DWORD field(DWORD client, WORD offset) { return FarGetDword(client + offset); }
    static std::vector<FARPTR> clientList() {
        std::vector<FARPTR> list;
        for (FARPTR p = gState.inputClients; p && list.size() < 16;
             p = FarGetDword(p + IC_nextClient))
            list.push_back(p);
        return list;
    }
    static std::vector<FARPTR> queueOf(DWORD client) {
        std::vector<FARPTR> q;
        for (FARPTR h = field(client, IC_headBuffer); h && q.size() < 16;
             h = FarGetDword(h + MIDIHDR_lpNext))
            q.push_back(h);
        return q;
    }
    static std::vector<Note> of(const std::vector<Note>& log, UINT message) {
        std::vector<Note> out;
        for (const Note& n : log)
            if (n.message == message) out.push_back(n);
        return out;
    }
    void advanceMs(unsigned ms) { m.idleUntil(m.now() + ms * sim::kMillisecond); }
};

TEST_F(InputDevice, ResultsByEnableStateDeviceAndMessage) {
    struct Case {
        WORD enableCount;
        UINT device;
        UINT message;
        DWORD expected;
    } cases[] = {
        {0, 0, MIDM_GETNUMDEVS, 0},
        {0, 0, DRVM_INIT, 0},
        {0, 0, MIDM_OPEN, MMSYSERR_NOTENABLED},
        {0, 0, MIDM_CLOSE, MMSYSERR_NOTENABLED},
        {0, 0, MIDM_START, MMSYSERR_NOTENABLED},
        {0, 0, MODM_GETNUMDEVS, MMSYSERR_NOTENABLED},
        {0, 3, MIDM_GETDEVCAPS, MMSYSERR_NOTENABLED},
        {1, 1, MIDM_GETNUMDEVS, MMSYSERR_BADDEVICEID},
        {1, 1, DRVM_INIT, MMSYSERR_BADDEVICEID},
        {1, 2, MIDM_OPEN, MMSYSERR_BADDEVICEID},
        {1, 0, MIDM_GETNUMDEVS, 1},
        {1, 0, MODM_GETNUMDEVS, MMSYSERR_NOTSUPPORTED},
        {1, 0, MIDM_PREPARE, MMSYSERR_NOTSUPPORTED},
        {1, 0, MIDM_UNPREPARE, MMSYSERR_NOTSUPPORTED},
        {1, 0, 63, MMSYSERR_NOTSUPPORTED},
        {1, 0, 99, MMSYSERR_NOTSUPPORTED},
        {1, 0, 101, MMSYSERR_NOTSUPPORTED},
    };
    for (const Case& c : cases) {
        gState.enableCount = c.enableCount;
        EXPECT_EQ(MIDMESSAGE(c.device, c.message, 0, 0, 0), c.expected)
            << "enable " << c.enableCount << " device " << c.device << " message " << c.message;
    }
    EXPECT_EQ(gState.inputOpenCount, 0);
    EXPECT_EQ(m.farMemory().liveBlocks(), 0u);
}

TEST_F(InputDevice, InitWhileNotEnabledLeavesTheParserAlone) {
    gState.enableCount = 0;
    gState.parse.inSysex = 1;
    gState.parse.message[0] = 0x90;
    gState.inputOpenCount = 2;
    EXPECT_EQ(send(DRVM_INIT, 0), 0u);
    EXPECT_EQ(gState.parse.inSysex, 1);
    EXPECT_EQ(gState.parse.message[0], 0x90);
    EXPECT_EQ(gState.inputOpenCount, 2);
}

TEST_F(InputDevice, InitClearsTheListAndTheParser) {
    openIn(callback(nullptr));
    receive({0x90, 0x3C});
    advanceMs(7);
    DWORD now = timeGetTime();
    EXPECT_EQ(send(DRVM_INIT, 0), 0u);
    EXPECT_EQ(gState.inputOpenCount, 0);
    EXPECT_EQ(gState.inputClients, 0u);
    EXPECT_EQ(gState.parse.inSysex, 0);
    EXPECT_EQ(gState.parse.channelStatus, 0);
    EXPECT_EQ(gState.parse.remaining, 0);
    EXPECT_EQ(gState.parse.held, 0);
    for (BYTE b : gState.parse.message) EXPECT_EQ(b, 0);
    EXPECT_GE(gState.parse.messageTime, now);
    EXPECT_LE(gState.parse.messageTime, now + 1);
}

TEST_F(InputDevice, DevCapsCopiesAtMost38Bytes) {
    FARPTR caps = alloc(64);
    ASSERT_EQ(send(MIDM_GETDEVCAPS, 0, caps, 100), 0u);
    MIDIINCAPS full;
    FarCopyIn(&full, caps, sizeof full);
    EXPECT_EQ(+full.wMid, ManufacturerMid);
    EXPECT_EQ(+full.wPid, 12);
    EXPECT_EQ(+full.vDriverVersion, 0x0200);
    EXPECT_STREQ(full.szPname, "Ostrel Serial MIDI Driver In");
    const std::uint8_t* image = reinterpret_cast<const std::uint8_t*>(&full);
    for (DWORD size : {0u, 10u, 37u, 38u, 100u, 0x0001000Au}) {
        for (int i = 0; i < 64; i++) FarSetByte(caps + i, 0x55);
        ASSERT_EQ(send(MIDM_GETDEVCAPS, 0, caps, size), 0u);
        std::uint8_t got[64];
        FarCopyIn(got, caps, 64);
        std::size_t written = LOWORD(size) < 38 ? LOWORD(size) : 38;
        for (std::size_t i = 0; i < 64; i++)
            ASSERT_EQ(got[i], i < written ? image[i] : 0x55) << "size " << size << " byte " << i;
    }
}

// ------------------------------------------------------------ open, close

TEST_F(InputDevice, OpenBuildsARecordAtTheTailOfTheList) {
    std::vector<Note> log;
    DWORD cb = callback(&log);
    advanceMs(25);
    DWORD first = openDevice(false, cb, nullptr, 0x0777, 0xABCD0123);
    DWORD startedAt = timeGetTime();
    DWORD second = openIn(cb);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, first);
    EXPECT_EQ(clientList(), (std::vector<FARPTR>{first, second}));

    EXPECT_EQ(field(first, IC_dwCallback), cb);
    EXPECT_EQ(field(first, IC_dwInstance), 0xABCD0123u);
    EXPECT_EQ(FarGetWord(first + IC_hMidi), 0x0777);
    EXPECT_EQ(field(first, IC_dwFlags), (DWORD)CALLBACK_FUNCTION);
    EXPECT_EQ(field(first, IC_nextClient), second);
    EXPECT_EQ(FarGetByte(first + IC_runFlags), 0);
    EXPECT_EQ(field(first, IC_sysexTime), 0u);
    EXPECT_EQ(field(first, IC_sysexCount), 0u);
    EXPECT_EQ(field(first, IC_headBuffer), 0u);
    EXPECT_LE(field(first, IC_startTime), startedAt);
    EXPECT_GE(field(first, IC_startTime), 25u);

    // A fixed, locked block of its own.
    DWORD handle = GlobalHandle(SELECTOROF(first));
    ASSERT_NE(handle, 0u);
    win31::GlobalHeap::BlockInfo info = win31::globalHeap(m).block(LOWORD(handle));
    EXPECT_EQ(info.size, (DWORD)IC_SIZE);
    EXPECT_EQ(info.flags & GMEM_MOVEABLE, 0);

    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, (UINT)MIM_OPEN);
    EXPECT_EQ(log[0].param1, 0u);
    EXPECT_EQ(log[0].param2, 0u);
    EXPECT_EQ(gState.inputOpenCount, 2);
}

TEST_F(InputDevice, TheNinthOpenAndAFailedAllocationAreRefused) {
    DWORD cb = callback(nullptr);
    for (int i = 0; i < 8; i++) {
        DWORD r = 1;
        openIn(cb, &r);
        ASSERT_EQ(r, 0u) << i;
    }
    std::size_t blocks = m.farMemory().liveBlocks();
    DWORD r = 0;
    EXPECT_EQ(openIn(cb, &r), 0xDEADBEEFu);
    EXPECT_EQ(r, (DWORD)MMSYSERR_ALLOCATED);
    EXPECT_EQ(gState.inputOpenCount, 8);
    EXPECT_EQ(clientList().size(), 8u);

    // With room in the count but none on the heap.
    gState.inputOpenCount = 3;
    FARPTR desc = alloc(MIDIOPENDESC_SIZE);
    FarSetDword(desc + MIDIOPENDESC_dwCallback, cb);
    FARPTR user = alloc(4);
    FarSetDword(user, 0xDEADBEEF);
    blocks = m.farMemory().liveBlocks();
    win31::clearDriverCallbackCalls();
    win31::globalHeap(m).failNextAllocations(1);
    EXPECT_EQ(send(MIDM_OPEN, user, desc, CALLBACK_FUNCTION), (DWORD)MMSYSERR_ALLOCATED);
    EXPECT_EQ(FarGetDword(user), 0xDEADBEEFu);
    EXPECT_EQ(gState.inputOpenCount, 3);
    EXPECT_EQ(clientList().size(), 8u);
    EXPECT_EQ(m.farMemory().liveBlocks(), blocks);
    EXPECT_TRUE(win31::driverCallbackCalls().empty());
}

TEST_F(InputDevice, CloseUnlinksNotifiesAndFreesTheRecord) {
    std::vector<Note> log;
    DWORD cb = callback(&log);
    DWORD a = openIn(cb), b = openIn(cb), c = openIn(cb);
    HGLOBAL blockB = LOWORD(GlobalHandle(SELECTOROF(b)));
    ASSERT_TRUE(win31::globalHeap(m).isLive(blockB));

    ASSERT_EQ(send(MIDM_CLOSE, b), 0u);
    EXPECT_EQ(clientList(), (std::vector<FARPTR>{a, c}));
    EXPECT_FALSE(win31::globalHeap(m).isLive(blockB));
    EXPECT_EQ(gState.inputOpenCount, 2);
    EXPECT_EQ(log.back().message, (UINT)MIM_CLOSE);

    // The closed record gets no more events.
    log.clear();
    receive({0xF6});
    EXPECT_EQ(of(log, MIM_DATA).size(), 2u);

    ASSERT_EQ(send(MIDM_CLOSE, a), 0u);
    EXPECT_EQ(clientList(), (std::vector<FARPTR>{c}));
    ASSERT_EQ(send(MIDM_CLOSE, c), 0u);
    EXPECT_EQ(gState.inputClients, 0u);
    EXPECT_EQ(gState.inputOpenCount, 0);
    // Nothing open: the close answers 0 and frees nothing.
    std::size_t blocks = m.farMemory().liveBlocks();
    EXPECT_EQ(send(MIDM_CLOSE, c), 0u);
    EXPECT_EQ(m.farMemory().liveBlocks(), blocks);
}

TEST_F(InputDevice, CloseWithAQueuedBufferIsRefusedUntilReset) {
    std::vector<Note> log;
    DWORD client = openIn(callback(&log));
    FARPTR hdr = buffer(16);
    ASSERT_EQ(addBuffer(client, hdr), 0u);
    EXPECT_EQ(send(MIDM_CLOSE, client), (DWORD)MIDIERR_STILLPLAYING);
    EXPECT_EQ(gState.inputOpenCount, 1);
    EXPECT_EQ(clientList().size(), 1u);
    EXPECT_EQ(send(MIDM_RESET, client), 0u);
    EXPECT_EQ(send(MIDM_CLOSE, client), 0u);
    EXPECT_EQ(gState.inputOpenCount, 0);
}

TEST_F(InputDevice, WithNoPortConfiguredThereIsNoLinkActivity) {
    m.setTracing(true);
    DWORD client = openIn(callback(nullptr));
    DWORD out = openOut(callback(nullptr));
    ASSERT_EQ(send(MIDM_CLOSE, client), 0u);
    ASSERT_EQ(MODMESSAGE(0, MODM_CLOSE, out, 0, 0), 0u);
    EXPECT_TRUE(m.trace().empty());
    EXPECT_EQ(gState.portHeld, 0);
}

// A value that is not an open record is refused rather than dereferenced:
// a closed instance, a made-up pointer, the output device's instance value.
TEST_F(InputDevice, ForeignInstanceValuesAreRefused) {
    std::vector<Note> log;
    DWORD cb = callback(&log);
    DWORD keep = openIn(cb);
    DWORD closed = openIn(cb);
    ASSERT_EQ(send(MIDM_CLOSE, closed), 0u);
    DWORD outInstance = openOut(cb);
    FARPTR hdr = buffer(8);
    log.clear();
    for (DWORD bad : {closed, 0u, outInstance, keep + 1, 0x12345678u}) {
        SCOPED_TRACE(bad);
        for (UINT message : {MIDM_ADDBUFFER, MIDM_START, MIDM_STOP, MIDM_RESET, MIDM_CLOSE})
            EXPECT_EQ(send(message, bad, hdr), (DWORD)MMSYSERR_INVALHANDLE) << message;
    }
    EXPECT_EQ(flagsOf(hdr), (DWORD)MHDR_PREPARED);
    EXPECT_EQ(gState.inputOpenCount, 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(addBuffer(keep, hdr), 0u);
}

// ---------------------------------------------------------- buffer queue

TEST_F(InputDevice, AddBufferChecksTheHeaderAndAppends) {
    DWORD client = openIn(callback(nullptr));
    FARPTR unprepared = buffer(8, 0);
    EXPECT_EQ(addBuffer(client, unprepared), (DWORD)MIDIERR_UNPREPARED);
    EXPECT_EQ(flagsOf(unprepared), 0u);

    FARPTR a = buffer(8, MHDR_PREPARED | MHDR_DONE | 0x80);
    FarSetDword(a + MIDIHDR_dwBytesRecorded, 5);
    FarSetDword(a + MIDIHDR_lpNext, 0x12340000);
    FARPTR b = buffer(8), c = buffer(8);
    ASSERT_EQ(addBuffer(client, a), 0u);
    EXPECT_EQ(flagsOf(a), (DWORD)(MHDR_PREPARED | MHDR_INQUEUE | 0x80));
    EXPECT_EQ(recordedOf(a), 0u);
    EXPECT_EQ(FarGetDword(a + MIDIHDR_lpNext), 0u);
    EXPECT_EQ(addBuffer(client, a), (DWORD)MIDIERR_STILLPLAYING);
    ASSERT_EQ(addBuffer(client, b), 0u);
    ASSERT_EQ(addBuffer(client, c), 0u);
    EXPECT_EQ(addBuffer(client, b), (DWORD)MIDIERR_STILLPLAYING);
    EXPECT_EQ(queueOf(client), (std::vector<FARPTR>{a, b, c}));
}

TEST_F(InputDevice, StartRestartsTheClockAndTheHeadBuffer) {
    std::vector<Note> log;
    DWORD client = openIn(callback(&log));
    FARPTR hdr = buffer(16);
    ASSERT_EQ(addBuffer(client, hdr), 0u);
    receive({0xF0, 0x01, 0x02});
    EXPECT_EQ(field(client, IC_sysexCount), 3u);
    advanceMs(40);
    ASSERT_EQ(send(MIDM_START, client), 0u);
    DWORD now = timeGetTime();
    EXPECT_EQ(FarGetByte(client + IC_runFlags), IC_RUN_STARTED);
    EXPECT_EQ(field(client, IC_sysexCount), 0u);
    EXPECT_EQ(field(client, IC_sysexTime), 0u);
    EXPECT_LE(now - field(client, IC_startTime), 1u);
    EXPECT_EQ(queueOf(client), (std::vector<FARPTR>{hdr}));
    // The head buffer is written again from offset 0.
    receive({0x03, 0xF7});
    ASSERT_EQ(of(log, MIM_LONGDATA).size(), 1u);
    EXPECT_EQ(recordedOf(hdr), 2u);
    FARPTR data = FarGetDword(hdr + MIDIHDR_lpData);
    EXPECT_EQ(FarGetByte(data), 0x03);
    EXPECT_EQ(FarGetByte(data + 1), 0xF7);
}

TEST_F(InputDevice, StopHandsBackAPartlyFilledHeadBuffer) {
    std::vector<Note> log;
    DWORD client = openIn(callback(&log));
    FARPTR first = buffer(16), second = buffer(16);
    ASSERT_EQ(addBuffer(client, first), 0u);
    ASSERT_EQ(addBuffer(client, second), 0u);
    ASSERT_EQ(send(MIDM_START, client), 0u);
    advanceMs(12);
    receive({0xF0, 0x7D, 0x01});
    advanceMs(5);
    ASSERT_EQ(send(MIDM_STOP, client), 0u);
    DWORD now = timeGetTime();

    std::vector<Note> errors = of(log, MIM_LONGERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param1, first);
    EXPECT_LE(now - field(client, IC_startTime) - errors[0].param2, 1u);
    EXPECT_EQ(recordedOf(first), 0u) << "dwBytesRecorded keeps the 0 of MIDM_ADDBUFFER";
    EXPECT_EQ(flagsOf(first), (DWORD)(MHDR_PREPARED | MHDR_DONE));
    EXPECT_EQ(queueOf(client), (std::vector<FARPTR>{second}));
    EXPECT_EQ(field(client, IC_sysexCount), 0u);
    EXPECT_EQ(FarGetByte(client + IC_runFlags), 0);

    // A second stop, and a stop of an instance never started, hand nothing back.
    ASSERT_EQ(send(MIDM_STOP, client), 0u);
    receive({0x02});
    DWORD idle = openIn(callback(&log));
    FARPTR idleBuf = buffer(16);
    ASSERT_EQ(addBuffer(idle, idleBuf), 0u);
    receive({0x03});
    ASSERT_EQ(send(MIDM_STOP, idle), 0u);
    EXPECT_EQ(of(log, MIM_LONGERROR).size(), 1u);
    EXPECT_EQ(field(idle, IC_sysexCount), 1u);

    // Stopped instances still receive events.
    log.clear();
    receive({0xF7, 0xF6});
    EXPECT_EQ(of(log, MIM_LONGDATA).size(), 2u);
    EXPECT_EQ(of(log, MIM_DATA).size(), 2u);
}

TEST_F(InputDevice, ResetReturnsEveryBufferEmptyWithOneTimestamp) {
    std::vector<Note> log;
    DWORD client = openIn(callback(&log));
    FARPTR bufs[3] = {buffer(4), buffer(4), buffer(4)};
    for (FARPTR b : bufs) ASSERT_EQ(addBuffer(client, b), 0u);
    ASSERT_EQ(send(MIDM_START, client), 0u);
    receive({0xF0, 0x01});
    advanceMs(3);
    log.clear();
    ASSERT_EQ(send(MIDM_RESET, client), 0u);

    // The half-filled head goes back with MIM_LONGERROR, the rest with
    // MIM_LONGDATA, all empty and with the same time.
    std::vector<Note> errors = of(log, MIM_LONGERROR);
    std::vector<Note> data = of(log, MIM_LONGDATA);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param1, bufs[0]);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].param1, bufs[1]);
    EXPECT_EQ(data[1].param1, bufs[2]);
    EXPECT_EQ(data[0].param2, data[1].param2);
    for (FARPTR b : bufs) {
        EXPECT_EQ(recordedOf(b), 0u);
        EXPECT_EQ(flagsOf(b), (DWORD)(MHDR_PREPARED | MHDR_DONE));
    }
    EXPECT_EQ(field(client, IC_headBuffer), 0u);
    EXPECT_EQ(FarGetByte(client + IC_runFlags), 0);

    // Unstarted, three buffers: three MIM_LONGDATA, one timestamp.
    log.clear();
    for (FARPTR b : bufs) ASSERT_EQ(addBuffer(client, b), 0u);
    receive({0x05, 0x06});  // into the first buffer, reported as 0 bytes
    ASSERT_EQ(send(MIDM_RESET, client), 0u);
    data = of(log, MIM_LONGDATA);
    ASSERT_EQ(data.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(data[i].param1, bufs[i]);
        EXPECT_EQ(data[i].param2, data[0].param2);
        EXPECT_EQ(recordedOf(bufs[i]), 0u);
    }
}

// An application that puts each returned buffer straight back, as recorders
// do, must get every buffer of the reset back once and find them queued again
// afterwards, not have the reset stop or loop on the re-queued header.
TEST_F(InputDevice, ResetCopesWithBuffersQueuedAgainFromTheCallback) {
    std::vector<Note> log;
    DWORD client = 0;
    std::vector<DWORD> readds;
    client = openIn(callback(&log, [&](UINT message, DWORD p1, DWORD) {
        if (message == MIM_LONGDATA && readds.size() < 3) readds.push_back(addBuffer(client, p1));
    }));
    FARPTR bufs[3] = {buffer(4), buffer(4), buffer(4)};
    for (FARPTR b : bufs) ASSERT_EQ(addBuffer(client, b), 0u);
    ASSERT_EQ(send(MIDM_RESET, client), 0u);
    std::vector<Note> data = of(log, MIM_LONGDATA);
    ASSERT_EQ(data.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(data[i].param1, bufs[i]);
    EXPECT_EQ(readds, (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(queueOf(client), (std::vector<FARPTR>(bufs, bufs + 3)));
}

}  // namespace

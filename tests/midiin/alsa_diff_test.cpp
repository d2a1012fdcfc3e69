// The input parser against an independent one: ALSA's snd_midi_event
// encoder, fed the same seeded random streams of valid MIDI (channel
// messages with and without running status, real-time bytes anywhere,
// complete system-exclusive messages, system common messages).  Every
// message that both produce, turned back into bytes, must agree, in order.
//
// The streams stay inside what both parsers define alike.  Where they may
// differ by design, nothing of the kind is generated:
// - incomplete messages: we report them with MIM_ERROR when the next status
//   byte arrives; ALSA drops them silently.
// - a stray F7: an error for us; ALSA ignores it.
// - F4 and F5: passed on by us as one-byte messages; ALSA has no event.
// - system exclusive cut short by another status byte: we hand back the
//   partial buffer; ALSA discards or flushes it in its own way.
// - running status after a system common message: it ends running status
//   for us, as the MIDI standard says; nothing is generated that relies on
//   either behaviour.
// - note-on with velocity 0 and other value conventions are compared as
//   bytes, so ALSA's event types do not matter.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <random>

#include "parser_fixture.h"

namespace parser_test {
namespace {

using Messages = std::vector<Bytes>;

class ValidStream {
public:
    explicit ValidStream(std::mt19937& rng) : rng_(rng) {}

    Bytes Make() {
        bytes_.clear();
        BYTE runningStatus = 0;
        for (int i = Pick(1, 60); i > 0; --i) {
            int kind = Pick(0, 99);
            if (kind < 65) {
                BYTE status = (BYTE)Pick(0x80, 0xEF);
                if (runningStatus != 0 && Pick(0, 1) == 0)
                    status = runningStatus;  // a run of the same status
                if (status != runningStatus || Pick(0, 4) == 0) Put(status);
                int length = ChannelMessageLength[(status >> 4) & 7];
                for (int d = 1; d < length; ++d) Put(Data());
                runningStatus = status;
            } else if (kind < 80) {
                Put(0xF0);
                for (int n = Pick(0, 40); n > 0; --n) Put(Data());
                Put(0xF7);
                runningStatus = 0;
            } else if (kind < 92) {
                static const BYTE kCommon[] = {0xF1, 0xF2, 0xF3, 0xF6};
                BYTE status = kCommon[Pick(0, 3)];
                Put(status);
                for (int d = 1; d < SystemMessageLength[status - 0xF0]; ++d) Put(Data());
                runningStatus = 0;
            } else {
                // A bare real-time byte between messages, besides those that
                // Put scatters inside them.
                bytes_.push_back(RealTime());
            }
        }
        return bytes_;
    }

private:
    std::mt19937& rng_;
    Bytes bytes_;

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    BYTE Data() { return (BYTE)Pick(0, 0x7F); }
    BYTE RealTime() {
        // F9 and FD are undefined real-time bytes; ALSA has no event for
        // them, so they are left out.
        static const BYTE kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
        return kRealTime[Pick(0, 5)];
    }
    void Put(BYTE b) {
        if (Pick(0, 99) < 5) bytes_.push_back(RealTime());
        bytes_.push_back(b);
    }
};

// ALSA's view: every completed event turned back into MIDI bytes, each with
// its status byte.
Messages AlsaMessages(const Bytes& stream) {
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
    EXPECT_EQ(snd_midi_event_new(4096, &encoder), 0);
    EXPECT_EQ(snd_midi_event_new(4096, &decoder), 0);
    snd_midi_event_no_status(decoder, 1);

    Messages out;
    for (BYTE b : stream) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        if (snd_midi_event_encode_byte(encoder, b, &ev) != 1 || ev.type == SND_SEQ_EVENT_NONE)
            continue;
        if (ev.type == SND_SEQ_EVENT_SYSEX) {
            const BYTE* p = static_cast<const BYTE*>(ev.data.ext.ptr);
            out.emplace_back(p, p + ev.data.ext.len);
            continue;
        }
        unsigned char buf[16];
        long n = snd_midi_event_decode(decoder, buf, sizeof buf, &ev);
        EXPECT_GT(n, 0) << "ALSA could not decode its own event of type " << int(ev.type);
        if (n > 0) out.emplace_back(buf, buf + n);
    }
    snd_midi_event_free(encoder);
    snd_midi_event_free(decoder);
    return out;
}

size_t ShortLength(BYTE status) {
    if (status < 0xF0) return ChannelMessageLength[(status >> 4) & 7];
    return SystemMessageLength[status - 0xF0];
}

using AlsaDiff = ParserBench;

constexpr DWORD kRoom = 256;

TEST_F(AlsaDiff, RandomValidStreamsGiveTheSameMessages) {
    std::mt19937 rng(7321u);
    ValidStream maker(rng);

    for (int run = 0; run < 1500; ++run) {
        SCOPED_TRACE("stream " + std::to_string(run));
        TearDown();
        SetUp();
        Bytes stream = maker.Make();

        // Plenty of room: a fresh buffer, longer than any message generated,
        // whenever one comes back, so every message arrives whole in one.
        Client& c = addClient(0);
        Messages ours;
        queueNew(c, kRoom);
        c.onEvent = [&](const Event& e) {
            if (e.message == MIM_DATA) {
                BYTE status = (BYTE)e.param1;
                Bytes m;
                for (size_t i = 0; i < ShortLength(status); ++i)
                    m.push_back((BYTE)(e.param1 >> (8 * i)));
                ours.push_back(m);
            } else if (e.message == MIM_LONGDATA) {
                ours.push_back(e.data);
                queueNew(c, kRoom);
            } else {
                ADD_FAILURE() << "unexpected notification " << std::hex << e.message << " "
                              << e.param1;
            }
        };
        feed(stream);

        Messages theirs = AlsaMessages(stream);
        ASSERT_FALSE(theirs.empty()) << "every stream holds at least one message";
        ASSERT_EQ(ours, theirs);
    }
}

TEST_F(AlsaDiff, TheCasesWhereTheyDifferByDesign) {
    // Kept as a record of the differences listed above: each stream gives
    // us something ALSA does not report, never the other way round for a
    // complete message.
    struct Case {
        const char* what;
        Bytes in;
    } cases[] = {
        {"incomplete message", {0x90, 0x3C, 0x90, 0x3C, 0x40}},
        {"stray F7", {0xF7, 0x90, 0x3C, 0x40}},
        {"F4 and F5", {0xF4, 0xF5, 0x90, 0x3C, 0x40}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        Client& c = addClient(0);
        feed(k.in);
        Messages theirs = AlsaMessages(k.in);
        // The complete note at the end is the one thing both report alike.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(theirs.back(), (Bytes{0x90, 0x3C, 0x40}));
        ASSERT_FALSE(c.events.empty());
        EXPECT_EQ(c.events.back().message, (UINT)MIM_DATA);
        EXPECT_EQ(c.events.back().param1, msg(0x90, 0x3C, 0x40));
        EXPECT_GT(c.events.size(), theirs.size());
    }
}

}  // namespace
}  // namespace parser_test

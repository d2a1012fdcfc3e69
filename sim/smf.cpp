/*
 * Parses Standard MIDI File bytes into tracks of events, writes them back, and merges them into
 * one timed message list for playback. Reading goes through Reader, whose file() walks the chunks
 * and hands each track chunk to track(); the first error ends the parse with false and a message.
 * Events hold absolute ticks in memory while the file holds deltas, so the reader sums them and
 * writeSmf() subtracts them again. For playback, tempoMap() first gathers the tempo events of all
 * tracks, then Clock turns ticks into microseconds.
 */
#include "sim/smf.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kEscape = 0xF7;
constexpr std::uint8_t kMeta = 0xFF;
constexpr std::uint32_t kDefaultTempo = 500000;  // 120 quarter notes a minute
constexpr std::uint32_t kMaxVlq = 0x0FFFFFFF;    // four bytes of seven bits

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::size_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%zX", v);
    return b;
}

// Expects a channel status, 80 to EF. Program change (C0) and channel pressure (D0) carry one data
// byte, the other kinds two.
int channelDataBytes(std::uint8_t status) {
    const std::uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

bool smpteRateValid(int fps) { return fps == 24 || fps == 25 || fps == 29 || fps == 30; }

// Bounds-checked parser over a byte buffer it does not own. Both references must outlive it, and
// error_ is written only on failure.
class Reader {
public:
    Reader(const Bytes& b, std::string& error) : b_(b), error_(error) {}

    // Returns false so that a caller can report and leave in one statement. context_ puts the
    // track number in front of the message.
    bool fail(const std::string& what) {
        error_ = context_ + what;
        return false;
    }
    bool need(std::size_t pos, std::size_t n, std::size_t end, const char* what) {
        // The second test catches a sum that wraps around std::size_t, which would otherwise pass
        // as a small, valid end.
        if (pos + n > end || pos + n < pos)
            return fail(std::string(what) + " at offset " + hex(pos) + " runs past the end of " +
                        (inChunk_ ? "its chunk" : "the file"));
        return true;
    }
    // Neither be32() nor be16() checks bounds; file() makes sure the bytes are there before it
    // calls them.
    std::uint32_t be32(std::size_t p) const {
        return std::uint32_t(b_[p]) << 24 | std::uint32_t(b_[p + 1]) << 16 |
               std::uint32_t(b_[p + 2]) << 8 | b_[p + 3];
    }
    std::uint16_t be16(std::size_t p) const { return std::uint16_t(b_[p] << 8 | b_[p + 1]); }

    // Gathers seven bits a byte, high bits first, until a byte has bit 7 clear, and leaves pos
    // after the last byte read. For 81 48, v goes from 1 to (1 << 7) | 48h = 200.
    bool vlq(std::size_t& pos, std::size_t end, std::uint32_t& v, const char* what) {
        v = 0;
        const std::size_t at = pos;
        for (int i = 0; i < 4; ++i) {
            // pos has reached end after i bytes, so asking need() for i + 1 bytes from the start
            // is sure to fail and produces the usual message.
            if (pos >= end) return need(at, i + 1, end, what);
            const std::uint8_t c = b_[pos++];
            v = (v << 7) | (c & 0x7F);
            if (!(c & 0x80)) return true;
        }
        return fail(std::string(what) + " at offset " + hex(at) + " is longer than four bytes");
    }

    bool track(std::size_t pos, std::size_t end, SmfTrack& t) {
        std::uint32_t tick = 0;
        std::uint8_t running = 0;
        bool ended = false;
        // Stops at End of Track even when bytes remain in the chunk. file() moves on by the
        // chunk's length, so such a remainder is skipped.
        while (pos < end && !ended) {
            std::uint32_t delta;
            if (!vlq(pos, end, delta, "delta time")) return false;
            // An unsigned sum that comes out smaller than it started has wrapped past 32 bits.
            if (tick + delta < tick)
                return fail("delta time at offset " + hex(pos) + " overflows the tick count");
            tick += delta;
            if (!need(pos, 1, end, "event")) return false;
            const std::size_t at = pos;
            const std::uint8_t s = b_[pos];
            SmfEvent e;
            e.tick = tick;
            if (s == kMeta) {
                if (!need(pos, 2, end, "meta event")) return false;
                e.kind = SmfEventKind::Meta;
                e.status = kMeta;
                e.metaType = b_[pos + 1];
                pos += 2;
                std::uint32_t len;
                if (!vlq(pos, end, len, "meta event length")) return false;
                // Must come before the copy, since len is taken from the file and the iterators
                // below rely on it fitting the chunk.
                if (!need(pos, len, end, "meta event")) return false;
                e.data.assign(b_.begin() + pos, b_.begin() + pos + len);
                pos += len;
                ended = e.metaType == smfmeta::kEndOfTrack;
            } else if (s == kSysExStart || s == kEscape) {
                e.kind = s == kSysExStart ? SmfEventKind::SysEx : SmfEventKind::SysExEscape;
                e.status = s;
                ++pos;
                std::uint32_t len;
                if (!vlq(pos, end, len, "system exclusive length")) return false;
                if (!need(pos, len, end, "system exclusive event")) return false;
                e.data.assign(b_.begin() + pos, b_.begin() + pos + len);
                // F0, F7 and FF were handled above, so this leaves F1 to F6 and F8 to FE.
                pos += len;
            } else if (s > kSysExStart) {
                return fail("status " + hex(s) + " at offset " + hex(at) +
                            " cannot stand in a track (only channel, F0, F7 and FF events can)");
            } else {
                // Without a new status byte, pos stays put and this byte is read below as the
                // first data byte. In 90 3C 40 00 3E 40 the second event has delta 00 and starts
                // at 3E, so it takes status 90 from running.
                if (s & 0x80) {
                    running = s;
                    ++pos;
                } else if (running == 0) {
                    return fail("data byte " + hex(s) + " at offset " + hex(at) +
                                " with no running status before it");
                }
                e.kind = SmfEventKind::Channel;
                e.status = running;
                const int n = channelDataBytes(running);
                // Checks only that the bytes exist; the loop below also rejects one with bit 7
                // set, which would be a status byte in the middle of a message.
                if (!need(pos, n, end, "channel message")) return false;
                for (int i = 0; i < n; ++i) {
                    if (b_[pos] & 0x80)
                        return fail("channel message at offset " + hex(at) + " has status byte " +
                                    hex(b_[pos]) + " where a data byte belongs");
                    e.data.push_back(b_[pos++]);
                }
            }
            t.events.push_back(std::move(e));
        }
        // A track without its End of Track is common enough to accept; it
        // gets one so that every track read looks alike.
        if (!ended) t.events.push_back(SmfEvent::meta(tick, smfmeta::kEndOfTrack, {}));
        return true;
    }

    // Fills out as it goes, so after a failure it may hold the header values and some of the
    // tracks.
    bool file(Smf& out) {
        // Fourteen bytes are the 8-byte chunk head plus the three 16-bit header fields, which
        // makes the fixed-offset reads below valid.
        if (b_.size() < 14 || !std::equal(b_.begin(), b_.begin() + 4, "MThd"))
            return fail("not a Standard MIDI File: it does not start with an MThd header");
        const std::uint32_t hlen = be32(4);
        if (hlen < 6) return fail("MThd header is " + std::to_string(hlen) + " bytes long, not 6");
        if (!need(8, hlen, b_.size(), "MThd header")) return false;
        out.format = be16(8);
        const std::uint16_t ntracks = be16(10);
        out.division = be16(12);
        out.tracks.clear();
        if (out.format > 2) return fail("unknown file format " + std::to_string(out.format));
        if (out.division == 0) return fail("division is 0 ticks per quarter note");
        if (out.division & 0x8000) {
            // The high byte is a negative frame rate in two's complement: division E728h gives E7h
            // = -25, so 25 frames a second with 28h = 40 ticks each.
            const int fps = -static_cast<std::int8_t>(out.division >> 8);
            if (!smpteRateValid(fps) || (out.division & 0xFF) == 0)
                return fail("SMPTE division " + hex(out.division) + " is not a valid frame rate");
        }
        // Uses the stated header length, so a header longer than 6 bytes is accepted and its extra
        // bytes are passed over.
        std::size_t pos = 8 + hlen;
        // Fewer than eight bytes left over cannot form a chunk head and are ignored.
        while (pos + 8 <= b_.size()) {
            const std::uint32_t len = be32(pos + 4);
            const bool isTrack = std::equal(b_.begin() + pos, b_.begin() + pos + 4, "MTrk");
            context_ = isTrack ? "track " + std::to_string(out.tracks.size()) + ": " : "";
            if (!need(pos + 8, len, b_.size(), isTrack ? "MTrk chunk" : "chunk")) return false;
            if (isTrack) {
                out.tracks.emplace_back();
                inChunk_ = true;
                if (!track(pos + 8, pos + 8 + len, out.tracks.back())) return false;
                inChunk_ = false;
            }
            pos += 8 + len;  // chunks of other kinds are skipped, as the format asks
        }
        context_.clear();
        // Only a shortage is an error here; more tracks than announced are kept.
        if (out.tracks.size() < ntracks)
            return fail("the header announces " + std::to_string(ntracks) +
                        " tracks but the file holds " + std::to_string(out.tracks.size()));
        if (out.format == 0 && out.tracks.size() != 1)
            return fail("a format 0 file must hold one track, this one holds " +
                        std::to_string(out.tracks.size()));
        return true;
    }

private:
    const Bytes& b_;
    std::string& error_;
    std::string context_;
    bool inChunk_ = false;  // bounds are those of a track chunk, not of the file
};

// Splits the value into groups of seven bits, lowest first, then emits them in reverse with bit 7
// set on all but the last. 200 gives tmp = 48h, 01h and so the bytes 81 48. The limit on v keeps
// the loop to four rounds, the size of tmp.
void putVlq(Bytes& out, std::uint32_t v) {
    if (v > kMaxVlq) v = kMaxVlq;
    std::uint8_t tmp[4];
    int n = 0;
    do {
        tmp[n++] = v & 0x7F;
        v >>= 7;
    } while (v);
    while (n > 1) out.push_back(tmp[--n] | 0x80);
    out.push_back(tmp[0]);
}

void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

bool isEndOfTrack(const SmfEvent& e) {
    return e.kind == SmfEventKind::Meta && e.metaType == smfmeta::kEndOfTrack;
}

}  // namespace

SmfEvent SmfEvent::channel(std::uint32_t tick, std::vector<std::uint8_t> m) {
    SmfEvent e;
    e.tick = tick;
    e.kind = SmfEventKind::Channel;
    // An empty message yields status 0 and no data instead of reading past the vector.
    e.status = m.empty() ? 0 : m[0];
    if (!m.empty()) e.data.assign(m.begin() + 1, m.end());
    return e;
}

SmfEvent SmfEvent::sysex(std::uint32_t tick, const std::vector<std::uint8_t>& m) {
    SmfEvent e;
    e.tick = tick;
    e.kind = SmfEventKind::SysEx;
    e.status = kSysExStart;
    // The leading F0 is optional in the argument and is not stored in data, because wireBytes()
    // and writeSmf() put it out themselves.
    if (!m.empty()) e.data.assign(m.begin() + (m[0] == kSysExStart ? 1 : 0), m.end());
    return e;
}

SmfEvent SmfEvent::escape(std::uint32_t tick, std::vector<std::uint8_t> b) {
    SmfEvent e;
    e.tick = tick;
    e.kind = SmfEventKind::SysExEscape;
    e.status = kEscape;
    e.data = std::move(b);
    return e;
}

SmfEvent SmfEvent::meta(std::uint32_t tick, std::uint8_t type, std::vector<std::uint8_t> d) {
    SmfEvent e;
    e.tick = tick;
    e.kind = SmfEventKind::Meta;
    e.status = kMeta;
    e.metaType = type;
    e.data = std::move(d);
    return e;
}

// Stores the low 24 bits, high byte first: 500000 is 07A120h and becomes 07 A1 20.
SmfEvent SmfEvent::tempo(std::uint32_t tick, std::uint32_t us) {
    return meta(tick, smfmeta::kTempo,
                {std::uint8_t(us >> 16), std::uint8_t(us >> 8), std::uint8_t(us)});
}

SmfEvent SmfEvent::text(std::uint32_t tick, std::uint8_t type, const std::string& s) {
    return meta(tick, type, std::vector<std::uint8_t>(s.begin(), s.end()));
}

// An escape goes out without its F7 status, which belongs to the file format and not to the
// message.
std::vector<std::uint8_t> SmfEvent::wireBytes() const {
    Bytes out;
    switch (kind) {
    case SmfEventKind::Channel:
    case SmfEventKind::SysEx:
        out.push_back(status);
        out.insert(out.end(), data.begin(), data.end());
        break;
    case SmfEventKind::SysExEscape: out = data; break;
    case SmfEventKind::Meta: break;
    }
    return out;
}

bool readSmf(const std::vector<std::uint8_t>& bytes, Smf& out, std::string& error) {
    Reader r(bytes, error);
    return r.file(out);
}

bool readSmfFile(const std::string& path, Smf& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!readSmf(b, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Builds each track in a separate body, because the chunk length in front of it is known only when
// the body is complete.
std::vector<std::uint8_t> writeSmf(const Smf& smf, bool runningStatus) {
    Bytes out = {'M', 'T', 'h', 'd'};
    put32(out, 6);
    put16(out, smf.format);
    put16(out, static_cast<std::uint16_t>(smf.tracks.size()));
    put16(out, smf.division);
    for (const SmfTrack& t : smf.tracks) {
        std::vector<SmfEvent> ev = t.events;
        // Sorting by tick keeps the deltas below from going negative; being stable, it leaves
        // events on the same tick in their given order.
        std::stable_sort(ev.begin(), ev.end(),
                         [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
        std::uint32_t endTick = 0;
        Bytes body;
        std::uint32_t last = 0;
        std::uint8_t running = 0;
        for (const SmfEvent& e : ev) {
            endTick = std::max(endTick, e.tick);
            // Skipped before last is updated, so its tick counts only towards endTick. With a last
            // event at 480 and End of Track at 960, the closing delta is 480; if events lie beyond
            // End of Track, the closing one moves to the latest tick.
            if (isEndOfTrack(e)) continue;  // one goes at the very end
            putVlq(body, e.tick - last);
            last = e.tick;
            switch (e.kind) {
            case SmfEventKind::Channel:
                // The status is left out when it repeats the previous channel event's. System
                // exclusive and meta events reset running to 0, so the channel event after them
                // carries its status in full.
                if (!runningStatus || e.status != running) body.push_back(e.status);
                running = e.status;
                body.insert(body.end(), e.data.begin(), e.data.end());
                break;
            case SmfEventKind::SysEx:
            case SmfEventKind::SysExEscape:
                body.push_back(e.kind == SmfEventKind::SysEx ? kSysExStart : kEscape);
                putVlq(body, static_cast<std::uint32_t>(e.data.size()));
                body.insert(body.end(), e.data.begin(), e.data.end());
                running = 0;
                break;
            case SmfEventKind::Meta:
                body.push_back(kMeta);
                body.push_back(e.metaType);
                putVlq(body, static_cast<std::uint32_t>(e.data.size()));
                body.insert(body.end(), e.data.begin(), e.data.end());
                running = 0;
                break;
            }
        }
        putVlq(body, endTick - last);
        body.insert(body.end(), {kMeta, smfmeta::kEndOfTrack, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

bool writeSmfFile(const std::string& path, const Smf& smf, std::string& error, bool runningStatus) {
    const Bytes b = writeSmf(smf, runningStatus);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        error = "cannot create " + path;
        return false;
    }
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // Closing flushes the buffered bytes, so the test below also catches an error that appears
    // only then.
    f.close();
    if (!f) {
        error = "writing " + path + " failed";
        return false;
    }
    return true;
}

namespace {

struct TempoPoint {
    std::uint32_t tick;
    std::uint32_t us;
};

// Tempo changes of every track, in tick order (equal ticks: track order).
bool tempoMap(const Smf& smf, std::vector<TempoPoint>& map, std::string& error) {
    for (std::size_t t = 0; t < smf.tracks.size(); ++t) {
        for (const SmfEvent& e : smf.tracks[t].events) {
            if (e.kind != SmfEventKind::Meta || e.metaType != smfmeta::kTempo) continue;
            // The three data bytes are read by index just below, so any other length ends the
            // whole conversion with an error.
            if (e.data.size() != 3) {
                error = "track " + std::to_string(t) + ": tempo event at tick " +
                        std::to_string(e.tick) + " has " + std::to_string(e.data.size()) +
                        " bytes, not 3";
                return false;
            }
            map.push_back({e.tick, std::uint32_t(e.data[0]) << 16 | std::uint32_t(e.data[1]) << 8 |
                                       e.data[2]});
        }
    }
    std::stable_sort(map.begin(), map.end(),
                     [](const TempoPoint& a, const TempoPoint& b) { return a.tick < b.tick; });
    return true;
}

// Ticks to microseconds, exactly: the sum of tick * tempo is kept in units of
// 1/division microsecond, so a long song does not drift at tempo changes.
class Clock {
public:
    // Keeps references only: the file and the map must outlive the clock, and the map must already
    // be in tick order.
    Clock(const Smf& smf, const std::vector<TempoPoint>& map) : smf_(smf), map_(map) {}
    std::uint64_t micros(std::uint32_t tick) {
        // Frame-based time ignores the tempo map. With division E728h there are 25 * 40 = 1000
        // ticks a second, so each tick is 1000 microseconds.
        if (smf_.division & 0x8000) {
            const int fps = -static_cast<std::int8_t>(smf_.division >> 8);
            const unsigned perFrame = smf_.division & 0xFF;
            // 29 stands for 29.97 frames a second (30000/1001).
            const unsigned __int128 num =
                static_cast<unsigned __int128>(tick) * 1000000u * (fps == 29 ? 1001u : 1u);
            const unsigned __int128 den =
                static_cast<unsigned __int128>(perFrame) * (fps == 29 ? 30000u : unsigned(fps));
            return static_cast<std::uint64_t>(num / den);
        }
        if (tick < lastTick_) {  // not expected from the merge, but stay correct
            lastTick_ = 0;
            acc_ = 0;
            tempo_ = kDefaultTempo;
            next_ = 0;
        }
        // Closes each tempo span up to tick and starts the next. With division 480, the default
        // tempo and a change to 250000 at tick 480, tick 960 gives 480 * 500000 + 480 * 250000 =
        // 360000000, and divided by 480 that is 750000 microseconds. Of several changes on one
        // tick the last wins, as the earlier ones span zero ticks.
        while (next_ < map_.size() && map_[next_].tick <= tick) {
            acc_ += static_cast<unsigned __int128>(map_[next_].tick - lastTick_) * tempo_;
            lastTick_ = map_[next_].tick;
            tempo_ = map_[next_].us;
            ++next_;
        }
        const unsigned __int128 total =
            acc_ + static_cast<unsigned __int128>(tick - lastTick_) * tempo_;
        return static_cast<std::uint64_t>(total / smf_.division);
    }

private:
    const Smf& smf_;
    const std::vector<TempoPoint>& map_;
    // These four fields move together: acc_ is the undivided sum up to lastTick_, tempo_ applies
    // from there on, and next_ is the first map entry not yet used.
    std::size_t next_ = 0;
    std::uint32_t lastTick_ = 0;
    std::uint32_t tempo_ = kDefaultTempo;
    unsigned __int128 acc_ = 0;
};

}  // namespace

bool smfTimeline(const Smf& smf, std::vector<TimedMidi>& out, std::string& error) {
    out.clear();
    if (smf.format == 2) {
        error = "a format 2 file holds independent sequences and cannot be played as one song";
        return false;
    }
    // Guards the division in Clock::micros(), since an Smf may be built by hand and never have
    // passed the reader's check.
    if (smf.division == 0) {
        error = "division is 0 ticks per quarter note";
        return false;
    }
    std::vector<TempoPoint> map;
    if (!tempoMap(smf, map, error)) return false;
    for (std::size_t t = 0; t < smf.tracks.size(); ++t) {
        const std::vector<SmfEvent>& ev = smf.tracks[t].events;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].kind == SmfEventKind::Meta) continue;
            // The sort below would hide such an event by moving it, so it is reported here while
            // the track's own order is still visible.
            if (i > 0 && ev[i].tick < ev[i - 1].tick) {
                error = "track " + std::to_string(t) + ": event " + std::to_string(i) +
                        " is earlier than the one before it";
                return false;
            }
            TimedMidi m;
            m.tick = ev[i].tick;
            m.track = static_cast<int>(t);
            m.kind = ev[i].kind;
            m.bytes = ev[i].wireBytes();
            out.push_back(std::move(m));
        }
    }
    // Events were added track by track in file order, and a stable sort keeps that order for equal
    // ticks.
    std::stable_sort(out.begin(), out.end(),
                     [](const TimedMidi& a, const TimedMidi& b) { return a.tick < b.tick; });
    Clock clock(smf, map);
    // Ascending ticks let the clock walk the tempo map once for the whole list, without starting
    // over.
    for (TimedMidi& m : out) m.micros = clock.micros(m.tick);
    return true;
}

// Returns 0 when the division is 0 or a tempo event is malformed, which a caller cannot tell from
// the time of tick 0. The tempo map is rebuilt on each call, so smfTimeline() suits long runs of
// events better.
std::uint64_t smfTickToMicros(const Smf& smf, std::uint32_t tick) {
    std::vector<TempoPoint> map;
    std::string ignored;
    if (smf.division == 0 || !tempoMap(smf, map, ignored)) return 0;
    Clock clock(smf, map);
    return clock.micros(tick);
}

}  // namespace sim

/*
 * Turns a MIDI byte stream into events one byte at a time, and builds or shortens messages for the
 * sending side. Bytes go into feed(), which collects a message in partial_ and passes it to the
 * sink through emit() when it is complete; flushPartial() reports one that was cut short. The
 * collected bytes, the running status and the open-exclusive flag carry over between calls, so
 * bytes must be fed in arrival order. A message still open at the end comes out only through
 * reset().
 */
#include "sim/midi_events.h"

#include <cstdio>

#include "sim/synth_protocol.h"

namespace sim {

namespace {

using namespace synth_protocol;

bool isStatus(std::uint8_t b) { return (b & 0x80) != 0; }
bool isRealTime(std::uint8_t b) { return b >= 0xF8; }

// Out-of-range values wrap instead of setting the status bit: 128 becomes 00 and -1 becomes 7F.
std::uint8_t data7(int v) { return static_cast<std::uint8_t>(v & 0x7F); }
std::uint8_t status(int base, int channel) {
    return static_cast<std::uint8_t>(base | (channel & 0x0F));
}

// The size test keeps m[3] in bounds; callers must check the size again before reading further.
bool hasMakerId(const Bytes& m) {
    return m.size() > 3 && m[1] == kMakerId1 && m[2] == kMakerId2 && m[3] == kMakerId3;
}

}  // namespace

int dataBytesFor(std::uint8_t s) {
    if (s < 0x80) return 0;
    if (s < 0xF0) {
        // Drops the channel: C5 becomes C0 and takes one data byte, 95 becomes 90 and takes two.
        const std::uint8_t kind = s & 0xF0;
        return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
    switch (s) {
    case 0xF1: return 1;  // MTC quarter frame
    case 0xF2: return 2;  // song position
    case 0xF3: return 1;  // song select
    default: return 0;    // F4 F5 (undefined), F6 tune request, F0, F7, real time
    }
}

SysExKind classifySysEx(const Bytes& m) {
    if (m.size() < 2 || m.front() != kSysExStart || m.back() != kSysExEnd) return SysExKind::None;
    // The device ID in m[2] is not compared, so any device matches. A request must be exactly six
    // bytes long; a reply may have any length from six up.
    if (m[1] == kUniversalNonRealTime && m.size() >= 6 && m[3] == kGeneralInformation) {
        if (m[4] == kIdentityRequest && m.size() == 6) return SysExKind::IdentityRequest;
        if (m[4] == kIdentityReply) return SysExKind::IdentityReply;
        return SysExKind::None;
    }
    if (hasMakerId(m)) {
        // The family byte m[4] may have any value. The command is one byte longer than the
        // acknowledgement because it carries a speed index.
        if (m.size() == 8 && m[5] == kLinkSpeedCommand) return SysExKind::LinkSpeedCommand;
        if (m.size() == 7 && m[5] == kLinkSpeedAck) return SysExKind::LinkSpeedAck;
    }
    return SysExKind::None;
}

std::uint32_t MidiEvent::packed() const {
    if (kind != MidiKind::Channel && kind != MidiKind::Common && kind != MidiKind::RealTime)
        return 0;
    std::uint32_t v = 0;
    // The first byte goes lowest: 90 3C 40 gives 00403C90.
    for (std::size_t i = 0; i < bytes.size() && i < 3; ++i) v |= std::uint32_t(bytes[i]) << (8 * i);
    return v;
}

std::string hexBytes(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string MidiEvent::describe() const {
    // Indexed by the value of MidiKind, so the entries must stay in the enum's order. Channel
    // messages get no prefix.
    static const char* const kinds[] = {"",       "common ", "realtime ",
                                        "sysex ", "stray ",  "incomplete "};
    char at[40];
    std::snprintf(at, sizeof at, " @%llu.%06llums",
                  static_cast<unsigned long long>(time / kMillisecond),
                  static_cast<unsigned long long>(time % kMillisecond));
    std::string s = kinds[static_cast<int>(kind)];
    // 24 bytes are still printed in full; 25 print as the first eight and the total.
    if (bytes.size() > 24) {
        s += hexBytes(Bytes(bytes.begin(), bytes.begin() + 8)) + " ... (" +
             std::to_string(bytes.size()) + " bytes)";
    } else {
        s += hexBytes(bytes);
    }
    if (runningStatus) s += " (running)";
    if (unterminated) s += " (unterminated)";
    return s + at;
}

// The event is not moved from here: the sink sees the caller's object by const reference, and the
// caller clears it afterwards. A sink that keeps the event must copy it, as parseMidi() does.
void MidiParser::emit(MidiEvent&& e) {
    if (e.kind == MidiKind::SysEx && !e.unterminated) e.sysex = classifySysEx(e.bytes);
    if (sink_) sink_(e);
}

// The event's time is that of the cut, not of its own last byte. With nothing collected no event
// is emitted, so calling this twice is harmless.
void MidiParser::flushPartial(Time at) {
    if (inSysEx_) {
        partial_.kind = MidiKind::SysEx;
        partial_.unterminated = true;
        partial_.time = at;
        inSysEx_ = false;
        emit(std::move(partial_));
    } else if (!partial_.bytes.empty()) {
        partial_.kind = MidiKind::Incomplete;
        partial_.time = at;
        emit(std::move(partial_));
    }
    partial_ = MidiEvent();
    needed_ = 0;
}

void MidiParser::reset(Time at) {
    flushPartial(at);
    running_ = 0;
}

void MidiParser::feed(std::uint8_t b, Time at) {
    if (isRealTime(b)) {
        // Real time goes through anything, and leaves it as it was.
        MidiEvent e;
        // Built apart from partial_: with 90 3C F8 40, the F8 is emitted first and the note on
        // still completes with the 40.
        e.start = e.time = at;
        e.kind = MidiKind::RealTime;
        e.bytes = {b};
        emit(std::move(e));
        return;
    }
    if (inSysEx_) {
        if (!isStatus(b)) {
            partial_.bytes.push_back(b);
            return;
        }
        if (b == kSysExEnd) {
            partial_.bytes.push_back(b);
            partial_.time = at;
            partial_.kind = MidiKind::SysEx;
            inSysEx_ = false;
            emit(std::move(partial_));
            partial_ = MidiEvent();
            return;
        }
        // Any other status ends the exclusive without its F7.
        flushPartial(at);
    }

    if (isStatus(b)) {
        // Finds nothing left if an exclusive was just flushed above. Otherwise it ends an
        // unfinished message: in 90 3C 80, the 90 3C is reported as Incomplete.
        flushPartial(at);
        partial_.start = at;
        if (b == kSysExStart) {
            running_ = 0;
            inSysEx_ = true;
            partial_.bytes = {b};
            return;
        }
        // Reached only with no exclusive open, since the branch above takes the F7 that ends one.
        if (b == kSysExEnd) {
            running_ = 0;
            MidiEvent e;
            e.start = e.time = at;
            e.kind = MidiKind::Stray;
            e.bytes = {b};
            emit(std::move(e));
            return;
        }
        const int n = dataBytesFor(b);
        const bool channel = b < 0xF0;
        // A common message cancels running status, so data bytes after it completes are stray
        // until the next channel status.
        running_ = channel ? b : 0;
        partial_.kind = channel ? MidiKind::Channel : MidiKind::Common;
        partial_.bytes = {b};
        // Counts the status byte too: 3 for 90, 2 for C0, 1 for F6.
        needed_ = 1 + n;
        if (n == 0) {
            partial_.time = at;
            emit(std::move(partial_));
            partial_ = MidiEvent();
            needed_ = 0;
        }
        return;
    }

    // A data byte.
    if (partial_.bytes.empty()) {
        if (running_ == 0) {
            MidiEvent e;
            e.start = e.time = at;
            e.kind = MidiKind::Stray;
            e.bytes = {b};
            emit(std::move(e));
            return;
        }
        partial_.start = at;
        partial_.kind = MidiKind::Channel;
        // Puts the implied status in front, then falls through so that b is stored as data. After
        // 90 3C 40, the bytes 3E 40 become the event 90 3E 40.
        partial_.bytes = {running_};
        partial_.runningStatus = true;
        needed_ = 1 + dataBytesFor(running_);
    }
    partial_.bytes.push_back(b);
    // running_ stays set after completion, which lets the next data byte start another message.
    if (static_cast<int>(partial_.bytes.size()) == needed_) {
        partial_.time = at;
        emit(std::move(partial_));
        partial_ = MidiEvent();
        needed_ = 0;
    }
}

std::vector<MidiEvent> parseMidi(const Bytes& stream) {
    std::vector<MidiEvent> out;
    MidiParser p([&](const MidiEvent& e) { out.push_back(e); });
    for (std::uint8_t b : stream) p.feed(b, 0);
    p.reset(0);
    return out;
}

// Expects one whole message per call, as only the first byte is examined. 90 3C 40 followed by 90
// 3E 40 gives 90 3C 40 3E 40.
void RunningStatusEncoder::append(Bytes& out, const Bytes& m) {
    if (m.empty()) return;
    const std::uint8_t s = m[0];
    if (s >= 0x80 && s < 0xF0) {
        if (s == running_) {
            out.insert(out.end(), m.begin() + 1, m.end());
            return;
        }
        running_ = s;
    } else if (s >= 0xF0 && s < 0xF8) {
        running_ = 0;
    }
    out.insert(out.end(), m.begin(), m.end());
}

namespace midi {

Bytes noteOn(int ch, int key, int vel) { return {status(0x90, ch), data7(key), data7(vel)}; }
Bytes noteOff(int ch, int key, int vel) { return {status(0x80, ch), data7(key), data7(vel)}; }
Bytes controlChange(int ch, int c, int v) { return {status(0xB0, ch), data7(c), data7(v)}; }
Bytes programChange(int ch, int p) { return {status(0xC0, ch), data7(p)}; }
Bytes channelPressure(int ch, int v) { return {status(0xD0, ch), data7(v)}; }
Bytes polyPressure(int ch, int key, int v) { return {status(0xA0, ch), data7(key), data7(v)}; }
// Low seven bits first: the centre, 2000, is sent as 00 40.
Bytes pitchBend(int ch, int v) { return {status(0xE0, ch), data7(v), data7(v >> 7)}; }

Bytes sysexDump(std::size_t length, std::uint8_t first) {
    Bytes m;
    m.reserve(length + 2);
    m.push_back(kSysExStart);
    // The count wraps within seven bits: starting at 7E, four bytes are 7E 7F 00 01.
    for (std::size_t i = 0; i < length; ++i) m.push_back(data7(first + static_cast<int>(i)));
    m.push_back(kSysExEnd);
    return m;
}

// The payload is copied unmasked, so a byte of 80 or above in it would interrupt the exclusive for
// a parser.
Bytes sysex(const Bytes& payload) {
    Bytes m;
    m.push_back(kSysExStart);
    m.insert(m.end(), payload.begin(), payload.end());
    m.push_back(kSysExEnd);
    return m;
}

Bytes identityRequest(std::uint8_t dev) {
    return {kSysExStart,         kUniversalNonRealTime, dev,
            kGeneralInformation, kIdentityRequest,      kSysExEnd};
}

// Reads four bytes from rev, so the array must hold at least that many.
Bytes identityReply(std::uint8_t dev, std::uint8_t famLo, std::uint8_t famHi, std::uint8_t memLo,
                    std::uint8_t memHi, const std::uint8_t rev[4]) {
    return {kSysExStart,
            kUniversalNonRealTime,
            dev,
            kGeneralInformation,
            kIdentityReply,
            kMakerId1,
            kMakerId2,
            kMakerId3,
            famLo,
            famHi,
            memLo,
            memHi,
            rev[0],
            rev[1],
            rev[2],
            rev[3],
            kSysExEnd};
}

// The index lands in byte 6, where MidiEvent::speedIndex() reads it.
Bytes linkSpeedCommand(std::uint8_t index, std::uint8_t family) {
    return {kSysExStart, kMakerId1,         kMakerId2, kMakerId3,
            family,      kLinkSpeedCommand, index,     kSysExEnd};
}

Bytes linkSpeedAck(std::uint8_t family) {
    return {kSysExStart, kMakerId1, kMakerId2, kMakerId3, family, kLinkSpeedAck, kSysExEnd};
}

}  // namespace midi

}  // namespace sim

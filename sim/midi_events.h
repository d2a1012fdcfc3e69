// MIDI byte streams as events: a parser for what a device receives on its
// MIDI input, builders for the messages tests and scripts send, and a
// running-status encoder.
//
// The parser is the receiving half of a MIDI device: running status,
// real-time bytes anywhere (also inside other messages and system
// exclusive), system-exclusive messages of any length, and the odd cases a
// real stream has (data bytes with no status, a message cut short by a new
// status, an end-of-exclusive with no start).  Nothing it is given is lost:
// every byte ends up in exactly one event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class MidiKind {
    Channel,     // 80..EF with its data bytes (status restored when implied)
    Common,      // F1..F6 with its data bytes
    RealTime,    // F8..FF, one byte
    SysEx,       // F0 ... F7 (or cut short: see `unterminated`)
    Stray,       // data bytes with no status to belong to, or an F7 alone
    Incomplete,  // a channel or common message cut short by another status
};

// What a system-exclusive message is, as far as the synthesizer link goes.
enum class SysExKind {
    None,              // not a system-exclusive message, or none of the below
    IdentityRequest,   // F0 7E dd 06 01 F7
    IdentityReply,     // F0 7E dd 06 02 ...
    LinkSpeedCommand,  // F0 <maker id> ff 16 ii F7
    LinkSpeedAck,      // F0 <maker id> ff 17 F7
};

struct MidiEvent {
    Time start = 0;  // arrival of its first byte
    Time time = 0;   // arrival of its last byte: when it was complete
    MidiKind kind = MidiKind::Stray;
    // The whole message.  A channel message sent with running status has its
    // status put back, so that it compares equal to the message as sent.
    Bytes bytes;
    bool runningStatus = false;  // the status byte was implied
    bool unterminated = false;   // SysEx ended by a status other than F7
    SysExKind sysex = SysExKind::None;

    // Channel, common and real-time messages packed the way
    // midiOutShortMsg takes them (status in the low byte); 0 for the rest.
    std::uint32_t packed() const;
    // For a link-speed command: the requested index (byte 6).
    std::uint8_t speedIndex() const { return bytes.size() > 6 ? bytes[6] : 0; }
    std::string describe() const;  // "90 3C 40 @1.234ms" for failure messages
};

// Classifies a complete system-exclusive message (F0 ... F7).
SysExKind classifySysEx(const Bytes& msg);

// Data bytes that follow a status byte (0 for real-time and F0/F7).
int dataBytesFor(std::uint8_t status);

class MidiParser {
public:
    using Sink = std::function<void(const MidiEvent&)>;
    explicit MidiParser(Sink sink = nullptr) : sink_(std::move(sink)) {}
    void setSink(Sink sink) { sink_ = std::move(sink); }

    // One received byte, arriving at `at`.
    void feed(std::uint8_t value, Time at);
    // Forgets the message in progress and the running status, as a device
    // that has been switched off does; a partial message is reported as
    // Incomplete (or SysEx unterminated) so that nothing vanishes.
    void reset(Time at);

    std::uint8_t runningStatus() const { return running_; }
    bool inSysEx() const { return inSysEx_; }

private:
    void emit(MidiEvent&& e);
    void flushPartial(Time at);

    Sink sink_;
    std::uint8_t running_ = 0;  // 0: none
    bool inSysEx_ = false;
    MidiEvent partial_;  // message being collected (bytes empty: none)
    int needed_ = 0;     // bytes the partial message needs in all
};

// Parses a whole stream whose bytes all arrived at time 0.
std::vector<MidiEvent> parseMidi(const Bytes& stream);

// Running status for a sender: leaves out a channel status equal to the
// previous one.  Real-time bytes leave it alone; system common and system
// exclusive cancel it, as receivers expect.
class RunningStatusEncoder {
public:
    // Appends one message to `out`.
    void append(Bytes& out, const Bytes& message);
    void reset() { running_ = 0; }

private:
    std::uint8_t running_ = 0;
};

// Builders for the messages tests and scripts send.
namespace midi {
Bytes noteOn(int channel, int key, int velocity);
Bytes noteOff(int channel, int key, int velocity = 0x40);
Bytes controlChange(int channel, int controller, int value);
Bytes programChange(int channel, int program);
Bytes channelPressure(int channel, int value);
Bytes polyPressure(int channel, int key, int value);
Bytes pitchBend(int channel, int value14);  // 0..3FFF, 2000 = centre
// F0, `length` data bytes counting 00, 01, ... 7F, 00, ..., then F7.
Bytes sysexDump(std::size_t length, std::uint8_t firstByte = 0);
// F0 + payload + F7.
Bytes sysex(const Bytes& payload);

// The synthesizer exchange (its bytes in sim/synth_protocol.h).
Bytes identityRequest(std::uint8_t deviceId = 0x7F);
Bytes identityReply(std::uint8_t deviceId, std::uint8_t familyLow, std::uint8_t familyHigh,
                    std::uint8_t memberLow, std::uint8_t memberHigh,
                    const std::uint8_t revision[4]);
Bytes linkSpeedCommand(std::uint8_t index, std::uint8_t family);
Bytes linkSpeedAck(std::uint8_t family);
}  // namespace midi

std::string hexBytes(const Bytes& b);  // "F0 7E 7F"

}  // namespace sim

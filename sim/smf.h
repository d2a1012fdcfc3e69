// Standard MIDI Files: reading, writing, and turning a file into the timed
// messages a player sends.
//
// Formats 0 and 1 are played; a format 2 file is read and written but not
// played.  Every event kind is kept: channel messages, system exclusive (F0)
// and escapes (F7), and meta events of any type.  Running status is read
// (also across meta and sysex events, which some writers rely on) and
// written.  The reader never guesses: a file it cannot read yields false and
// a message naming the track and byte offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class SmfEventKind {
    Channel,      // status 80..EF, `data` holds its 1 or 2 data bytes
    SysEx,        // F0 <len> <data>: `data` is what follows F0 (normally ending in F7)
    SysExEscape,  // F7 <len> <data>: `data` is sent as it stands
    Meta,         // FF <type> <len> <data>
};

namespace smfmeta {
constexpr std::uint8_t kSequenceNumber = 0x00;
constexpr std::uint8_t kText = 0x01;
constexpr std::uint8_t kCopyright = 0x02;
constexpr std::uint8_t kTrackName = 0x03;
constexpr std::uint8_t kInstrument = 0x04;
constexpr std::uint8_t kLyric = 0x05;
constexpr std::uint8_t kMarker = 0x06;
constexpr std::uint8_t kCuePoint = 0x07;
constexpr std::uint8_t kChannelPrefix = 0x20;
constexpr std::uint8_t kEndOfTrack = 0x2F;
constexpr std::uint8_t kTempo = 0x51;
constexpr std::uint8_t kSmpteOffset = 0x54;
constexpr std::uint8_t kTimeSignature = 0x58;
constexpr std::uint8_t kKeySignature = 0x59;
constexpr std::uint8_t kSequencerSpecific = 0x7F;
}  // namespace smfmeta

struct SmfEvent {
    std::uint32_t tick = 0;  // absolute, from the start of its track
    SmfEventKind kind = SmfEventKind::Channel;
    std::uint8_t status = 0;    // channel: the status byte; F0, F7 or FF otherwise
    std::uint8_t metaType = 0;  // Meta only
    std::vector<std::uint8_t> data;

    static SmfEvent channel(std::uint32_t tick,
                            std::vector<std::uint8_t> message);  // status + data
    static SmfEvent sysex(std::uint32_t tick,
                          const std::vector<std::uint8_t>& message);  // F0 ... F7
    static SmfEvent escape(std::uint32_t tick, std::vector<std::uint8_t> bytes);
    static SmfEvent meta(std::uint32_t tick, std::uint8_t type, std::vector<std::uint8_t> data);
    static SmfEvent tempo(std::uint32_t tick, std::uint32_t microsPerQuarter);
    static SmfEvent text(std::uint32_t tick, std::uint8_t type, const std::string& s);

    // The bytes a player puts on the wire (empty for meta events).
    std::vector<std::uint8_t> wireBytes() const;
    bool operator==(const SmfEvent& o) const {
        return tick == o.tick && kind == o.kind && status == o.status && metaType == o.metaType &&
               data == o.data;
    }
    bool operator!=(const SmfEvent& o) const { return !(*this == o); }
};

struct SmfTrack {
    std::vector<SmfEvent> events;  // in tick order; ends with End of Track when read
};

struct Smf {
    std::uint16_t format = 1;
    // Bit 15 clear: ticks per quarter note.  Set: the high byte is minus the
    // SMPTE frame rate (24, 25, 29 for 29.97 drop-frame, 30) and the low byte
    // ticks per frame.
    std::uint16_t division = 480;
    std::vector<SmfTrack> tracks;
};

bool readSmf(const std::vector<std::uint8_t>& bytes, Smf& out, std::string& error);
bool readSmfFile(const std::string& path, Smf& out, std::string& error);

// Each track's events are written in tick order (a stable sort of a copy, so
// events out of order are not lost), each track ending with exactly one End
// of Track at or after its last event.
std::vector<std::uint8_t> writeSmf(const Smf& smf, bool runningStatus = true);
bool writeSmfFile(const std::string& path, const Smf& smf, std::string& error,
                  bool runningStatus = true);

// One message for the wire, at its time from the start of the song.
struct TimedMidi {
    std::uint64_t micros = 0;
    std::uint32_t tick = 0;
    int track = 0;
    SmfEventKind kind = SmfEventKind::Channel;
    std::vector<std::uint8_t> bytes;  // complete, status included
};

// The playable events of all tracks merged in time order (ties: lower track
// first, then file order), with times from the tempo map (500 000 us per
// quarter until the first tempo event) or the SMPTE division.
bool smfTimeline(const Smf& smf, std::vector<TimedMidi>& out, std::string& error);
// Microseconds of `tick` under the file's tempo map.
std::uint64_t smfTickToMicros(const Smf& smf, std::uint32_t tick);

}  // namespace sim

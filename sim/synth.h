// The synthesizer at the far end of the serial line.
//
// It is a LineEnd on side 1 of a SerialLine.  It runs at one of the 32 link
// rates; characters that reach it at another rate arrive garbled and are
// dropped (and counted), as the real device's UART would.  Everything it
// understands is parsed into MIDI events and kept with its arrival time.  It
// answers the Identity Request with its Identity Reply and the link-speed
// command with the acknowledgement and a change to the requested rate, and it
// sends MIDI to the PC on a script.  Fault modes for reliability runs: late
// answers, acknowledging only the repeat of a command, acknowledging without
// switching, echoing, and being switched off and on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/line.h"
#include "sim/midi_events.h"

namespace sim {

class Machine;

struct Smf;
struct TimedMidi;

// The bit rate of link-speed index 0..31: bit 4 picks 312 500 or 460 800
// baud, bits 0..3 read in reverse give r, and the rate is base / (16 - r),
// rounded to the nearest baud.  0 for an index above 31.
std::uint32_t linkRateBaud(unsigned index);

// Member codes of the three models.
constexpr std::uint8_t kMemberTolva1 = 0x03;
constexpr std::uint8_t kMemberTolva2 = 0x05;
constexpr std::uint8_t kMemberTolva3 = 0x04;

struct SynthConfig {
    // ---- what its Identity Reply says
    bool answersIdentity = true;   // false: no answer at all
    std::uint8_t deviceId = 0x7F;  // 7F or 00..0F
    std::uint8_t familyLow;        // synth_protocol::kFamily; another value models a foreign device
    std::uint8_t familyHigh = 0x00;
    std::uint8_t memberLow = kMemberTolva2;
    std::uint8_t memberHigh = 0x00;
    std::uint8_t revision[4] = {0x01, 0x00, 0x00, 0x00};

    // ---- rates
    std::uint8_t startRate = 18;    // where a run finds it (38.4k unless left elsewhere)
    std::uint8_t powerOnRate = 18;  // where it is after being switched on again
    std::uint32_t acceptedRates = 0xFFFFFFFFu;  // bit n: index n accepted in a command
    bool obeysSpeedCommands = true;

    // ---- timing
    // From the end of a request's last character to the start of the answer.
    Time replyDelay = 1 * kMillisecond;
    // From the end of the acknowledgement's last character to the rate switch.
    // The driver allows 30 ms.
    Time switchDelay = 1 * kMillisecond;
    // Switch as soon as the command is understood, so that the acknowledgement
    // itself goes out at the new rate (a fault: the PC cannot read it).
    bool switchesBeforeAck = false;

    // ---- reception
    // A garbled character (sent at another rate) is dropped.  false: it is
    // taken as the value the UART latched, as a careless device would.
    bool ignoresGarbled = true;

    // ---- fault modes
    // A link-speed command is acknowledged only when it repeats the one just
    // before it; the first of a pair goes unanswered (and is still obeyed
    // when `silentFirstSwitches`, i.e. only the acknowledgement is lost).
    bool acksOnlySecondSend = false;
    bool silentFirstSwitches = true;
    bool neverSwitches = false;  // acknowledges but stays at its rate
    bool echoes = false;         // sends back every character it understands

    SynthConfig();
    // A synthesizer of model 1..3 (member codes 03, 05, 04).
    static SynthConfig model(int n);
};

class Synth : public LineEnd {
public:
    Synth(Machine& m, SerialLine& line, const SynthConfig& config = SynthConfig());
    ~Synth() override;
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    const SynthConfig& config() const { return config_; }
    // Changes take effect for the next character or message.
    SynthConfig& config() { return config_; }

    // ---- state
    std::uint8_t rate() const { return rate_; }
    std::uint32_t baud() const { return linkRateBaud(rate_); }
    void setRate(std::uint8_t index);  // as if set on its panel, now
    bool poweredOn() const { return on_; }

    // ---- power (off = receives nothing, sends nothing)
    void powerOffAt(Time t);
    void powerOnAt(Time t);

    // ---- sending to the PC
    // Raw bytes, starting no earlier than `at`, back to back at line speed,
    // each at the rate the synthesizer runs at when the character starts.
    // Bytes go out in the order of their times; equal times keep the order
    // in which they were queued.
    void sendAt(Time at, const Bytes& bytes);
    // A list of messages at times relative to `start`; channel messages use
    // running status when `runningStatus` (sysex and common cancel it).
    struct Timed {
        Time at;
        Bytes bytes;
    };
    void sendScript(Time start, const std::vector<Timed>& script, bool runningStatus = false);
    // A Standard MIDI File, its first event at `start` (meta events are not
    // sent; tempo changes shape the times).  False with `error` set when the
    // file cannot be played.
    bool sendSmf(Time start, const Smf& smf, std::string& error, bool runningStatus = true);
    // When the last queued character will have left, at the present rate
    // (now when idle).
    Time sendIdleAt() const;
    std::size_t queuedBytes() const { return txQueue_.size(); }

    // ---- what it got
    const std::vector<MidiEvent>& events() const { return events_; }
    // The channel/common/real-time events packed as midiOutShortMsg takes them.
    std::vector<std::uint32_t> shortMessages(bool withRealTime = false) const;
    // Complete system-exclusive messages, link exchange included.
    std::vector<Bytes> sysexMessages() const;
    const Bytes& understoodBytes() const { return understood_; }
    void clearReceived();

    struct Counters {
        std::uint64_t understood = 0;  // characters taken in at its rate
        std::uint64_t garbled = 0;     // sent at another rate
        std::uint64_t errored = 0;     // framing error at its own rate (noise, break)
        std::uint64_t whileOff = 0;    // arrived while switched off
        std::uint64_t identityRequests = 0;
        std::uint64_t identityReplies = 0;  // sent
        std::uint64_t speedCommands = 0;
        std::uint64_t acks = 0;              // sent
        std::uint64_t rejectedCommands = 0;  // rate not accepted, foreign family, not obeyed
        std::uint64_t sent = 0;              // characters put on the line
    };
    const Counters& counters() const { return counters_; }

    struct RateChange {
        Time at;
        std::uint8_t from;
        std::uint8_t to;
    };
    const std::vector<RateChange>& rateChanges() const { return rateChanges_; }

    struct SentChar {
        Time start;
        std::uint8_t value;
        std::uint32_t baud;
    };
    const std::vector<SentChar>& sentChars() const { return sentChars_; }

    // Called for every event as it completes (after it is recorded).
    void onEvent(std::function<void(const MidiEvent&)> observer) {
        observer_ = std::move(observer);
    }

    void lineReceive(const LineChar& c) override;

private:
    struct TxItem {
        std::uint8_t value;
        std::function<void(Time end)> afterEnd;  // run when its stop bit ends
    };
    void handleEvent(const MidiEvent& e);
    void answerIdentity(const MidiEvent& e);
    void answerSpeedCommand(const MidiEvent& e);
    void switchRate(std::uint8_t to);
    void enqueue(Time at, std::uint8_t value, std::function<void(Time)> afterEnd = nullptr);
    Time walkTxQueue() const;
    void kick();
    void pump();
    void powerOff();
    void powerOn();
    // Schedules fn on the machine unless this synthesizer is gone by then.
    void at(Time t, std::function<void()> fn);

    Machine& m_;
    SerialLine& line_;
    SynthConfig config_;
    std::shared_ptr<Synth*> self_;

    std::uint8_t rate_;
    bool on_ = true;
    std::uint64_t epoch_ = 0;
    MidiParser parser_;
    int silencedIndex_ = -1;  // acksOnlySecondSend: the command left unanswered

    std::map<std::pair<Time, std::uint64_t>, TxItem> txQueue_;
    std::uint64_t txSeq_ = 0;
    Time txFreeAt_ = 0;
    // sendIdleAt's walk of the queue, kept while it holds (see there).
    mutable Time txEnd_ = 0;
    mutable std::uint32_t txEndBaud_ = 0;
    mutable bool txEndValid_ = false;
    Timer pumpTimer_;  // the next character of txQueue_ goes out

    std::vector<MidiEvent> events_;
    Bytes understood_;
    Counters counters_;
    std::vector<RateChange> rateChanges_;
    std::vector<SentChar> sentChars_;
    std::function<void(const MidiEvent&)> observer_;
};

}  // namespace sim

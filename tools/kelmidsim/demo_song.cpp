// The demo's song, made here rather than shipped: a short format-1 piece
// that uses every kind of event the driver carries, so that one play shows
// running status, its refresh, program changes, a controller sweep, a pitch
// bend, tempo changes and a system-exclusive message on the cable.
#include "tools/kelmidsim/demo_song.h"

#include "sim/midi_events.h"

namespace kelmidsim {

namespace {

constexpr std::uint16_t kTicksPerQuarter = 480;

void note(sim::SmfTrack& t, std::uint32_t at, std::uint32_t length, int channel, int key,
          int velocity) {
    t.events.push_back(sim::SmfEvent::channel(at, sim::midi::noteOn(channel, key, velocity)));
    // Note-off as note-on with velocity 0, as most files have it: it keeps
    // the run of 9n status bytes going.
    t.events.push_back(sim::SmfEvent::channel(at + length, sim::midi::noteOn(channel, key, 0)));
}

}  // namespace

sim::Smf demoSong() {
    sim::Smf smf;
    smf.format = 1;
    smf.division = kTicksPerQuarter;
    const std::uint32_t q = kTicksPerQuarter;

    // Track 0: the tempo map and the names.
    sim::SmfTrack conductor;
    conductor.events.push_back(sim::SmfEvent::text(0, sim::smfmeta::kTrackName, "Kelmid demo"));
    conductor.events.push_back(sim::SmfEvent::meta(0, sim::smfmeta::kTimeSignature, {4, 2, 24, 8}));
    conductor.events.push_back(sim::SmfEvent::tempo(0, 500000));      // 120 bpm
    conductor.events.push_back(sim::SmfEvent::tempo(4 * q, 400000));  // 150 bpm from bar 2
    conductor.events.push_back(sim::SmfEvent::tempo(8 * q, 600000));  // 100 bpm from bar 3
    conductor.events.push_back(sim::SmfEvent::text(8 * q, sim::smfmeta::kMarker, "slower"));
    smf.tracks.push_back(conductor);

    // Track 1: a melody on channel 1 with a pitch bend, after a sysex that
    // sets the synthesizer's master volume (universal real-time message).
    sim::SmfTrack melody;
    melody.events.push_back(sim::SmfEvent::text(0, sim::smfmeta::kTrackName, "Melody"));
    melody.events.push_back(
        sim::SmfEvent::sysex(0, {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x64, 0xF7}));
    melody.events.push_back(sim::SmfEvent::channel(0, sim::midi::programChange(0, 73)));  // flute
    const int tune[] = {72, 74, 76, 77, 79, 77, 76, 74, 72, 76, 79, 84};
    std::uint32_t t = 0;
    for (int k : tune) {
        note(melody, t, q - 40, 0, k, 96);
        t += q;
    }
    // A bend up and back on the last note.
    for (int i = 0; i <= 8; ++i)
        melody.events.push_back(sim::SmfEvent::channel(
            t - q + std::uint32_t(i) * 40,
            sim::midi::pitchBend(0, 0x2000 + i * 0x200 - (i == 8 ? 0x1000 : 0))));
    melody.events.push_back(sim::SmfEvent::channel(t, sim::midi::pitchBend(0, 0x2000)));
    smf.tracks.push_back(melody);

    // Track 2: chords on channel 2 with a volume sweep: long runs of Bn
    // and 9n messages, enough to see the status byte sent again on the
    // 64th message of a run.
    sim::SmfTrack chords;
    chords.events.push_back(sim::SmfEvent::text(0, sim::smfmeta::kTrackName, "Chords"));
    chords.events.push_back(sim::SmfEvent::channel(0, sim::midi::programChange(1, 48)));  // strings
    const int roots[] = {48, 53, 55, 48};
    for (int bar = 0; bar < 3; ++bar)
        for (int half = 0; half < 2; ++half) {
            int root = roots[(bar * 2 + half) % 4];
            std::uint32_t at = std::uint32_t(bar) * 4 * q + std::uint32_t(half) * 2 * q;
            for (int k : {root, root + 4, root + 7}) note(chords, at, 2 * q - 20, 1, k, 70);
        }
    for (int i = 0; i < 96;
         ++i)  // controller 7 from 40 up to 127 and down, over the first two bars
        chords.events.push_back(sim::SmfEvent::channel(
            std::uint32_t(i) * q / 12,
            sim::midi::controlChange(1, 7, i < 48 ? 40 + i * 87 / 47 : 127 - (i - 48) * 87 / 47)));
    smf.tracks.push_back(chords);

    // Track 3: drums on channel 10, a steady eighth-note pattern.
    sim::SmfTrack drums;
    drums.events.push_back(sim::SmfEvent::text(0, sim::smfmeta::kTrackName, "Drums"));
    for (std::uint32_t e = 0; e < 24; ++e) {
        std::uint32_t at = e * q / 2;
        note(drums, at, q / 4, 9, 42, 80);                   // closed hi-hat
        if (e % 4 == 0) note(drums, at, q / 4, 9, 36, 110);  // bass drum
        if (e % 4 == 2) note(drums, at, q / 4, 9, 38, 100);  // snare
    }
    drums.events.push_back(
        sim::SmfEvent::channel(24 * q / 2, sim::midi::controlChange(9, 123, 0)));  // all notes off
    smf.tracks.push_back(drums);
    return smf;
}

}  // namespace kelmidsim

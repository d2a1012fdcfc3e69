// --wav: what the synthesizer understood, rendered by FluidSynth with the
// small General MIDI font scripts/deps.sh installs for the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "sim/smf.h"
#include "tests/tools/kelmidsim_runner.h"

namespace {

namespace fs = std::filesystem;
using kelmidtool::Json;

const char* const kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";  // timgm6mb-soundfont

struct Wav {
    int rate = 0, channels = 0, bits = 0;
    std::vector<std::int16_t> samples;  // interleaved
    double seconds() const {
        return channels ? double(samples.size() / std::size_t(channels)) / rate : 0;
    }
    // RMS of both channels over [from, to) seconds, full scale 1.
    double rms(double from, double to) const {
        std::size_t a = std::size_t(from * rate) * std::size_t(channels),
                    b = std::size_t(to * rate) * std::size_t(channels);
        b = std::min(b, samples.size());
        if (a >= b) return 0;
        double sum = 0;
        for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / double(b - a)) / 32768.0;
    }
    int peak() const {
        int p = 0;
        for (std::int16_t s : samples) p = std::max(p, std::abs(int(s)));
        return p;
    }
};

std::uint32_t le(const std::string& d, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(d[at + std::size_t(i)]);
    return v;
}

// A canonical PCM WAV (RIFF, fmt, data) as the tool writes it.
bool readWav(const std::string& path, Wav* w, std::string* why) {
    std::string d = kelmidtool::readFile(path);
    if (d.size() < 44 || d.compare(0, 4, "RIFF") || d.compare(8, 8, "WAVEfmt ") ||
        d.compare(36, 4, "data"))
        return *why = "not a PCM WAV file (" + std::to_string(d.size()) + " bytes)", false;
    if (le(d, 4, 4) != d.size() - 8) return *why = "RIFF size is not the file's", false;
    if (le(d, 20, 2) != 1) return *why = "not PCM", false;
    w->channels = int(le(d, 22, 2));
    w->rate = int(le(d, 24, 4));
    w->bits = int(le(d, 34, 2));
    std::size_t n = le(d, 40, 4);
    if (n != d.size() - 44) return *why = "data size is not the rest of the file", false;
    w->samples.resize(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) w->samples[i] = std::int16_t(le(d, 44 + 2 * i, 2));
    return true;
}

bool haveFont() {
    std::error_code ec;
    return fs::is_regular_file(kFont, ec);
}

// A piano note, a second and a half of nothing, a second note.
TEST(KelmidsimWav, SoundWhereNotesSoundAndSilenceBetween) {
    if (!haveFont())
        GTEST_SKIP() << kFont << " is missing (scripts/deps.sh installs timgm6mb-soundfont)";
    kelmidtool::TempDir tmp;
    sim::Smf smf;
    smf.format = 0;
    smf.division = 480;  // 120 beats a minute: 480 ticks a half second
    sim::SmfTrack t;
    t.events.push_back(sim::SmfEvent::channel(0, {0xC0, 0x00}));
    t.events.push_back(sim::SmfEvent::channel(480, {0x90, 0x3C, 0x64}));   // 0.5 s
    t.events.push_back(sim::SmfEvent::channel(960, {0x80, 0x3C, 0x40}));   // 1.0 s
    t.events.push_back(sim::SmfEvent::channel(2880, {0x90, 0x43, 0x64}));  // 3.0 s
    t.events.push_back(sim::SmfEvent::channel(3360, {0x80, 0x43, 0x40}));  // 3.5 s
    smf.tracks.push_back(t);
    std::string err;
    ASSERT_TRUE(sim::writeSmfFile(tmp.file("two.mid"), smf, err)) << err;

    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"play", tmp.file("two.mid"), "--set", "warn=0", "--wav",
                                  tmp.file("two.wav"), "--soundfont", kFont},
                                 &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(raw.err.empty()) << "nothing of FluidSynth's on stderr: " << raw.err;
    Wav w;
    ASSERT_TRUE(readWav(tmp.file("two.wav"), &w, &err)) << err;
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.bits, 16);
    EXPECT_NEAR(w.seconds(), 3.5 + 1.0, 0.01)
        << "the song and a second for the last note to die away";
    // Normalised: the loudest sample at -1 dBFS, whatever FluidSynth's gain.
    EXPECT_NEAR(w.peak(), 29195, 40);

    EXPECT_EQ(w.rms(0.0, 0.49), 0.0) << "nothing sounds before the first note";
    EXPECT_GT(w.rms(0.55, 0.95), 0.02) << "the first note";
    EXPECT_LT(w.rms(2.5, 2.99), 0.001) << "a second and a half after its release";
    EXPECT_GT(w.rms(3.05, 3.45), 0.02) << "the second note";
}

// A real song: the WAV lasts as long as the song by its tempo map, and
// where notes are held there is sound.
TEST(KelmidsimWav, ARealFileHasTheSongsLengthAndSoundWhereItsNotesAre) {
    if (!haveFont())
        GTEST_SKIP() << kFont << " is missing (scripts/deps.sh installs timgm6mb-soundfont)";
    fs::path dir = fs::path(kelmidtool::binaryPath()).parent_path() / "midi-data";
    if (const char* env = std::getenv("KELMID_MIDI_DATA")) dir = env;
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file() && e.path().extension() == ".mid") files.push_back(e.path());
    if (files.empty())
        GTEST_SKIP() << "no Standard MIDI Files in " << dir << " (run scripts/fetch-midi.sh)";
    std::sort(files.begin(), files.end());

    // The shortest playable one of the first few, so the test stays short.
    fs::path pick;
    std::vector<sim::TimedMidi> timeline;
    double best = 1e18;
    for (std::size_t i = 0; i < files.size() && i < 12; ++i) {
        sim::Smf smf;
        std::string err;
        std::vector<sim::TimedMidi> tl;
        if (!sim::readSmfFile(files[i].string(), smf, err) || smf.format > 1 ||
            !sim::smfTimeline(smf, tl, err) || tl.size() < 2)
            continue;
        double len = double(tl.back().micros - tl.front().micros);
        if (len > 5e6 && len < best) best = len, pick = files[i], timeline = tl;
    }
    if (pick.empty()) GTEST_SKIP() << "no playable file longer than 5 s among the first in " << dir;
    SCOPED_TRACE(pick.string());

    kelmidtool::TempDir tmp;
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"play", pick.string(), "--set", "warn=0", "--wav",
                                  tmp.file("song.wav"), "--soundfont", kFont},
                                 &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_TRUE(j["play"]["matches_file"].b);
    Wav w;
    std::string err;
    ASSERT_TRUE(readWav(tmp.file("song.wav"), &w, &err)) << err;
    EXPECT_NEAR(w.seconds(), j["play"]["song_ms"].n / 1000.0 + 1.0, 0.05);
    EXPECT_NEAR(w.peak(), 29195, 40);

    // Where the file holds a note (from 20 ms after its note-on to its
    // note-off), the WAV is not silent; before the first note-on it is.
    const double origin = double(timeline.front().micros) / 1e6;
    std::vector<std::pair<double, double>> held;
    std::map<int, double> on;  // channel * 128 + key
    double firstNote = -1;
    for (const sim::TimedMidi& e : timeline) {
        if (e.bytes.size() != 3) continue;
        int kind = e.bytes[0] & 0xF0, k = (e.bytes[0] & 0x0F) * 128 + e.bytes[1];
        double t = double(e.micros) / 1e6 - origin;
        if (kind == 0x90 && e.bytes[2] > 0) {
            if (firstNote < 0) firstNote = t;
            if (!on.count(k)) on[k] = t;
        } else if ((kind == 0x80 || kind == 0x90) && on.count(k)) {
            if (t - on[k] > 0.12) held.push_back({on[k] + 0.02, t});
            on.erase(k);
        }
    }
    ASSERT_FALSE(held.empty());
    int silentWhileHeld = 0;
    for (const auto& h : held)
        if (w.rms(h.first, std::min(h.second, h.first + 0.1)) == 0.0) ++silentWhileHeld;
    EXPECT_EQ(silentWhileHeld, 0) << "of " << held.size() << " held notes";
    if (firstNote > 0.05) {
        EXPECT_EQ(w.rms(0, firstNote - 0.01), 0.0) << "before the first note";
    }
}

TEST(KelmidsimWav, ABadSoundFontOrPathIsStatus2BeforeTheRun) {
    kelmidtool::TempDir tmp;
    std::ofstream(tmp.file("fake.sf2")) << "RIFF not really";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"connect", "--wav", tmp.file("a.wav"), "--soundfont", tmp.file("fake.sf2")},
             {"connect", "--wav", tmp.file("a.wav"), "--soundfont", tmp.file("missing.sf2")},
             {"connect", "--wav", tmp.file("a.wav"), "--soundfont", tmp.path()},
             {"connect", "--soundfont", kFont},
             {"connect", "--wav", tmp.file("no/dir/a.wav"), "--soundfont", kFont},
         }) {
        SCOPED_TRACE(args.back());
        kelmidtool::RunResult r = kelmidtool::run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << "refused before the run";
    }
}

}  // namespace

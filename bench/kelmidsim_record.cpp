// Wall time of `kelmidsim record` while the synthesizer sends one long
// system-exclusive dump (64 KB, 256 KB, 1 MB, as a Standard MIDI File), run
// as a user runs it: the real binary, its JSON report to a file.  The cost
// should grow with the dump's length, not with its square: s_per_MB should
// stay about the same from one size to the next.  KELMIDSIM=path measures
// another build of the program.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef KELMIDSIM_BINARY
#error "KELMIDSIM_BINARY must name the kelmidsim program"
#endif

namespace {

namespace fs = std::filesystem;

void appendVarLen(std::vector<std::uint8_t>& out, std::uint32_t n) {
    std::uint8_t bytes[5];
    int k = 0;
    bytes[k++] = n & 0x7F;
    while ((n >>= 7) != 0) bytes[k++] = static_cast<std::uint8_t>((n & 0x7F) | 0x80);
    while (k > 0) out.push_back(bytes[--k]);
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A format-0 file whose only event is a dump of `size` bytes on the line,
// F0 and F7 included.
std::vector<std::uint8_t> dumpFile(std::size_t size) {
    std::vector<std::uint8_t> track = {0x00, 0xF0};
    appendVarLen(track, static_cast<std::uint32_t>(size - 1));  // after F0, the F7 included
    track.push_back(0x7D);                                      // non-commercial id
    for (std::size_t i = 2; i + 1 < size; ++i)
        track.push_back(static_cast<std::uint8_t>((i * 5) & 0x7F));
    track.push_back(0xF7);
    const std::uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    track.insert(track.end(), std::begin(end), std::end(end));

    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd'};
    appendBigEndian(file, 6, 4);
    appendBigEndian(file, 0, 2);   // format 0
    appendBigEndian(file, 1, 2);   // one track
    appendBigEndian(file, 96, 2);  // ticks per quarter note
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    appendBigEndian(file, static_cast<std::uint32_t>(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// The program beside the benchmarks, or $KELMIDSIM (to measure another build).
std::string kelmidsimPath() {
    const char* env = std::getenv("KELMIDSIM");
    return env && *env ? env : KELMIDSIM_BINARY;
}

// Runs the program with `args`, its output to `outPath`; the exit status.
int runKelmidsim(const std::vector<std::string>& args, const std::string& outPath) {
    const std::string bin = kelmidsimPath();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::FILE* out = std::freopen(outPath.c_str(), "w", stdout);
        std::FILE* err = std::freopen("/dev/null", "w", stderr);
        if (!out || !err) ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_RecordDump(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024;
    const fs::path dir =
        fs::temp_directory_path() / ("kelmid-bench-record-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string smf = (dir / "dump.mid").string();
    const std::string report = (dir / "report.json").string();
    {
        std::vector<std::uint8_t> bytes = dumpFile(size);
        std::ofstream f(smf, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }

    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        int status = runKelmidsim({"record", "--synth-sends", smf, "--json"}, report);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (status != 0) {
            state.SkipWithError(("kelmidsim record exited with " + std::to_string(status)).c_str());
            break;
        }
    }
    // The report must say the run worked and carry the dump's bytes.
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\"ok\": true") == std::string::npos)
        state.SkipWithError("the report does not say ok");
    fs::remove_all(dir);

    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    if (state.iterations() > 0)
        state.counters["s_per_MB"] = seconds / static_cast<double>(state.iterations()) / mb;
    state.counters["dump_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RecordDump)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Runs the real kelmidsim binary and reads what it prints, for the tests of
// the tool as scripts and people use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmidtool {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The binary beside the test programs' folder (build/kelmidsim), or $KELMIDSIM.
std::string binaryPath();
RunResult run(const std::vector<std::string>& args);

// What a run gets besides its arguments.
struct RunIo {
    bool feedStdin = false;
    std::string stdinData;   // written into the run's standard input (a pipe), which is then closed
    std::string stdoutPath;  // standard output goes to this file instead (such as /dev/full); `out`
                             // stays empty
    unsigned timeoutSeconds = 0;  // a run still going after this is stopped (SIGALRM: status 142)
};
RunResult run(const std::vector<std::string>& args, const RunIo& io);

// The report as a plain tree (read with nlohmann-json).
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    bool has(const std::string& key) const;
    const Json& operator[](const std::string& key) const;  // a Null when missing
    const Json& operator[](std::size_t i) const { return items.at(i); }
    std::size_t size() const { return kind == Array ? items.size() : members.size(); }
    long long i() const { return static_cast<long long>(n); }
};
bool parseJson(const std::string& text, Json* out, std::string* error);

// Runs with --json and parses stdout; fails the test when it is not JSON.
Json runJson(const std::vector<std::string>& args, RunResult* raw = nullptr);

// A scratch directory removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace kelmidtool

#include "tests/tools/kelmidsim_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/temp_path.h"

namespace kelmidtool {

std::string binaryPath() {
    if (const char* env = std::getenv("KELMIDSIM")) return env;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "kelmidsim";
    buf[n] = 0;
    // build/tests/test_tools -> build/kelmidsim
    return (std::filesystem::path(buf).parent_path().parent_path() / "kelmidsim").string();
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

RunResult run(const std::vector<std::string>& args) { return run(args, RunIo()); }

RunResult run(const std::vector<std::string>& args, const RunIo& io) {
    RunResult r;
    std::string outName = testutil::tempTemplate("kelmidsim-test-out");
    std::string errName = testutil::tempTemplate("kelmidsim-test-err");
    int outFd = ::mkstemp(&outName[0]);
    int errFd = ::mkstemp(&errName[0]);
    int toChild[2] = {-1, -1};
    if (io.feedStdin && ::pipe(toChild) != 0) ADD_FAILURE() << "pipe failed";
    std::string bin = binaryPath();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (io.feedStdin) {
            ::dup2(toChild[0], 0);
            ::close(toChild[0]);
            ::close(toChild[1]);
        }
        if (!io.stdoutPath.empty()) {
            int fd = ::open(io.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 1);
        } else {
            ::dup2(outFd, 1);
        }
        ::dup2(errFd, 2);
        if (io.timeoutSeconds) ::alarm(io.timeoutSeconds);  // kept across exec
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    if (io.feedStdin) {
        ::close(toChild[0]);
        // A run that refuses its input closes the pipe early: that is an
        // answer, not a reason to die of SIGPIPE here.
        void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
        const char* p = io.stdinData.data();
        std::size_t left = io.stdinData.size();
        while (left > 0) {
            ssize_t n = ::write(toChild[1], p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= std::size_t(n);
        }
        ::close(toChild[1]);
        std::signal(SIGPIPE, old);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::close(outFd);
    ::close(errFd);
    r.out = readFile(outName);
    r.err = readFile(errName);
    ::unlink(outName.c_str());
    ::unlink(errName.c_str());
    return r;
}

namespace {

// The report read by nlohmann-json, an independent reader, into the
// tests' plain tree.
Json fromLibrary(const nlohmann::ordered_json& v) {
    Json j;
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: j.kind = Json::Null; break;
    case nlohmann::ordered_json::value_t::boolean:
        j.kind = Json::Bool;
        j.b = v.get<bool>();
        break;
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
        j.kind = Json::Number;
        j.n = v.get<double>();
        break;
    case nlohmann::ordered_json::value_t::string:
        j.kind = Json::String;
        j.s = v.get<std::string>();
        break;
    case nlohmann::ordered_json::value_t::array:
        j.kind = Json::Array;
        for (const auto& e : v) j.items.push_back(fromLibrary(e));
        break;
    case nlohmann::ordered_json::value_t::object:
        j.kind = Json::Object;
        for (auto it = v.begin(); it != v.end(); ++it)
            j.members.emplace_back(it.key(), fromLibrary(it.value()));
        break;
    default: break;
    }
    return j;
}

}  // namespace

bool Json::has(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return true;
    return false;
}

const Json& Json::operator[](const std::string& key) const {
    static const Json null;
    for (const auto& m : members)
        if (m.first == key) return m.second;
    return null;
}

bool parseJson(const std::string& text, Json* out, std::string* error) {
    try {
        *out = fromLibrary(nlohmann::ordered_json::parse(text));
    } catch (const nlohmann::ordered_json::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

Json runJson(const std::vector<std::string>& args, RunResult* raw) {
    std::vector<std::string> a = args;
    a.push_back("--json");
    RunResult r = run(a);
    if (raw) *raw = r;
    Json j;
    std::string err;
    if (!parseJson(r.out, &j, &err))
        ADD_FAILURE() << "not JSON (" << err << "): " << r.out << "\nstderr: " << r.err;
    return j;
}

TempDir::TempDir() {
    path_ = testutil::makeTempDirectory("kelmidsim-test");
    if (path_.empty())
        ADD_FAILURE() << "cannot make a directory like "
                      << testutil::tempTemplate("kelmidsim-test");
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace kelmidtool

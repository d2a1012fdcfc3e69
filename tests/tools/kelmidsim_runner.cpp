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
    char outName[] = "/tmp/kelmidsim-test-out-XXXXXX";
    char errName[] = "/tmp/kelmidsim-test-err-XXXXXX";
    int outFd = ::mkstemp(outName);
    int errFd = ::mkstemp(errName);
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
    ::unlink(outName);
    ::unlink(errName);
    return r;
}

namespace {

struct Parser {
    explicit Parser(const std::string& text) : t(text) {}
    const std::string& t;
    std::size_t p = 0;
    std::string error;
    void ws() {
        while (p < t.size() && std::isspace(static_cast<unsigned char>(t[p]))) ++p;
    }
    bool value(Json* j) {
        ws();
        if (p >= t.size()) return fail("unexpected end");
        char c = t[p];
        if (c == '{') {
            j->kind = Json::Object;
            ++p;
            ws();
            if (p < t.size() && t[p] == '}') return ++p, true;
            for (;;) {
                Json key;
                ws();
                if (!string(&key)) return false;
                ws();
                if (p >= t.size() || t[p] != ':') return fail("':' expected");
                ++p;
                Json v;
                if (!value(&v)) return false;
                j->members.emplace_back(key.s, v);
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == '}') return ++p, true;
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            j->kind = Json::Array;
            ++p;
            ws();
            if (p < t.size() && t[p] == ']') return ++p, true;
            for (;;) {
                Json v;
                if (!value(&v)) return false;
                j->items.push_back(v);
                ws();
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == ']') return ++p, true;
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') return string(j);
        if (t.compare(p, 4, "true") == 0) return j->kind = Json::Bool, j->b = true, p += 4, true;
        if (t.compare(p, 5, "false") == 0) return j->kind = Json::Bool, j->b = false, p += 5, true;
        if (t.compare(p, 4, "null") == 0) return j->kind = Json::Null, p += 4, true;
        char* end = nullptr;
        double d = std::strtod(t.c_str() + p, &end);
        if (end == t.c_str() + p) return fail("value expected");
        j->kind = Json::Number;
        j->n = d;
        p = static_cast<std::size_t>(end - t.c_str());
        return true;
    }
    bool string(Json* j) {
        if (p >= t.size() || t[p] != '"') return fail("string expected");
        ++p;
        j->kind = Json::String;
        while (p < t.size() && t[p] != '"') {
            char c = t[p++];
            if (c == '\\' && p < t.size()) {
                char e = t[p++];
                if (e == 'n') j->s += '\n';
                else if (e == 't') j->s += '\t';
                else if (e == 'r') j->s += '\r';
                else if (e == 'u' && p + 4 <= t.size()) {
                    j->s += static_cast<char>(std::strtol(t.substr(p, 4).c_str(), nullptr, 16));
                    p += 4;
                } else j->s += e;
            } else {
                j->s += c;
            }
        }
        if (p >= t.size()) return fail("unterminated string");
        ++p;
        return true;
    }
    bool fail(const std::string& m) {
        error = m + " at offset " + std::to_string(p);
        return false;
    }
};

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
    Parser p(text);
    if (!p.value(out)) {
        *error = p.error;
        return false;
    }
    p.ws();
    if (p.p != text.size()) {
        *error = "text after the value";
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
    if (!parseJson(r.out, &j, &err)) ADD_FAILURE() << "not JSON (" << err << "): " << r.out << "\nstderr: " << r.err;
    return j;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kelmidsim-test-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

}  // namespace kelmidtool

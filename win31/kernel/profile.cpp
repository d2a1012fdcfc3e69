// Profile files: parsing and minimal edits of INI text, and the atomic
// replacement of the file on disk.  The rules are in profile.h.
#include "win31/kernel/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/machine.h"
#include "win31/kernel/kernel.h"

namespace win31 {
namespace profile {

namespace {

// One line of the file: [begin, begin + length) is its text, followed by
// eolLength bytes of line end (0 on a last line without one).
struct Line {
    std::size_t begin;
    std::size_t length;
    std::size_t eolLength;
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string name;            // section or key name, trimmed
    std::string value;           // key value, trimmed, quotes not yet stripped
    std::size_t valueBegin = 0;  // key: offset in the line where the value starts
};

std::vector<Line> splitLines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back({pos, text.size() - pos, 0});
            break;
        }
        std::size_t end = nl;
        std::size_t eol = 1;
        if (end > pos && text[end - 1] == '\r') {
            --end;
            eol = 2;
        }
        lines.push_back({pos, end - pos, eol});
        pos = nl + 1;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

Parsed parseLine(const std::string& text, const Line& line) {
    Parsed p;
    std::string raw = text.substr(line.begin, line.length);
    std::size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    std::size_t first = 0;
    while (first < raw.size() && isBlank(raw[first])) ++first;
    if (first == raw.size()) return p;
    if (raw[first] == '[') {
        std::size_t close = raw.find(']', first + 1);
        std::size_t end = close == std::string::npos ? raw.size() : close;
        p.kind = Kind::Section;
        p.name = trim(raw.substr(first + 1, end - first - 1));
        return p;
    }
    if (raw[first] == ';') return p;
    std::size_t eq = raw.find('=');
    if (eq == std::string::npos) return p;
    p.kind = Kind::Key;
    p.name = trim(raw.substr(0, eq));
    std::size_t vb = eq + 1;
    while (vb < raw.size() && (raw[vb] == ' ' || raw[vb] == '\t')) ++vb;
    p.valueBegin = vb;
    p.value = trim(raw.substr(eq + 1));
    return p;
}

std::string stripQuotes(const std::string& v) {
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v[v.size() - 1] == v[0])
        return v.substr(1, v.size() - 2);
    return v;
}

// Index of the first section header line of that name, or -1.
long findSection(const std::string& text, const std::vector<Line>& lines,
                 const std::string& section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Parsed p = parseLine(text, lines[i]);
        if (p.kind == Kind::Section && sameName(p.name, section)) return static_cast<long>(i);
    }
    return -1;
}

// One past the last line of the section whose header is at `header`.
std::size_t sectionEnd(const std::string& text, const std::vector<Line>& lines,
                       std::size_t header) {
    std::size_t i = header + 1;
    while (i < lines.size() && parseLine(text, lines[i]).kind != Kind::Section) ++i;
    return i;
}

std::string eolOf(const std::vector<Line>& lines) {
    for (const Line& l : lines) {
        if (l.eolLength == 2) return "\r\n";
        if (l.eolLength == 1) return "\n";
    }
    return "\r\n";
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool acceptableSection(const std::string& section) {
    return !hasLineBreak(section) && section.find(']') == std::string::npos;
}

bool acceptableKey(const std::string& key) {
    if (hasLineBreak(key) || key.find('=') != std::string::npos) return false;
    std::string t = trim(key);
    return t.empty() || (t[0] != '[' && t[0] != ';');
}

// Removes whole lines [from, to) from the text.
void eraseLines(std::string* text, const std::vector<Line>& lines, std::size_t from,
                std::size_t to) {
    if (from >= to) return;
    std::size_t b = lines[from].begin;
    const Line& last = lines[to - 1];
    std::size_t e = last.begin + last.length + last.eolLength;
    text->erase(b, e - b);
}

}  // namespace

bool readValue(const std::string& text, const std::string& section, const std::string& key,
               std::string* value) {
    std::vector<Line> lines = splitLines(text);
    std::string sec = trim(section);
    std::string k = trim(key);
    long h = findSection(text, lines, sec);
    if (h < 0) return false;
    std::size_t end = sectionEnd(text, lines, static_cast<std::size_t>(h));
    for (std::size_t i = static_cast<std::size_t>(h) + 1; i < end; ++i) {
        Parsed p = parseLine(text, lines[i]);
        if (p.kind == Kind::Key && sameName(p.name, k)) {
            if (value) *value = stripQuotes(p.value);
            return true;
        }
    }
    return false;
}

std::vector<std::string> listKeys(const std::string& text, const std::string& section) {
    std::vector<std::string> keys;
    std::vector<Line> lines = splitLines(text);
    long h = findSection(text, lines, trim(section));
    if (h < 0) return keys;
    std::size_t end = sectionEnd(text, lines, static_cast<std::size_t>(h));
    for (std::size_t i = static_cast<std::size_t>(h) + 1; i < end; ++i) {
        Parsed p = parseLine(text, lines[i]);
        if (p.kind != Kind::Key) continue;
        bool seen = false;
        for (const std::string& k : keys) seen = seen || sameName(k, p.name);
        if (!seen) keys.push_back(p.name);
    }
    return keys;
}

std::vector<std::string> listSections(const std::string& text) {
    std::vector<std::string> names;
    std::vector<Line> lines = splitLines(text);
    for (const Line& l : lines) {
        Parsed p = parseLine(text, l);
        if (p.kind != Kind::Section) continue;
        bool seen = false;
        for (const std::string& n : names) seen = seen || sameName(n, p.name);
        if (!seen) names.push_back(p.name);
    }
    return names;
}

unsigned short parseInt(const std::string& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
        negative = value[i] == '-';
        ++i;
    }
    unsigned int n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        n = (n * 10u + static_cast<unsigned>(value[i] - '0')) & 0xFFFFu;
    if (negative) n = (0x10000u - n) & 0xFFFFu;
    return static_cast<unsigned short>(n);
}

bool setValue(std::string* text, const std::string& section, const std::string& key,
              const std::string& value) {
    if (!acceptableSection(section) || !acceptableKey(key) || hasLineBreak(value)) return false;
    std::string sec = trim(section);
    std::string k = trim(key);
    std::vector<Line> lines = splitLines(*text);
    std::string eol = eolOf(lines);
    long h = findSection(*text, lines, sec);
    if (h < 0) {
        std::string add;
        if (!text->empty()) {
            if (lines.back().eolLength == 0) add += eol;
            bool lastBlank = lines.back().eolLength != 0 &&
                             trim(text->substr(lines.back().begin, lines.back().length)).empty();
            if (!lastBlank) add += eol;
        }
        add += "[" + sec + "]" + eol + k + "=" + value + eol;
        *text += add;
        return true;
    }
    std::size_t hs = static_cast<std::size_t>(h);
    std::size_t end = sectionEnd(*text, lines, hs);
    for (std::size_t i = hs + 1; i < end; ++i) {
        Parsed p = parseLine(*text, lines[i]);
        if (p.kind == Kind::Key && sameName(p.name, k)) {
            std::size_t from = lines[i].begin + p.valueBegin;
            std::size_t to = lines[i].begin + lines[i].length;
            // A stray CR kept before the line end belongs to the line end.
            while (to > from && (*text)[to - 1] == '\r') --to;
            text->replace(from, to - from, value);
            return true;
        }
    }
    std::size_t after = hs;
    for (std::size_t i = hs + 1; i < end; ++i)
        if (!trim(text->substr(lines[i].begin, lines[i].length)).empty()) after = i;
    const Line& l = lines[after];
    std::size_t at = l.begin + l.length + l.eolLength;
    std::string add;
    if (l.eolLength == 0) add += eol;
    add += k + "=" + value + eol;
    text->insert(at, add);
    return true;
}

bool deleteKey(std::string* text, const std::string& section, const std::string& key) {
    std::vector<Line> lines = splitLines(*text);
    long h = findSection(*text, lines, trim(section));
    if (h < 0) return true;
    std::string k = trim(key);
    std::size_t end = sectionEnd(*text, lines, static_cast<std::size_t>(h));
    // From the back, so that the offsets of the lines still to look at hold.
    for (std::size_t i = end; i-- > static_cast<std::size_t>(h) + 1;) {
        Parsed p = parseLine(*text, lines[i]);
        if (p.kind == Kind::Key && sameName(p.name, k)) eraseLines(text, lines, i, i + 1);
    }
    return true;
}

bool deleteSection(std::string* text, const std::string& section) {
    std::string sec = trim(section);
    for (;;) {
        std::vector<Line> lines = splitLines(*text);
        long h = findSection(*text, lines, sec);
        if (h < 0) return true;
        std::size_t hs = static_cast<std::size_t>(h);
        eraseLines(text, lines, hs, sectionEnd(*text, lines, hs));
    }
}

// ------------------------------------------------------------------ files

namespace {

WriteHook& hook() {
    static WriteHook h;
    return h;
}

bool stepDone(WriteStep step) {
    WriteHook& h = hook();
    return !h || h(step);
}

bool acceptableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

const std::string& windir() {
    const std::string& dir = windowsDirectory();
    if (dir.empty()) throw sim::Fault{"profile: no Windows directory has been set"};
    return dir;
}

std::string upperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

std::string pathOf(const std::string& name) {
    if (!acceptableFileName(name)) return std::string();
    const std::string& dir = windir();
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string entry = e->d_name;
            if (!sameName(entry, name)) continue;
            if (!found.empty() && found != entry) {
                closedir(d);
                throw sim::Fault{"profile: \"" + found + "\" and \"" + entry + "\" in " + dir +
                                 " are the same file to Windows"};
            }
            found = entry;
        }
        closedir(d);
    }
    if (found.empty()) found = upperAscii(name);
    return dir + "/" + found;
}

FileState readFile(const std::string& name, std::string* text) {
    text->clear();
    std::string path = pathOf(name);
    if (path.empty()) return FileState::Unreadable;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    if (!S_ISREG(st.st_mode)) return FileState::Unreadable;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return FileState::Unreadable;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        text->clear();
        return FileState::Unreadable;
    }
    return FileState::Readable;
}

namespace {

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool replaceFile(const std::string& name, const std::string& text) {
    std::string path = pathOf(name);
    if (path.empty()) return false;
    const std::string& dir = windir();
    mode_t mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return false;
        mode = st.st_mode & 07777;
    }
    std::string base = path.substr(dir.size() + 1);
    std::string temp = dir + "/~" + base + ".new";

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    auto fail = [&](bool closeIt) {
        if (closeIt) ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    // A crash: everything stays as the step left it.
    auto crash = [&](bool closeIt) {
        if (closeIt) ::close(fd);
        return false;
    };
    if (!stepDone(WriteStep::TempCreated)) return crash(true);
    std::size_t half = text.size() / 2;
    if (!writeAll(fd, text.data(), half)) return fail(true);
    if (!stepDone(WriteStep::HalfWritten)) return crash(true);
    if (!writeAll(fd, text.data() + half, text.size() - half)) return fail(true);
    if (!stepDone(WriteStep::AllWritten)) return crash(true);
    if (::fsync(fd) != 0) return fail(true);
    if (!stepDone(WriteStep::TempSynced)) return crash(true);
    if (::close(fd) != 0) return fail(false);
    if (!stepDone(WriteStep::TempClosed)) return crash(false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(false);
    if (!stepDone(WriteStep::Renamed)) return false;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (!stepDone(WriteStep::DirectorySynced)) return false;
    return true;
}

const char* writeStepName(WriteStep step) {
    switch (step) {
    case WriteStep::TempCreated: return "temporary file created";
    case WriteStep::HalfWritten: return "half written";
    case WriteStep::AllWritten: return "all written";
    case WriteStep::TempSynced: return "temporary file synced";
    case WriteStep::TempClosed: return "temporary file closed";
    case WriteStep::Renamed: return "renamed over the profile file";
    case WriteStep::DirectorySynced: return "directory synced";
    }
    return "?";
}

void setWriteHook(WriteHook h) { hook() = std::move(h); }

}  // namespace profile
}  // namespace win31

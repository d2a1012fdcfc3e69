#include "tools/kelmidsim/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmidsim {

namespace {

std::string quoted(const std::string& path) {
    return path == "-" ? "standard input" : "'" + path + "'";
}

std::string tooBig(const std::string& path, unsigned long long size, std::size_t limit,
                   const char* what, bool atLeast) {
    std::string readable = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                   : std::to_string(limit >> 10) + " KiB";
    return quoted(path) + " holds " + (atLeast ? "more than " : "") + std::to_string(size) +
           " bytes; " + what + " may hold at most " + std::to_string(limit) + " (" + readable + ")";
}

// Refuses what is not a regular file, and a regular file over the limit.
bool checkKind(const struct stat& st, const std::string& path, std::size_t limit, const char* what,
               std::string* why) {
    if (S_ISDIR(st.st_mode)) return *why = quoted(path) + " is a directory, not a file", false;
    if (!S_ISREG(st.st_mode))
        return *why = quoted(path) +
                      " is not a regular file (a pipe, a socket or a device); to read standard "
                      "input, give -",
               false;
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return *why = tooBig(path, static_cast<unsigned long long>(st.st_size), limit, what, false),
               false;
    return true;
}

}  // namespace

std::string inputName(const std::string& path) { return path == "-" ? "standard input" : path; }

bool readInputFile(const std::string& path, std::size_t limit, const char* what, std::string* data,
                   std::string* why) {
    data->clear();
    int fd = 0;
    bool own = path != "-";
    if (own) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return *why = "cannot read " + quoted(path) + ": " + std::strerror(errno), false;
        if (!checkKind(st, path, limit, what, why)) return false;
        // Not blocking: a FIFO put in the file's place since the look above
        // must not hang the open.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return *why = "cannot read " + quoted(path) + ": " + std::strerror(errno), false;
        if (::fstat(fd, &st) != 0) {
            *why = "cannot read " + quoted(path) + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (!checkKind(st, path, limit, what, why)) {
            ::close(fd);
            return false;
        }
    }
    // Standard input may be a pipe of unknown length: read up to one byte
    // past the limit to know that it is over.
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + quoted(path) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        data->append(buf, static_cast<std::size_t>(n));
        if (data->size() > limit) {
            *why = tooBig(path, limit, limit, what, true);
            ok = false;
            break;
        }
    }
    if (own) ::close(fd);
    if (!ok) data->clear();
    return ok;
}

}  // namespace kelmidsim

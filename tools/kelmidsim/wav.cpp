#include "tools/kelmidsim/wav.h"
#include "tools/kelmidsim/temp_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace kelmidsim {

namespace {

// kelmidsim-wav beside this program.
std::string helperPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, std::size_t(n)) : std::string();
    std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
           "/kelmidsim-wav";
}

// A scratch file that removes itself.
struct Scratch {
    std::string path;
    Scratch() {
        std::string tmpl = tempTemplate("kelmidsim-wav");
        int fd = ::mkstemp(&tmpl[0]);
        if (fd >= 0) {
            ::close(fd);
            path = tmpl;
        }
    }
    ~Scratch() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string firstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Runs the helper with standard input from `in` ("" for /dev/null); its
// exit status, or -1 with `why` set when it could not run.
int runHelper(const std::vector<std::string>& args, const std::string& in, std::string* why) {
    std::string helper = helperPath();
    if (::access(helper.c_str(), X_OK) != 0) {
        *why = "--wav: " + helper + " is missing (it is built with kelmidsim)";
        return -1;
    }
    Scratch err;
    if (err.path.empty()) {
        *why = "--wav: cannot make a scratch file in /tmp";
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *why = "--wav: cannot run " + helper + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        *why = "--wav: " + helper + " stopped with signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    *why = firstLine(err.path);
    return WEXITSTATUS(status);
}

}  // namespace

std::string defaultSoundFont() {
    static const char* const candidates[] = {
        "/usr/share/sounds/sf2/FluidR3_GM.sf2",  // fluid-soundfont-gm
        "/usr/share/sounds/sf2/default-GM.sf2",  // whichever GM font the system chose
        "/usr/share/sounds/sf2/TimGM6mb.sf2",    // timgm6mb-soundfont
    };
    for (const char* c : candidates) {
        struct stat st;
        if (::stat(c, &st) == 0 && S_ISREG(st.st_mode)) return c;
    }
    return "";
}

bool checkSoundFont(const std::string& path, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return *why = "--soundfont " + path + ": " + std::strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *why = "--soundfont " + path + ": not a regular file", false;
    int rc = runHelper({"--check", path}, "", why);
    if (rc == 0) return true;
    if (rc > 0 && why->empty()) *why = "--soundfont " + path + ": not a sound font";
    return false;
}

bool writeWav(const std::vector<TimedMessage>& messages, const std::string& soundFont,
              const std::string& path, std::string* error) {
    Scratch list;
    if (list.path.empty()) return *error = "--wav: cannot make a scratch file in /tmp", false;
    {
        std::ofstream f(list.path, std::ios::trunc);
        for (const TimedMessage& m : messages) f << m.at << ' ' << sim::hexBytes(m.bytes) << '\n';
        f.close();
        if (!f) return *error = "--wav: cannot write a scratch file in /tmp", false;
    }
    int rc = runHelper({soundFont, path}, list.path, error);
    if (rc == 0) return true;
    if (rc > 0 && error->empty()) *error = "--wav: " + path + " could not be made";
    return false;
}

}  // namespace kelmidsim

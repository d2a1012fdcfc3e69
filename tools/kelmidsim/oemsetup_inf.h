// The OEMSETUP.INF of a driver disk as the Drivers applet's "Unlisted or
// Updated Driver" reads it: the [disks] section (disk number = path,
// "title") and the [Installable.Drivers] section (key = disk:file, "types",
// "description", VxDs, default parameters).  Comments start with ';'
// outside quotes; section and key names are compared without regard to
// case, as the applet does.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kelmidsim {

// A file the applet could not use: line is 1-based, 0 for the file as a
// whole.  what() holds the line number and the reason.
struct InfError : std::runtime_error {
    InfError(int line, const std::string& why);
    int line;
};

struct InfDisk {
    int number = 0;
    std::string path;   // "." for the disk's root
    std::string title;  // what the applet asks the user to insert
};

struct InfDriver {
    int line = 0;
    std::string key;
    int disk = 0;
    std::string file;
    std::vector<std::string> types;  // "MIDI", ...
    std::string description;         // the line the applet's list shows
    std::string vxds;
    std::string parameters;
};

struct OemSetupInf {
    std::vector<InfDisk> disks;
    std::vector<InfDriver> drivers;
    const InfDisk* disk(int number) const;
};

// Parses the text of an OEMSETUP.INF.  Throws InfError when a section the
// applet needs is missing or empty, an entry lacks a field, names a disk
// that [disks] does not list, or a quoted field is not closed.
OemSetupInf parseOemSetupInf(const std::string& text);

// The entry the user picks for `fileName` (compared without regard to
// case): the one driver on the disk with that file.  Throws InfError when
// the disk offers no such driver or offers it twice.
const InfDriver& driverForFile(const OemSetupInf& inf, const std::string& fileName);

}  // namespace kelmidsim

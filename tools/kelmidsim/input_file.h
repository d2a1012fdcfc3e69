// Files named on kelmidsim's command line (a Standard MIDI File to play or
// for the synthesizer to send, a script of setup answers), read whole and
// once, when the command line is read.  "-" is standard input.  Anything but
// a regular file (a directory, a FIFO, a device) is refused before it is
// read, so nothing blocks for ever and nothing is read twice; a file larger
// than its kind's limit is refused before it costs any memory.
#pragma once

#include <cstddef>
#include <string>

namespace kelmidsim {

// Every megabyte of notes costs a run about 250 MB (the cable's record of
// every character, the synthesizer's events, the timeline); real songs are
// a few hundred kilobytes at most.
constexpr std::size_t kMaxSmfBytes = 4u << 20;      // 4 MiB
constexpr std::size_t kMaxScriptBytes = 64u << 10;  // 64 KiB: a few dozen answers

// Reads `path` ("-": standard input) into `data`.  False with `why` set (one
// line naming the file, with the system's reason) when it cannot: `what`
// names the kind of file for the size message ("a Standard MIDI File").
bool readInputFile(const std::string& path, std::size_t limit, const char* what, std::string* data,
                   std::string* why);

// How a file is named in messages and the report: "standard input" for "-".
std::string inputName(const std::string& path);

}  // namespace kelmidsim

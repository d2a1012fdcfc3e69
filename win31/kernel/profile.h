// The profile-file engine behind GetPrivateProfileInt, GetPrivateProfileString
// and WritePrivateProfileString: INI text read the way Windows 3.1 reads it,
// and edited so that a write changes only the line (or lines) it must.
//
// Reading rules:
// - A file is a sequence of lines ending in LF or CR LF; the last line may
//   lack its line end.  A NUL byte ends the text of its line for reading
//   (what the C string code of KERNEL sees); the bytes after it are kept.
// - Spaces and tabs around section names, key names and values are trimmed
//   (a stray CR before a line's end counts as trailing space).
// - A line whose first non-blank character is '[' starts a section; its name
//   runs to the first ']' (or the end of the line).  Lines before the first
//   section, lines starting with ';' and lines without '=' are not keys.
// - Section and key names are compared without regard to case (ASCII).
//   Only the first section of a name counts, and in it the first key.
// - A value enclosed in matching double or single quotes loses the quotes.
// - Integers: an optional '+' or '-', then decimal digits up to the first
//   other character ("12abc" reads 12, "abc" and the empty value read 0);
//   the result is kept to 16 bits, so "-1" reads 0xFFFF.  A key that is
//   absent gives the caller's default.
//
// Writing rules (edits of the text; every other byte stays as it was):
// - An existing key keeps its line, its spelling, the blanks around '=' and
//   its line end; only the old value is replaced.
// - A new key is put after the last non-blank line of its section; a new
//   section is appended at the end of the file after a blank line.  New lines
//   use the file's line end (CR LF for a new or line-less file).
// - A NULL value deletes the key's line; a NULL key deletes every section of
//   that name with all its lines.  Deleting what is absent changes nothing
//   and succeeds.
// - A section, key or value holding a CR or LF, a key holding '=' or starting
//   with '[' or ';', or a section name holding ']' would write a line that
//   reads back as something else: such a write is refused (result 0) and the
//   file is not touched.
//
// Files: a profile file name is looked up in the simulated Windows directory
// without regard to case; a missing file is created (in capitals, as DOS
// stores names).  A name with a path or drive in it is not supported: reads
// give the default and writes fail.  A write replaces the file atomically:
// the new text goes to a temporary file in the same directory, is synced,
// and is renamed over the old one, then the directory is synced.  A file
// that cannot be read, or that carries the read-only attribute (no owner
// write permission), is never replaced.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace win31 {
namespace profile {

// ---------------------------------------------------------------- text
// The value of key in section (quotes stripped); false when absent.
bool readValue(const std::string& text, const std::string& section, const std::string& key,
               std::string* value);
// Key names of the first section of that name, in file order (duplicates
// once); empty when the section is absent.
std::vector<std::string> listKeys(const std::string& text, const std::string& section);
// Section names in file order (duplicates once).
std::vector<std::string> listSections(const std::string& text);
// The 16-bit value of integer text by the rule above.
unsigned short parseInt(const std::string& value);

// Edits: true when the request is acceptable (the text may or may not have
// changed); false when it is refused and the text is untouched.
bool setValue(std::string* text, const std::string& section, const std::string& key,
              const std::string& value);
bool deleteKey(std::string* text, const std::string& section, const std::string& key);
bool deleteSection(std::string* text, const std::string& section);

// ---------------------------------------------------------------- files
// The host path of profile file `name` in the Windows directory: the
// existing entry that matches without regard to case, else the path at
// which it would be created.  Empty when the name is not acceptable.
std::string pathOf(const std::string& name);

enum class FileState { Missing, Readable, Unreadable };
// Reads the profile file; text is empty unless Readable.
FileState readFile(const std::string& name, std::string* text);
// Replaces the file with `text` atomically.  False when it could not.
bool replaceFile(const std::string& name, const std::string& text);

// The steps of replaceFile, in order.  The hook is called after each step
// has been done; when it answers false the write stops right there, as if
// the machine had lost power: nothing is cleaned up and the call fails.
enum class WriteStep {
    TempCreated,     // the temporary file exists, empty
    HalfWritten,     // the first half of the new text is in it
    AllWritten,      // all of the new text is in it
    TempSynced,      // fsync of the temporary file returned
    TempClosed,      // it is closed
    Renamed,         // it has replaced the profile file
    DirectorySynced  // the directory entry is on disk
};
constexpr int kWriteStepCount = 7;
const char* writeStepName(WriteStep step);
using WriteHook = std::function<bool(WriteStep)>;
void setWriteHook(WriteHook hook);  // nullptr: no hook

}  // namespace profile
}  // namespace win31

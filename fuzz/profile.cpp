// SYSTEM.INI as anyone may have left it: the profile engine reads arbitrary
// text, edits the driver's section of it, and the driver reads its settings
// from it; ParseHexSetting takes whatever text a value holds.
//
// Checked on every input:
// - ParseHexSetting agrees with the rule it is documented by (every
//   character up to NUL or 'h'/'H' is a digit, 16 bits kept).
// - Every section and key the engine lists reads back.
// - A write to [kelmid.drv] (a value set, a key deleted, the section
//   deleted) leaves every other section with exactly the keys and values it
//   had and in the same order; the written value reads back; a refused
//   write leaves the text byte for byte.
// - The same write through WritePrivateProfileString on the file gives the
//   same text as the edit in memory, and ReadSettings on the file gives the
//   values the engine's own reads predict.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "fuzz/stack.h"
#include "platform/windows.h"
#include "win31/kernel/kernel.h"
#include "win31/kernel/profile.h"

namespace {

using fuzzstack::fail;
namespace profile = win31::profile;

WORD hexModel(const std::string& text) {
    unsigned value = 0;
    for (char c : text) {
        if (c == '\0' || c == 'h' || c == 'H') break;
        int ch = (signed char)c;
        int digit = (ch >= '0' && ch <= '9')   ? ch - 0x30
                    : (ch >= 'a' && ch <= 'f') ? ch - 0x57
                                               : ch - 0x37;
        value = (value * 16u + (unsigned)digit) & 0xFFFFu;
    }
    return (WORD)value;
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Every section but the driver's, with its keys and values in file order.
using Snapshot =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
Snapshot othersOf(const std::string& text) {
    Snapshot out;
    for (const std::string& s : profile::listSections(text)) {
        if (sameName(s, INI_SECTION)) continue;
        std::vector<std::pair<std::string, std::string>> keys;
        for (const std::string& k : profile::listKeys(text, s)) {
            std::string v;
            if (!profile::readValue(text, s, k, &v))
                fail("listed key [%s] %s does not read", s.c_str(), k.c_str());
            keys.emplace_back(k, v);
        }
        out.emplace_back(s, keys);
    }
    return out;
}

const char* const kKeys[] = {INI_KEY_COM,  INI_KEY_PORT, INI_KEY_INT,  INI_KEY_LIMIT,
                             INI_KEY_PERS, INI_KEY_WARN, INI_KEY_DEBUG};

void checkHex(const std::string& text) {
    std::string z = text.substr(0, text.find('\0'));
    WORD got = ParseHexSetting(z.c_str());
    if (got != hexModel(z))
        fail("ParseHexSetting(\"%s\") = %04X, rule gives %04X", z.c_str(), got, hexModel(z));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 3);
    const int keyChoice = in.ConsumeIntegralInRange<int>(0, 7);
    const bool onFile = in.ConsumeBool();
    std::string value = in.ConsumeRandomLengthString(24);
    std::string text = in.ConsumeRemainingBytesAsString();

    checkHex(value);
    checkHex(text.substr(0, 40));

    std::string key = keyChoice < 7 ? kKeys[keyChoice] : value.substr(0, 6);
    const Snapshot before = othersOf(text);
    for (const std::string& s : profile::listSections(text))
        for (const std::string& k : profile::listKeys(text, s)) {
            std::string v;
            if (!profile::readValue(text, s, k, &v)) fail("listed key does not read back");
        }

    std::string edited = text;
    bool accepted = false;
    switch (op) {
    case 0:
    case 1: accepted = profile::setValue(&edited, INI_SECTION, key, value); break;
    case 2: accepted = profile::deleteKey(&edited, INI_SECTION, key); break;
    case 3: accepted = profile::deleteSection(&edited, INI_SECTION); break;
    }
    if (!accepted) {
        if (edited != text) fail("a refused write changed the text");
    } else {
        if (othersOf(edited) != before)
            fail("a write to [" INI_SECTION "] changed another section");
        std::string v;
        bool present = profile::readValue(edited, INI_SECTION, key, &v);
        // A NUL ends a line's text for reading, so a name or value holding
        // one (which no C caller can pass) need not read back.
        if (key.find('\0') != std::string::npos) {
        } else if (op <= 1) {
            // Values read trimmed and unquoted; compare only plain ones.
            bool plain = value.find('\0') == std::string::npos && !value.empty() &&
                         value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                         value.back() != '\t' && value.front() != '"' && value.front() != '\'';
            if (!present && value.find('\0') == std::string::npos)
                fail("the written key \"%s\" does not read back from \"%s\"", key.c_str(),
                     edited.c_str());
            if (present && plain && v != value)
                fail("wrote \"%s\", read \"%s\"", value.c_str(), v.c_str());
        } else if (present) {
            fail("a deleted key still reads");
        }
    }

    // The same through the Windows calls on a real file, and the driver's
    // reading of it.  Files cost a sync each, so only on some inputs.
    if (!onFile) return 0;
    try {
        static fuzzstack::Stack* machine = nullptr;  // for the BIOS table; kept, see stack.h
        if (!machine) {
            machine = new fuzzstack::Stack();
            machine->pc = std::make_unique<sim::Pc>();
        }
        win31::setWindowsDirectory(fuzzstack::windowsDir().string());
        const auto path = fuzzstack::windowsDir() / "SYSTEM.INI";
        fuzzstack::writeFile(path, text);
        BOOL ok = FALSE;
        if (op <= 1)
            ok = WritePrivateProfileString(INI_SECTION, key.c_str(), value.c_str(), INI_FILE);
        else if (op == 2)
            ok = WritePrivateProfileString(INI_SECTION, key.c_str(), nullptr, INI_FILE);
        else
            ok = WritePrivateProfileString(INI_SECTION, nullptr, nullptr, INI_FILE);
        std::string onDisk = fuzzstack::readFile(path);
        // Names the engine would not take from a C string (a NUL inside)
        // are cut short by the call: then only the refusal rule is checked.
        bool cString = key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
        if (cString && (bool)ok != accepted)
            fail("the file write answered %d, the edit %d", ok, accepted);
        if (!ok && onDisk != text) fail("a failed write changed SYSTEM.INI");
        if (cString && ok && onDisk != edited) fail("the file write and the edit in memory differ");

        WORD limit = 0, com = 0, irq = 0, base = 0, warn = 0, pers = 0;
        ReadSettings(limit, com, irq, base, warn, pers);
        std::string t;
        WORD comModel =
            profile::readValue(onDisk, INI_SECTION, INI_KEY_COM, &t) ? profile::parseInt(t) : 0;
        if (com != comModel) fail("ReadSettings com %u, the file says %u", com, comModel);
        if (gState.portConfigured != (comModel != 0)) fail("portConfigured does not follow com");
        WORD persModel = profile::readValue(onDisk, INI_SECTION, INI_KEY_PERS, &t)
                             ? profile::parseInt(t)
                             : 0xFFFF;
        if (pers != persModel) fail("ReadSettings pers %u, the file says %u", pers, persModel);
        std::string limitText = "13h";
        if (profile::readValue(onDisk, INI_SECTION, INI_KEY_LIMIT, &t)) limitText = t;
        limitText = limitText.substr(0, 14);
        limitText = limitText.substr(0, limitText.find('\0'));
        WORD limitModel = limitText.empty() ? 0xFFFF : hexModel(limitText);
        if (limit != limitModel)
            fail("ReadSettings limit %04X, the file's \"%s\" gives %04X", limit, limitText.c_str(),
                 limitModel);
    } catch (const sim::Fault& f) {
        fail("machine fault: %s", f.message.c_str());
    }
    return 0;
}

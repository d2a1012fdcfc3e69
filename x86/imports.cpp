#include "x86/imports.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include "platform/farmem.h"
#include "platform/windows.h"
#include "sim/pc.h"

namespace x86 {

// Served in imports_user.cpp: the calls that take procedures of the binary.
DWORD serveDialogBox(Cpu::Call& c);
DWORD serveSetTimer(Cpu::Call& c);
DWORD serveKillTimer(Cpu::Call& c);
DWORD serveMakeProcInstance(Cpu::Call& c);
DWORD serveFreeProcInstance(Cpu::Call& c);

namespace {

// The arguments of a pascal call, by position in the declaration: the first
// argument was pushed first, so it lies deepest.
class Args {
public:
    Args(Cpu::Call& call, std::initializer_list<unsigned> sizes) : call_(call) {
        std::vector<unsigned> s(sizes);
        offsets_.resize(s.size());
        unsigned off = 0;
        for (std::size_t i = s.size(); i-- > 0;) {
            offsets_[i] = off;
            off += s[i];
        }
    }
    WORD w(unsigned i) const { return call_.word(offsets_[i]); }
    SHORT i16(unsigned i) const { return static_cast<SHORT>(w(i)); }
    DWORD d(unsigned i) const { return call_.dword(offsets_[i]); }
    // A string argument, or null for a null pointer.
    LPCSTR s(unsigned i) {
        FARPTR p = d(i);
        if (!p) return nullptr;
        strings_.push_back(call_.cpu().memory().string(p));
        return strings_.back().c_str();
    }

private:
    Cpu::Call& call_;
    std::vector<unsigned> offsets_;
    std::vector<std::string> strings_;  // deque-like: reserve so pointers stay
public:
    void reserve() { strings_.reserve(8); }
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

sim::FarMemory& mem(Cpu::Call& c) { return c.cpu().memory(); }

void writeString(Cpu::Call& c, FARPTR dst, const std::string& s, const char* what) {
    mem(c).write(dst, s.c_str(), s.size() + 1, what);
}

// wsprintf: cdecl, the format's arguments after it; each item is formatted
// by the host's own wsprintf so that both builds format alike.
DWORD serveWsprintf(Cpu::Call& c) {
    FARPTR out = c.dword(0);
    FARPTR fmtPtr = c.dword(4);
    unsigned arg = 8;
    std::string fmt = fmtPtr ? mem(c).string(fmtPtr) : std::string();
    std::string result;
    const std::size_t kLimit = 1023;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            result.push_back(fmt[i]);
            continue;
        }
        std::size_t start = i++;
        while (i < fmt.size() && std::strchr("-#0", fmt[i])) ++i;
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
        }
        bool isLong = false;
        if (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h')) {
            isLong = fmt[i] == 'l';
            ++i;
        }
        if (i >= fmt.size()) break;
        std::string item = fmt.substr(start, i - start + 1);
        char piece[1100];
        char type = fmt[i];
        switch (type) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            DWORD v = isLong ? c.dword(arg) : c.word(arg);
            arg += isLong ? 4 : 2;
            ::wsprintf(piece, item.c_str(), static_cast<int>(v));
            break;
        }
        case 'c': {
            WORD v = c.word(arg);
            arg += 2;
            ::wsprintf(piece, item.c_str(), static_cast<int>(v));
            break;
        }
        case 's': {
            FARPTR p = c.dword(arg);
            arg += 4;
            std::string s = p ? mem(c).string(p) : std::string();
            ::wsprintf(piece, item.c_str(), p ? s.c_str() : static_cast<const char*>(nullptr));
            break;
        }
        default: ::wsprintf(piece, item.c_str()); break;
        }
        result += piece;
    }
    if (result.size() > kLimit) result.resize(kLimit);
    if (!out) return 0;
    writeString(c, out, result, "wsprintf output");
    return static_cast<DWORD>(result.size());
}

struct Known {
    const char* module;
    std::uint16_t ordinal;
    const char* name;
    WORD argBytes;  // popped by the callee (pascal); cdecl: the caller pops
    bool cdecl;
    DWORD (*fn)(Cpu::Call&);
};

#define ARGS(...)             \
    Args a(c, {__VA_ARGS__}); \
    a.reserve()

const Known kKnown[] = {
    // ------------------------------------------------------------ KERNEL
    {"KERNEL", 3, "GETVERSION", 0, false, [](Cpu::Call&) -> DWORD { return GetVersion(); }},
    {"KERNEL", 4, "LOCALINIT", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2);
         return static_cast<WORD>(LocalInit(a.w(0), a.w(1), a.w(2)));
     }},
    {"KERNEL", 15, "GLOBALALLOC", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 4);
         return GlobalAlloc(a.w(0), a.d(1));
     }},
    {"KERNEL", 17, "GLOBALFREE", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return GlobalFree(a.w(0));
     }},
    {"KERNEL", 18, "GLOBALLOCK", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return GlobalLock(a.w(0));
     }},
    {"KERNEL", 19, "GLOBALUNLOCK", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return static_cast<WORD>(GlobalUnlock(a.w(0)));
     }},
    {"KERNEL", 21, "GLOBALHANDLE", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return GlobalHandle(a.w(0));
     }},
    {"KERNEL", 127, "GETPRIVATEPROFILEINT", 14, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 4, 2, 4);
         LPCSTR section = a.s(0);
         LPCSTR key = a.s(1);
         LPCSTR file = a.s(3);
         return GetPrivateProfileInt(section, key, a.i16(2), file);
     }},
    {"KERNEL", 128, "GETPRIVATEPROFILESTRING", 22, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 4, 4, 4, 2, 4);
         LPCSTR section = a.s(0);
         LPCSTR key = a.s(1);
         LPCSTR def = a.s(2);
         FARPTR buffer = a.d(3);
         int size = a.i16(4);
         LPCSTR file = a.s(5);
         if (size <= 0 || !buffer) return 0;
         std::vector<char> host(static_cast<std::size_t>(size) + 2, '\0');
         int n = GetPrivateProfileString(section, key, def, host.data(), size, file);
         // The text and its terminator (two for a list of names), within
         // the caller's size.
         std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(size),
                                                   static_cast<std::size_t>(n) + (key ? 1 : 2));
         mem(c).write(buffer, host.data(), bytes, "GetPrivateProfileString buffer");
         return static_cast<WORD>(n);
     }},
    {"KERNEL", 129, "WRITEPRIVATEPROFILESTRING", 16, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 4, 4, 4);
         LPCSTR section = a.s(0);
         LPCSTR key = a.s(1);
         LPCSTR value = a.s(2);
         LPCSTR file = a.s(3);
         return static_cast<WORD>(WritePrivateProfileString(section, key, value, file));
     }},
    {"KERNEL", 88, "LSTRCPY", 8, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 4);
         FARPTR dst = a.d(0);
         FARPTR src = a.d(1);
         if (!dst || !src)
             mem(c).read(dst ? src : dst, nullptr, 1, "lstrcpy through a null pointer");
         writeString(c, dst, mem(c).string(src), "lstrcpy");
         return dst;
     }},
    {"KERNEL", 89, "LSTRCAT", 8, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 4);
         FARPTR dst = a.d(0);
         FARPTR src = a.d(1);
         if (!dst || !src)
             mem(c).read(dst ? src : dst, nullptr, 1, "lstrcat through a null pointer");
         std::string head = mem(c).string(dst);
         writeString(c, MAKEFARPTR(SELECTOROF(dst), OFFSETOF(dst) + head.size()),
                     mem(c).string(src), "lstrcat");
         return dst;
     }},
    {"KERNEL", 90, "LSTRLEN", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4);
         FARPTR p = a.d(0);
         return p ? static_cast<WORD>(mem(c).string(p).size()) : 0;
     }},
    // -------------------------------------------------------------- USER
    {"USER", 1, "MESSAGEBOX", 12, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 4, 4, 2);
         LPCSTR text = a.s(1);
         LPCSTR caption = a.s(2);
         return static_cast<WORD>(MessageBox(a.w(0), text, caption, a.w(3)));
     }},
    {"USER", 91, "GETDLGITEM", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         return GetDlgItem(a.w(0), a.i16(1));
     }},
    {"USER", 37, "SETWINDOWTEXT", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 4);
         SetWindowText(a.w(0), a.s(1));
         return 0;
     }},
    {"USER", 34, "ENABLEWINDOW", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         return static_cast<WORD>(EnableWindow(a.w(0), static_cast<BOOL>(a.w(1))));
     }},
    {"USER", 97, "CHECKDLGBUTTON", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2);
         CheckDlgButton(a.w(0), a.i16(1), a.w(2));
         return 0;
     }},
    {"USER", 42, "SHOWWINDOW", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         return static_cast<WORD>(ShowWindow(a.w(0), a.i16(1)));
     }},
    {"USER", 101, "SENDDLGITEMMESSAGE", 12, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2, 2, 4);
         UINT msg = a.w(2);
         if (msg == CB_ADDSTRING)
             return static_cast<DWORD>(SendDlgItemMessage(a.w(0), a.i16(1), msg, a.w(3), a.s(4)));
         if (msg == CB_GETLBTEXT) {
             // The item's text into the caller's buffer.
             FARPTR buffer = a.d(4);
             char text[1024] = {0};
             LRESULT n =
                 SendDlgItemMessage(a.w(0), a.i16(1), msg, a.w(3), reinterpret_cast<LPCSTR>(text));
             if (n >= 0 && buffer) writeString(c, buffer, text, "CB_GETLBTEXT buffer");
             return static_cast<DWORD>(n);
         }
         return static_cast<DWORD>(
             SendDlgItemMessage(a.w(0), a.i16(1), msg, a.w(3), static_cast<LPARAM>(a.d(4))));
     }},
    {"USER", 110, "POSTMESSAGE", 10, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2, 4);
         return static_cast<WORD>(PostMessage(a.w(0), a.w(1), a.w(2), static_cast<LPARAM>(a.d(3))));
     }},
    {"USER", 106, "GETKEYSTATE", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return static_cast<WORD>(GetKeyState(a.i16(0)));
     }},
    {"USER", 46, "GETPARENT", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return GetParent(a.w(0));
     }},
    {"USER", 32, "GETWINDOWRECT", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 4);
         RECT r = {0, 0, 0, 0};
         GetWindowRect(a.w(0), &r);
         std::uint8_t b[8];
         SHORT v[4] = {r.left, r.top, r.right, r.bottom};
         for (int i = 0; i < 4; ++i) {
             b[2 * i] = static_cast<std::uint8_t>(v[i]);
             b[2 * i + 1] = static_cast<std::uint8_t>(static_cast<WORD>(v[i]) >> 8);
         }
         mem(c).write(a.d(1), b, 8, "GetWindowRect RECT");
         return 0;
     }},
    {"USER", 286, "GETDESKTOPWINDOW", 0, false,
     [](Cpu::Call&) -> DWORD { return GetDesktopWindow(); }},
    {"USER", 56, "MOVEWINDOW", 12, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2, 2, 2, 2);
         return static_cast<WORD>(
             MoveWindow(a.w(0), a.i16(1), a.i16(2), a.i16(3), a.i16(4), static_cast<BOOL>(a.w(5))));
     }},
    {"USER", 66, "GETDC", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return GetDC(a.w(0));
     }},
    {"USER", 68, "RELEASEDC", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         return static_cast<WORD>(ReleaseDC(a.w(0), a.w(1)));
     }},
    {"USER", 175, "LOADBITMAP", 6, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 4);
         FARPTR name = a.d(1);
         if (name && SELECTOROF(name) == 0)
             c.cpu().machine().fault("LoadBitmap by integer id (#" +
                                     std::to_string(OFFSETOF(name)) + ") not modelled");
         return LoadBitmap(a.w(0), a.s(1));
     }},
    {"USER", 88, "ENDDIALOG", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         EndDialog(a.w(0), a.i16(1));
         return 0;
     }},
    {"USER", 420, "_WSPRINTF", 0, true, serveWsprintf},
    {"USER", 255, "DEFDRIVERPROC", 16, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 2, 2, 4, 4);
         return static_cast<DWORD>(DefDriverProc(
             a.d(0), a.w(1), a.w(2), static_cast<LPARAM>(a.d(3)), static_cast<LPARAM>(a.d(4))));
     }},
    // --------------------------------------------------------------- GDI
    {"GDI", 82, "GETOBJECT", 8, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 4);
         int size = a.i16(1);
         FARPTR buffer = a.d(2);
         BITMAP bm;
         std::memset(&bm, 0, sizeof bm);
         int n = GetObject(a.w(0), sizeof bm, &bm);
         // The target's 14-byte BITMAP, as much of it as the caller asked for.
         std::uint8_t b[14];
         auto put16 = [&](int at, WORD v) {
             b[at] = static_cast<std::uint8_t>(v);
             b[at + 1] = static_cast<std::uint8_t>(v >> 8);
         };
         put16(0, bm.bmType);
         put16(2, bm.bmWidth);
         put16(4, bm.bmHeight);
         put16(6, bm.bmWidthBytes);
         b[8] = bm.bmPlanes;
         b[9] = bm.bmBitsPixel;
         put16(10, OFFSETOF(bm.bmBits));
         put16(12, SELECTOROF(bm.bmBits));
         int bytes = std::min(std::min(size, 14), n > 0 ? 14 : 0);
         if (bytes > 0 && buffer) mem(c).write(buffer, b, bytes, "GetObject buffer");
         return static_cast<WORD>(n > 0 ? bytes : n);
     }},
    {"GDI", 52, "CREATECOMPATIBLEDC", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return CreateCompatibleDC(a.w(0));
     }},
    {"GDI", 45, "SELECTOBJECT", 4, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2);
         return SelectObject(a.w(0), a.w(1));
     }},
    {"GDI", 34, "BITBLT", 20, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2, 2, 2, 2, 2, 2, 2, 2, 4);
         return static_cast<WORD>(BitBlt(a.w(0), a.i16(1), a.i16(2), a.i16(3), a.i16(4), a.w(5),
                                         a.i16(6), a.i16(7), a.d(8)));
     }},
    {"GDI", 68, "DELETEDC", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return static_cast<WORD>(DeleteDC(a.w(0)));
     }},
    {"GDI", 69, "DELETEOBJECT", 2, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(2);
         return static_cast<WORD>(DeleteObject(a.w(0)));
     }},
    // ---------------------------------------------------------- MMSYSTEM
    {"MMSYSTEM", 31, "DRIVERCALLBACK", 22, false,
     [](Cpu::Call& c) -> DWORD {
         ARGS(4, 2, 2, 2, 4, 4, 4);
         return static_cast<WORD>(
             DriverCallback(a.d(0), a.w(1), a.w(2), a.w(3), a.d(4), a.d(5), a.d(6)));
     }},
    {"MMSYSTEM", 607, "TIMEGETTIME", 0, false, [](Cpu::Call&) -> DWORD { return timeGetTime(); }},
};

#undef ARGS

const Known kWithProcs[] = {
    {"USER", 87, "DIALOGBOX", 12, false, serveDialogBox},
    {"USER", 10, "SETTIMER", 10, false, serveSetTimer},
    {"USER", 12, "KILLTIMER", 4, false, serveKillTimer},
    {"KERNEL", 51, "MAKEPROCINSTANCE", 6, false, serveMakeProcInstance},
    {"KERNEL", 52, "FREEPROCINSTANCE", 4, false, serveFreeProcInstance},
};

const Known* findKnown(const std::string& module, std::uint16_t ordinal, const std::string& name) {
    std::string m = upper(module);
    std::string n = upper(name);
    for (const Known* table : {kKnown, kWithProcs}) {
        std::size_t count = table == kKnown ? sizeof kKnown / sizeof kKnown[0]
                                            : sizeof kWithProcs / sizeof kWithProcs[0];
        for (std::size_t i = 0; i < count; ++i) {
            const Known& k = table[i];
            if (m != k.module) continue;
            if (ordinal ? k.ordinal == ordinal : n == k.name || "_" + n == k.name) return &k;
        }
    }
    return nullptr;
}

struct Cache {
    std::map<std::string, DWORD> stubs;
};
const int kCacheKey = 0;

Cache& cacheOf(Cpu& cpu) {
    void* p = cpu.machine().attached(&kCacheKey);
    if (p) return *static_cast<Cache*>(p);
    auto c = std::make_shared<Cache>();
    Cache* raw = c.get();
    cpu.machine().attach(&kCacheKey, c);
    return *raw;
}

}  // namespace

DWORD importAddress(Cpu& cpu, const std::string& module, std::uint16_t ordinal,
                    const std::string& name) {
    std::string label = upper(module) + "." + (ordinal ? std::to_string(ordinal) : upper(name));
    Cache& cache = cacheOf(cpu);
    auto it = cache.stubs.find(label);
    if (it != cache.stubs.end()) return it->second;
    const Known* k = findKnown(module, ordinal, name);
    DWORD address;
    if (k) {
        DWORD (*fn)(Cpu::Call&) = k->fn;
        address = cpu.addImport(upper(module) + "." + k->name, k->cdecl ? 0 : k->argBytes,
                                [fn](Cpu::Call& c) { return fn(c); });
    } else {
        // Known only when called: a binary may import what it never calls.
        std::string what = label;
        address = cpu.addImport(label, 0, [what](Cpu::Call& c) -> DWORD {
            c.cpu().machine().fault("call of " + what +
                                    ", an import the loader does not know (called from " +
                                    c.cpu().describe(c.returnAddress()) + ")");
        });
    }
    cache.stubs.emplace(label, address);
    return address;
}

bool kernelConstant(Cpu& cpu, const std::string& module, std::uint16_t ordinal,
                    const std::string& name, WORD* value) {
    if (upper(module) != "KERNEL") return false;
    std::string n = upper(name);
    if (ordinal == 114 || n == "__AHINCR") {
        *value = 8;
    } else if (ordinal == 113 || n == "__AHSHIFT") {
        *value = 3;
    } else if (ordinal == 193 || n == "__0040H") {
        *value = cpu.biosDataSelector();
    } else if (ordinal == 178 || n == "__WINFLAGS") {
        // Enhanced mode where the virtual COM device is, else standard mode.
        *value =
            cpu.pc().config().vcdPresent ? kWinFlags : static_cast<WORD>(0x0001 | 0x0010 | 0x0008);
    } else {
        return false;
    }
    return true;
}

}  // namespace x86

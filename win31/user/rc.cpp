// Reader for the resource-compiler language, as much of it as the driver's
// script uses: #include / #define / #ifndef, DIALOG with STYLE, CAPTION and
// FONT and the control statements, BITMAP and VERSIONINFO.  Anything else
// is refused with the line it is on rather than skipped: a template the
// simulated PC silently got wrong would defeat its purpose.
#include "win31/user/rc.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "platform/types.h"

namespace win31 {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool sameNoCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// The symbols that windows.h and ver.h give a resource script.  The
// driver's own headers cover what the driver calls; the rest are values
// only resource scripts use.
struct Symbol {
    const char* name;
    std::uint32_t value;
};
const Symbol kSystemSymbols[] = {
    {"WS_OVERLAPPED", WS_OVERLAPPED},
    {"WS_POPUP", WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_BORDER", WS_BORDER},
    {"WS_DLGFRAME", WS_DLGFRAME},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_VSCROLL", WS_VSCROLL},
    {"WS_HSCROLL", WS_HSCROLL},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"WS_THICKFRAME", 0x00040000u},
    {"WS_MINIMIZEBOX", 0x00020000u},
    {"WS_MAXIMIZEBOX", 0x00010000u},
    {"WS_CLIPSIBLINGS", 0x04000000u},
    {"WS_CLIPCHILDREN", 0x02000000u},
    {"DS_ABSALIGN", 0x01},
    {"DS_SYSMODAL", 0x02},
    {"DS_LOCALEDIT", 0x20},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_NOIDLEMSG", 0x100},
    {"SS_LEFT", SS_LEFT},
    {"SS_CENTER", SS_CENTER},
    {"SS_RIGHT", SS_RIGHT},
    {"SS_ICON", 3},
    {"SS_SIMPLE", 0x0B},
    {"SS_LEFTNOWORDWRAP", SS_LEFTNOWORDWRAP},
    {"SS_NOPREFIX", 0x80},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"BS_CHECKBOX", 2},
    {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
    {"BS_RADIOBUTTON", 4},
    {"BS_3STATE", 5},
    {"BS_AUTO3STATE", 6},
    {"BS_GROUPBOX", BS_GROUPBOX},
    {"BS_AUTORADIOBUTTON", 9},
    {"BS_LEFTTEXT", 0x20},
    {"ES_LEFT", 0},
    {"ES_CENTER", 1},
    {"ES_RIGHT", 2},
    {"ES_MULTILINE", 4},
    {"ES_UPPERCASE", 8},
    {"ES_LOWERCASE", 0x10},
    {"ES_PASSWORD", 0x20},
    {"ES_AUTOVSCROLL", 0x40},
    {"ES_AUTOHSCROLL", 0x80},
    {"ES_NOHIDESEL", 0x100},
    {"ES_READONLY", ES_READONLY},
    {"CBS_SIMPLE", 1},
    {"CBS_DROPDOWN", 2},
    {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST},
    {"CBS_SORT", 0x100},
    {"CBS_AUTOHSCROLL", 0x40},
    {"LBS_NOTIFY", 1},
    {"LBS_SORT", 2},
    {"LBS_STANDARD", 0x00A00003u},
    {"SBS_HORZ", 0},
    {"SBS_VERT", SBS_VERT},
    {"IDOK", IDOK},
    {"IDCANCEL", IDCANCEL},
    {"IDABORT", IDABORT},
    {"IDRETRY", IDRETRY},
    {"IDIGNORE", IDIGNORE},
    {"IDYES", IDYES},
    {"IDNO", IDNO},
    // ver.h
    {"VS_VERSION_INFO", 1},
    {"VS_FFI_FILEFLAGSMASK", 0x3F},
    {"VS_FF_DEBUG", 1},
    {"VS_FF_PRERELEASE", 2},
    {"VS_FF_PATCHED", 4},
    {"VS_FF_PRIVATEBUILD", 8},
    {"VS_FF_INFOINFERRED", 0x10},
    {"VS_FF_SPECIALBUILD", 0x20},
    {"VOS_UNKNOWN", 0},
    {"VOS_DOS", 0x00010000u},
    {"VOS__WINDOWS16", 0x00000001u},
    {"VOS_DOS_WINDOWS16", 0x00010001u},
    {"VFT_UNKNOWN", 0},
    {"VFT_APP", 1},
    {"VFT_DLL", 2},
    {"VFT_DRV", 3},
    {"VFT_FONT", 4},
    {"VFT2_UNKNOWN", 0},
    {"VFT2_DRV_PRINTER", 1},
    {"VFT2_DRV_KEYBOARD", 2},
    {"VFT2_DRV_LANGUAGE", 3},
    {"VFT2_DRV_DISPLAY", 4},
    {"VFT2_DRV_MOUSE", 5},
    {"VFT2_DRV_NETWORK", 6},
    {"VFT2_DRV_SYSTEM", 7},
    {"VFT2_DRV_INSTALLABLE", 8},
    {"VFT2_DRV_SOUND", 9},
};

const char* const kSystemHeaders[] = {"windows.h", "ver.h"};

enum class Tok { End, Ident, Number, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier, string contents, punctuation
    std::int64_t number = 0;
    int line = 0;
    std::string file;
};

class Lexer {
public:
    Lexer(const RcFileLoader& loader, std::map<std::string, std::string>& defines)
        : loader_(loader), defines_(defines) {}

    // Preprocesses `text` into tokens.
    void run(const std::string& text, const std::string& file, int depth = 0) {
        if (depth > 8) throw RcError(file + ": #include nested too deeply");
        std::vector<bool> active;  // #if stack
        std::size_t pos = 0;
        int line = 1;
        bool atLineStart = true;
        auto live = [&] {
            for (bool a : active)
                if (!a) return false;
            return true;
        };
        while (pos < text.size()) {
            char c = text[pos];
            if (c == '\n') {
                ++line;
                ++pos;
                atLineStart = true;
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos;
                continue;
            }
            if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
                while (pos < text.size() && text[pos] != '\n') ++pos;
                continue;
            }
            if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
                std::size_t end = text.find("*/", pos + 2);
                if (end == std::string::npos) throw error(file, line, "unterminated comment");
                for (std::size_t i = pos; i < end; ++i)
                    if (text[i] == '\n') ++line;
                pos = end + 2;
                continue;
            }
            if (c == '#' && atLineStart) {
                std::size_t end = text.find('\n', pos);
                if (end == std::string::npos) end = text.size();
                std::string directive = text.substr(pos + 1, end - pos - 1);
                // Strip a trailing comment.
                std::size_t cm = directive.find("//");
                if (cm != std::string::npos) directive.resize(cm);
                cm = directive.find("/*");
                if (cm != std::string::npos) directive.resize(cm);
                pos = end;
                handleDirective(directive, file, line, depth, active, live());
                continue;
            }
            atLineStart = false;
            Token t;
            t.line = line;
            t.file = file;
            if (c == '"') {
                t.kind = Tok::String;
                ++pos;
                for (;;) {
                    if (pos >= text.size() || text[pos] == '\n')
                        throw error(file, line, "unterminated string");
                    char d = text[pos++];
                    if (d == '"') {
                        if (pos < text.size() && text[pos] == '"') {  // "" is a quote
                            t.text += '"';
                            ++pos;
                            continue;
                        }
                        break;
                    }
                    if (d == '\\' && pos < text.size()) {
                        char e = text[pos++];
                        switch (e) {
                        case 'n': t.text += '\n'; break;
                        case 't': t.text += '\t'; break;
                        case 'a': t.text += '\a'; break;
                        case '0': t.text += '\0'; break;
                        case '\\': t.text += '\\'; break;
                        case '"': t.text += '"'; break;
                        default: throw error(file, line, std::string("unknown escape \\") + e);
                        }
                        continue;
                    }
                    t.text += d;
                }
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                t.kind = Tok::Number;
                std::size_t start = pos;
                int base = 10;
                if (c == '0' && pos + 1 < text.size() &&
                    (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
                    base = 16;
                    pos += 2;
                }
                std::int64_t v = 0;
                bool any = base == 10;
                while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
                    char d = text[pos];
                    int dv = std::isdigit(static_cast<unsigned char>(d))
                                 ? d - '0'
                                 : (std::toupper(d) - 'A' + 10);
                    if (dv >= base) break;
                    v = v * base + dv;
                    any = true;
                    ++pos;
                }
                if (!any) throw error(file, line, "bad number");
                while (pos < text.size() && (text[pos] == 'L' || text[pos] == 'l' ||
                                             text[pos] == 'U' || text[pos] == 'u'))
                    ++pos;
                if (pos < text.size() &&
                    (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
                    throw error(file, line, "bad number " + text.substr(start, pos - start + 1));
                t.number = v;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
                t.kind = Tok::Ident;
                while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) ||
                                             text[pos] == '_' || text[pos] == '.'))
                    t.text += text[pos++];
            } else if (std::strchr(",|+-~(){}", c)) {
                t.kind = Tok::Punct;
                t.text = std::string(1, c);
                ++pos;
            } else {
                throw error(file, line, std::string("unexpected character '") + c + "'");
            }
            if (live()) tokens.push_back(t);
        }
        if (!active.empty()) throw error(file, line, "#if without #endif");
    }

    static RcError error(const std::string& file, int line, const std::string& what) {
        return RcError(file + "(" + std::to_string(line) + "): " + what);
    }

    std::vector<Token> tokens;

private:
    void handleDirective(const std::string& d, const std::string& file, int line, int depth,
                         std::vector<bool>& active, bool live) {
        std::size_t p = 0;
        auto skip = [&] {
            while (p < d.size() && std::isspace(static_cast<unsigned char>(d[p]))) ++p;
        };
        auto word = [&] {
            skip();
            std::string w;
            while (p < d.size() && (std::isalnum(static_cast<unsigned char>(d[p])) || d[p] == '_'))
                w += d[p++];
            return w;
        };
        std::string name = word();
        if (name == "ifdef" || name == "ifndef") {
            std::string sym = word();
            bool defined = defines_.count(sym) != 0;
            active.push_back(name == "ifdef" ? defined : !defined);
            return;
        }
        if (name == "else") {
            if (active.empty()) throw error(file, line, "#else without #if");
            active.back() = !active.back();
            return;
        }
        if (name == "endif") {
            if (active.empty()) throw error(file, line, "#endif without #if");
            active.pop_back();
            return;
        }
        if (!live) return;
        if (name == "define") {
            std::string sym = word();
            if (sym.empty()) throw error(file, line, "#define without a name");
            skip();
            std::string value = d.substr(p);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                value.pop_back();
            defines_[sym] = value;
            return;
        }
        if (name == "undef") {
            defines_.erase(word());
            return;
        }
        if (name == "pragma") return;
        if (name == "include") {
            skip();
            if (p >= d.size()) throw error(file, line, "#include without a file");
            char open = d[p];
            char close = open == '<' ? '>' : '"';
            if (open != '<' && open != '"') throw error(file, line, "bad #include");
            std::size_t end = d.find(close, p + 1);
            if (end == std::string::npos) throw error(file, line, "bad #include");
            std::string inc = d.substr(p + 1, end - p - 1);
            for (const char* sys : kSystemHeaders)
                if (sameNoCase(inc, sys)) return;  // their symbols are built in
            std::string contents;
            if (!loader_ || !loader_(inc, contents))
                throw error(file, line, "cannot open include file \"" + inc + "\"");
            run(contents, inc, depth + 1);
            return;
        }
        throw error(file, line, "#" + name + " is not supported");
    }

    const RcFileLoader& loader_;
    std::map<std::string, std::string>& defines_;
};

class Parser {
public:
    Parser(std::vector<Token> tokens, const RcFileLoader& loader, ResourceScript& out)
        : t_(std::move(tokens)), loader_(loader), out_(out) {}

    void run() {
        while (!atEnd()) statement();
    }

private:
    // ---- tokens
    bool atEnd() const { return i_ >= t_.size(); }
    const Token& peek(std::size_t ahead = 0) const {
        static const Token end;
        return i_ + ahead < t_.size() ? t_[i_ + ahead] : end;
    }
    Token next() {
        if (atEnd()) throw here("unexpected end of script");
        return t_[i_++];
    }
    RcError here(const std::string& what) const {
        const Token& t = atEnd() ? (t_.empty() ? peek() : t_.back()) : peek();
        return Lexer::error(t.file.empty() ? std::string("script") : t.file, t.line, what);
    }
    bool isPunct(const char* p) const { return peek().kind == Tok::Punct && peek().text == p; }
    bool isWord(const char* w) const {
        return peek().kind == Tok::Ident && sameNoCase(peek().text, w);
    }
    void expectPunct(const char* p) {
        if (!isPunct(p)) throw here(std::string("expected '") + p + "'");
        ++i_;
    }
    bool acceptComma() {
        if (isPunct(",")) {
            ++i_;
            return true;
        }
        return false;
    }
    void beginBlock() {
        if (isWord("BEGIN") || isPunct("{")) {
            ++i_;
            return;
        }
        throw here("expected BEGIN");
    }
    bool endBlock() {
        if (isWord("END") || isPunct("}")) {
            ++i_;
            return true;
        }
        return false;
    }
    std::string string() {
        if (peek().kind != Tok::String) throw here("expected a string");
        return next().text;
    }

    // ---- expressions: numbers, symbols, | + - ~ ( ), NOT in styles
    std::int64_t symbolValue(const std::string& name, int depth) {
        auto d = out_.defines.find(name);
        if (d != out_.defines.end()) {
            if (depth > 16) throw here("#define of " + name + " refers to itself");
            std::map<std::string, std::string> scratch;
            RcFileLoader none;
            Lexer lx(none, scratch);
            lx.run(d->second, "#define " + name);
            Parser sub(lx.tokens, loader_, out_);
            std::int64_t v = sub.expression(depth + 1);
            if (!sub.atEnd()) throw here("cannot evaluate #define " + name);
            return v;
        }
        for (const Symbol& s : kSystemSymbols)
            if (name == s.name) return s.value;
        throw here("unknown symbol " + name);
    }
    std::int64_t primary(int depth) {
        if (isPunct("(")) {
            ++i_;
            std::int64_t v = expression(depth);
            expectPunct(")");
            return v;
        }
        if (isPunct("-")) {
            ++i_;
            return -primary(depth);
        }
        if (isPunct("~")) {
            ++i_;
            return ~primary(depth) & 0xFFFFFFFFll;
        }
        if (peek().kind == Tok::Number) return next().number;
        if (peek().kind == Tok::Ident) return symbolValue(next().text, depth);
        throw here("expected a number");
    }
    std::int64_t expression(int depth = 0) {
        std::int64_t v = primary(depth);
        while (isPunct("|") || isPunct("+") || isPunct("-")) {
            char op = next().text[0];
            std::int64_t r = primary(depth);
            v = op == '|' ? (v | r) : op == '+' ? v + r : v - r;
        }
        return v;
    }
    int number() {
        std::int64_t v = expression();
        if (v < -32768 || v > 65535) throw here("value out of range");
        return int(v);
    }
    int controlId() {
        int v = number();
        return int(std::int16_t(std::uint16_t(v)));  // ids are 16-bit words
    }
    // A style: the statement's defaults, then terms OR-ed in or (NOT) taken out.
    std::uint32_t style(std::uint32_t defaults) {
        std::uint32_t v = defaults;
        for (;;) {
            bool clear = false;
            if (isWord("NOT")) {
                ++i_;
                clear = true;
            }
            std::uint32_t term = std::uint32_t(primary(0));
            if (clear)
                v &= ~term;
            else
                v |= term;
            if (!isPunct("|")) break;
            ++i_;
        }
        return v;
    }

    void skipLoadOptions() {
        static const char* const opts[] = {"PRELOAD",     "LOADONCALL", "FIXED", "MOVEABLE",
                                           "DISCARDABLE", "PURE",       "IMPURE"};
        for (;;) {
            bool hit = false;
            for (const char* o : opts)
                if (isWord(o)) {
                    ++i_;
                    hit = true;
                }
            if (!hit) return;
        }
    }

    // ---- statements
    void statement() {
        Token name = next();
        if (name.kind != Tok::Ident && name.kind != Tok::Number && name.kind != Tok::String)
            throw RcError(Lexer::error(name.file, name.line, "expected a resource name").what());
        std::string resName = name.kind == Tok::Number ? std::to_string(name.number) : name.text;
        if (isWord("DIALOG")) {
            ++i_;
            dialog(resName);
        } else if (isWord("BITMAP")) {
            ++i_;
            bitmap(resName);
        } else if (isWord("VERSIONINFO")) {
            ++i_;
            versionInfo();
        } else {
            throw here("resource type " + (peek().text.empty() ? std::string("?") : peek().text) +
                       " is not supported");
        }
    }

    void bitmap(const std::string& name) {
        skipLoadOptions();
        Token f = next();
        if (f.kind != Tok::String && f.kind != Tok::Ident) throw here("expected a file name");
        BitmapResource b;
        b.name = name;
        b.fileName = f.text;
        std::string contents;
        if (!loader_ || !loader_(f.text, contents))
            throw Lexer::error(f.file, f.line, "cannot open bitmap file \"" + f.text + "\"");
        b.data.assign(contents.begin(), contents.end());
        decodeMonoBmp(b.data);  // refuse a bitmap the GDI model cannot load
        out_.bitmaps.push_back(std::move(b));
    }

    void dialog(const std::string& name) {
        DialogTemplate d;
        d.name = name;
        skipLoadOptions();
        d.x = number();
        expectPunct(",");
        d.y = number();
        expectPunct(",");
        d.cx = number();
        expectPunct(",");
        d.cy = number();
        // Windows' default for a template without STYLE.
        d.style = WS_POPUP | WS_BORDER | WS_SYSMENU;
        for (;;) {
            if (isWord("STYLE")) {
                ++i_;
                d.style = style(0);
            } else if (isWord("CAPTION")) {
                ++i_;
                d.caption = string();
                d.hasCaption = true;
            } else if (isWord("FONT")) {
                ++i_;
                d.pointSize = number();
                expectPunct(",");
                d.fontName = string();
            } else if (isWord("MENU") || isWord("CLASS")) {
                throw here(peek().text + " in a dialog is not supported");
            } else {
                break;
            }
        }
        if (d.pointSize) d.style |= DS_SETFONT;
        if (d.hasCaption) d.style |= WS_CAPTION;
        beginBlock();
        while (!endBlock()) d.controls.push_back(control());
        for (const DialogTemplate& o : out_.dialogs)
            if (sameNoCase(o.name, name)) throw here("dialog " + name + " defined twice");
        out_.dialogs.push_back(std::move(d));
    }

    ControlTemplate control() {
        struct Kind {
            const char* statement;
            const char* className;
            bool hasText;
            std::uint32_t defaults;
        };
        static const Kind kinds[] = {
            {"LTEXT", "Static", true, SS_LEFT | WS_GROUP},
            {"RTEXT", "Static", true, SS_RIGHT | WS_GROUP},
            {"CTEXT", "Static", true, SS_CENTER | WS_GROUP},
            {"PUSHBUTTON", "Button", true, BS_PUSHBUTTON | WS_TABSTOP},
            {"DEFPUSHBUTTON", "Button", true, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {"CHECKBOX", "Button", true, 2 | WS_TABSTOP},
            {"RADIOBUTTON", "Button", true, 4},
            {"GROUPBOX", "Button", true, BS_GROUPBOX},
            {"EDITTEXT", "Edit", false, 0 | WS_BORDER | WS_TABSTOP},
            {"COMBOBOX", "ComboBox", false, 1 | WS_TABSTOP},
            {"LISTBOX", "ListBox", false, 1 | WS_BORDER},
            {"SCROLLBAR", "ScrollBar", false, 0},
        };
        Token st = next();
        if (st.kind != Tok::Ident)
            throw Lexer::error(st.file, st.line, "expected a control statement");
        ControlTemplate c;
        c.statement = upper(st.text);
        if (c.statement == "CONTROL") {
            c.text = string();
            expectPunct(",");
            c.id = controlId();
            expectPunct(",");
            Token cls = next();
            if (cls.kind != Tok::String && cls.kind != Tok::Ident)
                throw here("expected a class name");
            static const char* const classes[] = {"Button",    "Static",   "Edit",
                                                  "ScrollBar", "ComboBox", "ListBox"};
            c.className.clear();
            for (const char* k : classes)
                if (sameNoCase(cls.text, k)) c.className = k;
            if (c.className.empty()) throw here("control class " + cls.text + " is not supported");
            expectPunct(",");
            c.style = style(WS_CHILD | WS_VISIBLE);
            expectPunct(",");
            position(c);
            return c;
        }
        const Kind* kind = nullptr;
        for (const Kind& k : kinds)
            if (c.statement == k.statement) kind = &k;
        if (!kind)
            throw Lexer::error(st.file, st.line,
                               "control statement " + st.text + " is not supported");
        c.className = kind->className;
        if (kind->hasText) {
            c.text = string();
            expectPunct(",");
        }
        c.id = controlId();
        expectPunct(",");
        position(c);
        std::uint32_t defaults = WS_CHILD | WS_VISIBLE | kind->defaults;
        c.style = acceptComma() ? style(defaults) : defaults;
        return c;
    }

    void position(ControlTemplate& c) {
        c.x = number();
        expectPunct(",");
        c.y = number();
        expectPunct(",");
        c.cx = number();
        expectPunct(",");
        c.cy = number();
    }

    void versionInfo() {
        VersionResource& v = out_.version;
        if (v.present) throw here("VERSIONINFO given twice");
        v.present = true;
        auto quad = [&](std::uint16_t* q) {
            for (int k = 0; k < 4; ++k) {
                q[k] = std::uint16_t(number());
                if (k < 3) expectPunct(",");
            }
        };
        for (;;) {
            if (isWord("FILEVERSION")) {
                ++i_;
                quad(v.fileVersion);
            } else if (isWord("PRODUCTVERSION")) {
                ++i_;
                quad(v.productVersion);
            } else if (isWord("FILEFLAGSMASK")) {
                ++i_;
                v.fileFlagsMask = std::uint32_t(expression());
            } else if (isWord("FILEFLAGS")) {
                ++i_;
                v.fileFlags = std::uint32_t(expression());
            } else if (isWord("FILEOS")) {
                ++i_;
                v.fileOS = std::uint32_t(expression());
            } else if (isWord("FILETYPE")) {
                ++i_;
                v.fileType = std::uint32_t(expression());
            } else if (isWord("FILESUBTYPE")) {
                ++i_;
                v.fileSubtype = std::uint32_t(expression());
            } else {
                break;
            }
        }
        beginBlock();
        while (!endBlock()) {
            if (!isWord("BLOCK")) throw here("expected BLOCK");
            ++i_;
            std::string block = string();
            beginBlock();
            if (block == "StringFileInfo") {
                while (!endBlock()) {
                    if (!isWord("BLOCK")) throw here("expected BLOCK");
                    ++i_;
                    std::string lang = string();
                    auto& table = v.strings[lang];
                    beginBlock();
                    while (!endBlock()) {
                        if (!isWord("VALUE")) throw here("expected VALUE");
                        ++i_;
                        std::string key = string();
                        expectPunct(",");
                        std::string value = string();
                        std::size_t nul = value.find('\0');
                        if (nul != std::string::npos) value.resize(nul);
                        table[key] = value;
                    }
                }
            } else if (block == "VarFileInfo") {
                while (!endBlock()) {
                    if (!isWord("VALUE")) throw here("expected VALUE");
                    ++i_;
                    std::string key = string();
                    while (acceptComma()) {
                        std::uint32_t n = std::uint32_t(expression());
                        if (key == "Translation") v.translation.push_back(n);
                    }
                }
            } else {
                throw here("version block \"" + block + "\" is not supported");
            }
        }
    }

    std::vector<Token> t_;
    std::size_t i_ = 0;
    const RcFileLoader& loader_;
    ResourceScript& out_;
};

}  // namespace

const DialogTemplate* ResourceScript::findDialog(const std::string& name) const {
    for (const DialogTemplate& d : dialogs)
        if (sameNoCase(d.name, name)) return &d;
    return nullptr;
}

const BitmapResource* ResourceScript::findBitmap(const std::string& name) const {
    for (const BitmapResource& b : bitmaps)
        if (sameNoCase(b.name, name)) return &b;
    return nullptr;
}

ResourceScript parseResourceScript(const std::string& text, const std::string& fileName,
                                   const RcFileLoader& loader) {
    ResourceScript out;
    Lexer lexer(loader, out.defines);
    lexer.run(text, fileName);
    Parser parser(std::move(lexer.tokens), loader, out);
    parser.run();
    return out;
}

namespace {

// A 1-bit DIB whose info header starts at `header` and whose bits start at
// `bits` (from the file header of a .bmp, or just past the colour table of
// a DIB).  `what` names the data in messages.
MonoBitmap decodeMono(const std::vector<std::uint8_t>& d, std::size_t header, std::size_t bits,
                      bool haveBits, const char* what) {
    auto u16 = [&](std::size_t o) -> std::uint32_t {
        if (o + 2 > d.size()) throw RcError(std::string(what) + " is truncated");
        return std::uint32_t(d[o] | (d[o + 1] << 8));
    };
    auto u32 = [&](std::size_t o) -> std::uint32_t { return u16(o) | (u16(o + 2) << 16); };
    std::uint32_t headerSize = u32(header);
    std::int32_t width, height;
    std::uint32_t planes, depth, compression = 0, colours = 0;
    if (headerSize == 12) {  // OS/2 1.x / Windows 2 core header
        width = std::int32_t(u16(header + 4));
        height = std::int16_t(u16(header + 6));
        planes = u16(header + 8);
        depth = u16(header + 10);
    } else if (headerSize >= 40) {
        width = std::int32_t(u32(header + 4));
        height = std::int32_t(u32(header + 8));
        planes = u16(header + 12);
        depth = u16(header + 14);
        compression = u32(header + 16);
        colours = u32(header + 32);
    } else {
        throw RcError("unknown BMP header size " + std::to_string(headerSize));
    }
    if (planes != 1 || depth != 1) throw RcError("only monochrome (1-bit) bitmaps are supported");
    if (compression != 0) throw RcError("compressed bitmaps are not supported");
    if (!haveBits) {
        // A DIB's bits follow its colour table: two entries for 1 bit
        // unless the header says how many are used.
        if (colours > 2)
            throw RcError(std::string(what) + ": a colour table of " + std::to_string(colours) +
                          " entries for a 1-bit bitmap");
        std::size_t entries = colours ? colours : 2;
        bits = header + headerSize + entries * (headerSize == 12 ? 3 : 4);
    }
    bool topDown = height < 0;
    // The most negative height has no positive counterpart: check the size
    // before turning a top-down height round.
    if (width <= 0 || width > 4096 || height == 0 || height < -4096 || height > 4096)
        throw RcError("bad bitmap size");
    if (topDown) height = -height;
    std::size_t stride = ((std::size_t(width) + 31) / 32) * 4;
    if (bits + stride * std::size_t(height) > d.size())
        throw RcError(std::string(what) + " is truncated");
    MonoBitmap m;
    m.width = width;
    m.height = height;
    m.bits.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        std::size_t row = bits + stride * std::size_t(topDown ? y : height - 1 - y);
        for (int x = 0; x < width; ++x)
            m.bits[std::size_t(y) * width + x] = (d[row + (x >> 3)] >> (7 - (x & 7))) & 1;
    }
    return m;
}

}  // namespace

MonoBitmap decodeMonoBmp(const std::vector<std::uint8_t>& d) {
    if (d.size() < 26 || d[0] != 'B' || d[1] != 'M') throw RcError("not a BMP file");
    std::uint32_t offset =
        std::uint32_t(d[10] | (d[11] << 8) | (d[12] << 16)) | (std::uint32_t(d[13]) << 24);
    return decodeMono(d, 14, offset, true, "bitmap file");
}

MonoBitmap decodeMonoDib(const std::vector<std::uint8_t>& d) {
    return decodeMono(d, 0, 0, false, "bitmap resource");
}

MonoBitmap decodeMonoBitmap(const BitmapResource& b) {
    return b.dib ? decodeMonoDib(b.data) : decodeMonoBmp(b.data);
}

}  // namespace win31

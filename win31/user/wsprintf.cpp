// USER's wsprintf: Windows' own small formatter, not the C library's.
//
// Format items: %[-][#][0][width][.precision][l|h]type with the types
// d i u x X c s.  Arguments are 16-bit words unless 'l' is given: %d takes
// the low 16 bits of its argument as a signed number, %u %x %X take them
// unsigned; with 'l' all 32 bits count.  '-' aligns left, '0' pads numbers
// with zeros after the sign, '#' puts 0x/0X before hexadecimal.  The
// precision is the least number of digits of a number and the most
// characters taken from a string.  There is no floating point and no '*'.
// "%%" gives '%'; any other character after the item's modifiers is copied
// as it stands.  %s takes a string of the caller (a NULL one prints
// "(null)"), %c the low byte of its argument.  As on Windows the output
// stops at 1024 bytes, the terminator included.
#include <cstdarg>
#include <cstring>

#include "platform/windows.h"

namespace {

constexpr int kLimit = 1024;  // bytes of output, terminator included

struct Out {
    LPSTR buffer;
    int length = 0;
    void put(char c) {
        if (length < kLimit - 1) buffer[length++] = c;
    }
    void put(const char* s, int n) {
        for (int i = 0; i < n; ++i) put(s[i]);
    }
    void pad(char c, int n) {
        for (int i = 0; i < n; ++i) put(c);
    }
};

}  // namespace

int wsprintf(LPSTR buffer, LPCSTR format, ...) {
    if (!buffer) return 0;
    Out out{buffer};
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        bool left = false, zero = false, alt = false, isLong = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else if (*p == '#')
                alt = true;
            else
                break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        if (*p == 'l') {
            isLong = true;
            ++p;
        } else if (*p == 'h') {
            ++p;
        }
        if (!*p) break;
        char type = *p;
        char text[40];
        int n = 0;
        const char* prefix = "";
        switch (type) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            unsigned int raw = static_cast<unsigned int>(va_arg(ap, int));
            bool negative = false;
            unsigned long value;
            if (isLong) {
                value = raw & 0xFFFFFFFFu;
                if ((type == 'd' || type == 'i') && (raw & 0x80000000u)) {
                    negative = true;
                    value = (0u - raw) & 0xFFFFFFFFu;
                }
            } else {
                value = raw & 0xFFFFu;
                if ((type == 'd' || type == 'i') && (raw & 0x8000u)) {
                    negative = true;
                    value = (0x10000u - value) & 0xFFFFu;
                }
            }
            unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
            const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            char rev[32];
            int r = 0;
            do {
                rev[r++] = digits[value % base];
                value /= base;
            } while (value);
            if (precision == 0 && r == 1 && rev[0] == '0') r = 0;
            while (r < precision && r < static_cast<int>(sizeof rev)) rev[r++] = '0';
            if (negative)
                prefix = "-";
            else if (alt && base == 16)
                prefix = type == 'X' ? "0X" : "0x";
            for (int i = r - 1; i >= 0; --i) text[n++] = rev[i];
            int plen = static_cast<int>(std::strlen(prefix));
            int fill = width - plen - n;
            if (left) {
                out.put(prefix, plen);
                out.put(text, n);
                out.pad(' ', fill);
            } else if (zero && precision < 0) {
                out.put(prefix, plen);
                out.pad('0', fill);
                out.put(text, n);
            } else {
                out.pad(' ', fill);
                out.put(prefix, plen);
                out.put(text, n);
            }
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int) & 0xFF);
            if (left) {
                out.put(c);
                out.pad(' ', width - 1);
            } else {
                out.pad(zero ? '0' : ' ', width - 1);
                out.put(c);
            }
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            int len = static_cast<int>(std::strlen(s));
            if (precision >= 0 && len > precision) len = precision;
            if (left) {
                out.put(s, len);
                out.pad(' ', width - len);
            } else {
                out.pad(zero ? '0' : ' ', width - len);
                out.put(s, len);
            }
            break;
        }
        default: out.put(type); break;
        }
    }
    va_end(ap);
    buffer[out.length] = '\0';
    return out.length;
}

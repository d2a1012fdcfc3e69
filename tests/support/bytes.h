// Byte helpers shared by the tests: the Identity Request, the dwParam1 of
// a short message, and byte strings as hex for failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/types.h"

namespace testutil {

// The universal Identity Request, as the driver sends it to find the
// synthesizer.
inline const std::vector<std::uint8_t> kIdentityRequest = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// Packs a status byte and up to two data bytes as MODM_DATA and MIM_DATA
// carry them (status in the low byte).
inline DWORD shortMessage(std::uint8_t status, std::uint8_t d1 = 0, std::uint8_t d2 = 0) {
    return (DWORD)status | ((DWORD)d1 << 8) | ((DWORD)d2 << 16);
}

// "F0 7E 7F" (or "F07E7F" with an empty separator).
inline std::string hex(const std::vector<std::uint8_t>& bytes, const char* separator = " ") {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); i++) {
        if (i != 0) s += separator;
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace testutil

// What the simulated synthesizer speaks on its serial line, from its own side:
// the maker's system-exclusive id, the family code it answers to, and the
// bytes of its identity and link-speed exchange. The driver keeps its own
// copy of these (link/link.h); tests/sim/synth_protocol_test.cpp checks that
// the two agree, so a wrong constant on either side is caught, not mirrored.
#pragma once

#include <cstdint>

namespace sim {
namespace synth_protocol {

// The maker's three-byte id (the first byte 00 marks an extended id).
constexpr std::uint8_t kMakerId1 = 0x00;
constexpr std::uint8_t kMakerId2 = 0x21;
constexpr std::uint8_t kMakerId3 = 0x4B;
// The low byte of the family code every model of the line reports.
constexpr std::uint8_t kFamily = 0x0E;

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kUniversalNonRealTime = 0x7E;
constexpr std::uint8_t kDeviceIdAll = 0x7F;
constexpr std::uint8_t kGeneralInformation = 0x06;
constexpr std::uint8_t kIdentityRequest = 0x01;
constexpr std::uint8_t kIdentityReply = 0x02;
// The maker's own commands, after the id and the family byte.
constexpr std::uint8_t kLinkSpeedCommand = 0x16;
constexpr std::uint8_t kLinkSpeedAck = 0x17;

}  // namespace synth_protocol
}  // namespace sim

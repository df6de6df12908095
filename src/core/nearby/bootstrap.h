// The nearby bootstrap: the 72-byte offer an initiator shows as a session QR text, its canonical
// 87-byte message wire frame, and the text "OBX-PXP2:" + Base64url of that frame.
//
// Bootstrap layout (72 bytes):
//   offset size field
//   0      2    magic 0x5058 ("PX"), big-endian
//   2      1    version, 2
//   3      12   session id (SID), random, not all zero
//   15     32   initiator X25519 public key, not all zero
//   47     1    capabilities (PxpCaps)
//   48     4    expiresAtSec, little-endian
//   52     2    appHint, little-endian
//   54     1    audioProfile (1 or 2; 0 without the audio capability)
//   55     1    phyRev (2; 0 without the audio capability)
//   56     16   bootstrap authenticator, random, not all zero
//
// Canonical wire frame (87 bytes):
//   0-1 "OB"; 2 version 6; 3 flags 8 (only the expiry is present); 4 action code 25
//   (`pxp_session_v2`); 5-12 expiresAt in ms, big-endian u64; 13-14 payload length 72, big-endian
//   u16; 15-86 the bootstrap.
//
// Every failure is a PxpError with code "bootstrap_invalid", except an expired text ("expired").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/bytes.h"

namespace obx::core::nearby {

// Capability bits of one byte.
inline constexpr std::uint8_t kPxpCapAudio = 2;
inline constexpr std::uint8_t kPxpCapProfile1 = 32;  // high-frequency ("ultrasonic") profile
inline constexpr std::uint8_t kPxpCapProfile2 = 64;  // audible profile
inline constexpr std::uint8_t kPxpCapsMask = 103;    // 1, 2, 4, 32, 64
inline constexpr std::uint8_t kPxpCapsDefault = 98;  // audio + both profiles
inline constexpr std::uint8_t kPxpPhyRevCpOfdm = 2;

inline constexpr std::size_t kPxpBootstrapBytes = 72;
inline constexpr std::size_t kPxpBootstrapWireBytes = 87;
// The Base64url part of the session text (the 87 wire bytes); the prefix comes before it.
inline constexpr std::size_t kPxpSessionQrEncodedChars = 116;
inline constexpr std::string_view kPxpSessionQrPrefix = "OBX-PXP2:";
inline constexpr std::uint8_t kPxpSessionActionCode = 25;
inline constexpr std::uint8_t kPxpRetiredActionCode = 5;

// A bootstrap lives 300 s from its creation, plus a grace of 120 s on either side of the clock.
inline constexpr std::int64_t kPxpBootstrapLifetimeMs = 300'000;
inline constexpr std::int64_t kPxpBootstrapGraceMs = 120'000;

struct PxpBootstrap {
  std::string sid;  // the SID as 16 Base64url characters
  Bytes sidBytes;
  Bytes initiatorPublicKey;
  std::uint8_t caps = 0;
  std::uint32_t expiresAtSec = 0;
  std::uint16_t appHint = 0;
  std::uint8_t audioProfile = 0;
  std::uint8_t phyRev = 0;
  Bytes bootstrapAuthenticator;
  Bytes wireBytes;  // the 87 canonical bytes; filled by parsing a QR text
};

// What a caller gives to build a QR text. The SID is 12 bytes or its 16-character Base64url text.
struct PxpBootstrapFields {
  std::variant<Bytes, std::string> sid;
  Bytes initiatorPublicKey;
  std::optional<std::int64_t> caps;  // kPxpCapsDefault when absent
  double expiresAtSec = 0;           // must be an integer in 0..4,294,967,295
  std::int64_t appHint = 0;          // written modulo 65,536
  std::int64_t audioProfile = 0;
  std::int64_t phyRev = 0;
  Bytes bootstrapAuthenticator;
};

// The decoded frame around the bootstrap.
struct PxpBootstrapEnvelope {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::string action;  // "pxp_session_v2"
  std::uint64_t expiresAtMs = 0;
  Bytes pxpBootstrap;  // the 72 payload bytes
};

struct ParsedPxpBootstrapQr {
  PxpBootstrap bootstrap;
  PxpBootstrapEnvelope envelope;
  Bytes wireBytes;
};

Bytes encodePxpBootstrap(const PxpBootstrap& bootstrap);
// Reads the 72 bytes and applies every layout and capability rule (no time check).
PxpBootstrap decodePxpBootstrap(ByteView bytes);
// The 87-byte canonical frame of a 72-byte bootstrap.
Bytes wrapPxpBootstrap(ByteView bootstrapBytes, std::uint32_t expiresAtSec);

std::string buildPxpBootstrapQr(const PxpBootstrapFields& fields);
// `nowMs`: milliseconds since the Unix epoch.
ParsedPxpBootstrapQr parsePxpBootstrapQr(std::string_view text, std::int64_t nowMs);

// A message wire frame (magic, version 6) of the nearby session action.
bool isPxpSessionWire(ByteView bytes);
// Any nearby wire, also of the retired action code: the sound hand-off refuses these.
bool isPxpWireBytes(ByteView bytes);

// SHA-256("obx:pxp:v2/bootstrap" 0x00 || wire bytes): binds keys and spent markers to one bootstrap.
Bytes pxpBootstrapHash(ByteView wireBytes);

}  // namespace obx::core::nearby

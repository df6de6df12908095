// The two burst headers.
//
// PHY header, 30 bytes (integers little-endian):
//   0 magic "P1"/"P2" | 2 version 2 | 3 profile | 4 kind (1 data, 2 ack, 3 nack, 4 turn, 5 abort)
//   5 flags (1 last fragment, 2 session keys) | 6 txSeq u16 | 8 messageId u16 (65,535: turn message)
//   10 SID (12) | 22 fragmentIndex | 23 fragmentCount | 24 frameLen u16 | 26 fragmentLen u16
//   28 CRC-16/CCITT-FALSE of bytes 0-27
// MSG header, 16 bytes:
//   0 magic "M1"/"M2" | 2 version 2 | 3 profile | 4 the value 1 | 5 zero | 6 wire length u16
//   8 block count | 9 zero | 10 CRC-32C of the wire u32 | 14 CRC-16 of bytes 0-13
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::core::nearby::modem {

inline constexpr std::size_t kPhyHeaderBytes = 30;
inline constexpr std::size_t kPhyHeaderCrcOffset = 28;
inline constexpr std::size_t kSidBytes = 12;
inline constexpr std::size_t kAuthTagBytes = 16;
inline constexpr std::size_t kMaxFragmentBytes = 192;
inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::uint8_t kHeaderVersion = 2;
inline constexpr std::uint8_t kFlagLastFragment = 1;
inline constexpr std::uint8_t kFlagSessionKeys = 2;
inline constexpr int kTurnMessageId = 65535;

inline constexpr std::size_t kMsgHeaderBytes = 16;
inline constexpr std::size_t kMinMsgWireBytes = 8;
inline constexpr std::size_t kMaxMsgWireBytes = 1536;

enum class PhyKind : std::uint8_t { Data = 1, Ack = 2, Nack = 3, Turn = 4, Abort = 5 };

struct PhyHeaderFields {
  int profile = 1;
  int kind = 1;
  int flags = 0;
  int txSeq = 0;
  int messageId = 0;
  Bytes sid;
  int fragmentIndex = 0;
  int fragmentCount = 0;
  int frameLen = 0;
  int fragmentLen = 0;
};

// Builds the 30 bytes; throws PxpAudioError: invalid_profile ("invalid audio profile: <value>"),
// invalid_payload ("<field> is out of range", "sid must contain 12 raw bytes").
Bytes encodePhyHeader(const PhyHeaderFields& fields);

// Checks a decoded header for a receiver of `profile` (and of `expectedSid` when given) and returns
// its fields, or the refusal text.
Result<PhyHeaderFields> checkPhyHeader(ByteView header, int profile, const std::optional<Bytes>& expectedSid);

struct MsgHeaderInfo {
  std::size_t wireLength = 0;
  std::size_t blockCount = 0;
  std::uint32_t wireCrc32c = 0;
};
inline std::size_t msgBlockCount(std::size_t wireLength) { return (wireLength + 222) / 223; }

Bytes encodeMsgHeader(int profile, ByteView wire);
Result<MsgHeaderInfo> checkMsgHeader(ByteView header, int profile);

}  // namespace obx::core::nearby::modem

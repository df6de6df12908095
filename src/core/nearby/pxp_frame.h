// The byte forms of the nearby session: frames, the HELLO and ACK cores, authenticated controls,
// chunk envelopes, application payloads, and the per-direction budget. All parsers refuse with
// PxpError (code as named beside each rule) and never read past their input.
//
// Frame:
//   offset size field
//   0      1    type: 1 HELLO, 2 ACK, 3 DATA, 4 CONTROL, 5 PREAUTH_ERROR
//   1      1    flags, 0
//   2      8    sequence, big-endian u64
//   10     4    payload length, little-endian u32
//   14     n    payload (DATA and CONTROL: AES-GCM ciphertext with its 16-byte tag)
// A frame is at most 4,096 bytes. HELLO, ACK and PREAUTH_ERROR carry sequence 0 and payloads of
// exactly 66, 34 and 2 bytes.
//
// HELLO core (50 bytes, then a 16-byte tag): SID 12 | responder X25519 key 32 | responderCaps 1 |
//   transport 1 | audioProfile 1 | phyRev 1 | negotiationAttempt 2 (little-endian).
// ACK core (18 bytes, then a 16-byte tag): SID 12 | transport 1 | status 1 | audioProfile 1 |
//   phyRev 1 | negotiationAttempt 2 (little-endian).
// Control (CONTROL plaintext): READY [1] | RECEIPT [2, direction, sequence u64 BE] | NACK [3, same] |
//   CLOSE [4, reason u16 LE 0..6] | ERROR [5, code u16 LE 1..7].
// Chunk envelope (DATA plaintext): 1 | chunkIndex u16 LE | chunkCount u16 LE | bytes.
// Application payload: type length n u16 BE | appType (UTF-8) | body length m u32 LE | body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/bytes.h"

namespace obx::core::nearby {

enum class PxpFrameType : std::uint8_t { Hello = 1, Ack = 2, Data = 3, Control = 4, PreauthError = 5 };
enum class PxpDirection : std::uint8_t { InitiatorToResponder = 1, ResponderToInitiator = 2 };

inline constexpr std::size_t kPxpFrameHeaderBytes = 14;
inline constexpr std::size_t kPxpMaxFrameBytes = 4096;
inline constexpr std::size_t kPxpMaxPayloadBytes = kPxpMaxFrameBytes - kPxpFrameHeaderBytes;
inline constexpr std::size_t kPxpTagBytes = 16;
inline constexpr std::size_t kPxpHelloCoreBytes = 50;
inline constexpr std::size_t kPxpAckCoreBytes = 18;
inline constexpr std::size_t kPxpHelloPayloadBytes = kPxpHelloCoreBytes + kPxpTagBytes;
inline constexpr std::size_t kPxpAckPayloadBytes = kPxpAckCoreBytes + kPxpTagBytes;
inline constexpr std::uint8_t kPxpTransportAudio = 2;
inline constexpr std::size_t kPxpChunkBytes = 3500;
inline constexpr std::size_t kPxpMaxAppPayloadBytes = 65536;

struct PxpFrame {
  PxpFrameType type = PxpFrameType::Data;
  std::uint64_t sequence = 0;
  Bytes payload;
};

// The 14-byte header of a frame whose payload is `payloadLength` bytes.
Bytes encodePxpFrameHeader(PxpFrameType type, std::uint64_t sequence, std::uint32_t payloadLength);
Bytes encodePxpFrame(const PxpFrame& frame);
// `afterHandshake`: only DATA and CONTROL are allowed.
PxpFrame parsePxpFrame(ByteView bytes, bool afterHandshake = false);

struct PxpHelloCore {
  Bytes sid;
  Bytes responderPublicKey;
  std::uint8_t responderCaps = 0;
  std::uint8_t transport = kPxpTransportAudio;
  std::uint8_t audioProfile = 0;
  std::uint8_t phyRev = 0;
  std::uint16_t negotiationAttempt = 0;
};
struct PxpAckCore {
  Bytes sid;
  std::uint8_t transport = kPxpTransportAudio;
  std::uint8_t status = 0;
  std::uint8_t audioProfile = 0;
  std::uint8_t phyRev = 0;
  std::uint16_t negotiationAttempt = 0;
};
Bytes encodePxpHelloCore(const PxpHelloCore& core);
PxpHelloCore decodePxpHelloCore(ByteView core);  // exactly 50 bytes
Bytes encodePxpAckCore(const PxpAckCore& core);
PxpAckCore decodePxpAckCore(ByteView core);  // exactly 18 bytes; status 0..5

enum class PxpControlKind : std::uint8_t { Ready = 1, Receipt = 2, Nack = 3, Close = 4, Error = 5 };
struct PxpControl {
  PxpControlKind kind = PxpControlKind::Ready;
  PxpDirection direction = PxpDirection::InitiatorToResponder;  // RECEIPT and NACK
  std::uint64_t sequence = 0;                                   // RECEIPT and NACK
  std::uint16_t value = 0;                                      // CLOSE reason, ERROR code
};
Bytes encodePxpControl(const PxpControl& control);
PxpControl parsePxpControl(ByteView plaintext);

struct PxpChunkEnvelope {
  std::uint16_t chunkIndex = 0;
  std::uint16_t chunkCount = 0;
  Bytes bytes;
};
bool isPxpChunkEnvelope(ByteView plaintext);
Bytes encodePxpChunkEnvelope(std::uint32_t chunkIndex, std::uint32_t chunkCount, ByteView bytes);
PxpChunkEnvelope parsePxpChunkEnvelope(ByteView plaintext);

struct PxpAppPayload {
  std::string appType;
  Bytes body;
};
Bytes encodePxpAppPayload(const std::string& appType, ByteView body);
PxpAppPayload decodePxpAppPayload(ByteView bytes);

// One direction's limits for a whole session: 64 DATA frames, 96 CONTROL frames, 160 frames,
// 65,536 application bytes and 98,304 serialized bytes. `check` refuses without changing anything;
// `commit` records a frame that `check` allowed.
class PxpSessionBudget {
 public:
  void check(PxpFrameType type, std::uint64_t sequence, std::size_t frameBytes, std::size_t appBytes) const;
  void commit(PxpFrameType type, std::size_t frameBytes, std::size_t appBytes);
  void reset() { *this = PxpSessionBudget(); }

 private:
  std::uint64_t nextSequence_ = 0;
  std::uint32_t dataFrames_ = 0;
  std::uint32_t controlFrames_ = 0;
  std::uint64_t appBytes_ = 0;
  std::uint64_t frameBytes_ = 0;
};

// The transport two parties can share: nothing without the audio bit in both; else the asked
// profile, or profile 1 when both declare it, else 2.
struct PxpTransportChoice {
  std::uint8_t transport = kPxpTransportAudio;
  std::uint8_t audioProfile = 0;
};
std::optional<PxpTransportChoice> selectPxpTransport(
    std::uint8_t localCaps, std::uint8_t peerCaps,
    std::optional<std::uint8_t> requestedProfile = std::nullopt);

}  // namespace obx::core::nearby

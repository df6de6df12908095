/*
 * Converts PXP frames, and the structures carried in them, to and from bytes, and holds one
 * direction of a session to its limits. parsePxpFrame settles the header and the payload length;
 * the separate HELLO, ACK and control parsers read the contents, checking the size before any
 * fixed offset. Sequences and the application type length are big-endian, the other integers
 * little-endian. Bad input is refused with a coded PxpError, except that the chunk functions throw
 * a plain core::Error.
 */
#include "core/nearby/pxp_frame.h"

#include "core/nearby/byte_order.h"
#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {

namespace {

constexpr std::uint32_t kMaxDataFrames = 64;
constexpr std::uint32_t kMaxControlFrames = 96;
// Equals 64 + 96, so it becomes a bound of its own only if one of the two limits above is raised.
constexpr std::uint32_t kMaxFrames = 160;
constexpr std::uint64_t kMaxAppBytes = 65536;
// Large frames reach this before the frame counts: 24 frames of 4,096 bytes fill it exactly and
// the 25th is refused.
constexpr std::uint64_t kMaxSerializedBytes = 98304;
// Refused by the budget check, so nextSequence_ can count up to it but does not wrap to 0.
constexpr std::uint64_t kLastSequence = UINT64_MAX;
constexpr std::uint8_t kChunkMarker = 1;
constexpr std::size_t kChunkHeaderBytes = 5;

// Being noreturn lets parsePxpControl end in this call without a return value.
[[noreturn]] void refuseFrame(const char* code, const std::string& message) { throw pxpError(code, message); }

// The cleartext types: they must carry sequence 0 and are refused once the handshake is over.
bool isHandshakeType(PxpFrameType type) {
  return type == PxpFrameType::Hello || type == PxpFrameType::Ack || type == PxpFrameType::PreauthError;
}

}  // namespace

// Type, a zero flags byte, eight bytes of sequence and four of length make 14. Sequence 5 with 300
// payload bytes gives seven zeros and 05, then 2C 01 00 00. The length limit is the caller's to
// check.
Bytes encodePxpFrameHeader(PxpFrameType type, std::uint64_t sequence, std::uint32_t payloadLength) {
  Bytes header;
  header.reserve(kPxpFrameHeaderBytes);
  header.push_back(static_cast<std::uint8_t>(type));
  header.push_back(0);
  putBigEndian(header, sequence, 8);
  putLittleEndian(header, payloadLength, 4);
  return header;
}

Bytes encodePxpFrame(const PxpFrame& frame) {
  if (frame.payload.size() > kPxpMaxPayloadBytes)
    refuseFrame("frame_too_large", "PXP frame exceeds the 4096-byte limit.");
  Bytes out =
      encodePxpFrameHeader(frame.type, frame.sequence, static_cast<std::uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

// The size test comes first because the header reads rely on 14 bytes being there. The type then
// fixes the length: a HELLO frame is 14 + 66 = 80 bytes, an ACK 48, a PREAUTH_ERROR 16. The other
// two types may have any payload up to the maximum, even an empty one.
PxpFrame parsePxpFrame(ByteView bytes, bool afterHandshake) {
  if (bytes.size() < kPxpFrameHeaderBytes)
    refuseFrame("frame_invalid", "PXP frame is shorter than its 14-byte header.");
  if (bytes[1] != 0) refuseFrame("frame_invalid", "PXP v2 flags must be zero.");
  const std::uint8_t typeByte = bytes[0];
  if (typeByte < 1 || typeByte > 5) refuseFrame("frame_invalid", "Unsupported PXP frame type.");
  const auto type = static_cast<PxpFrameType>(typeByte);
  const std::uint64_t sequence = readBigEndian(bytes.subspan(2, 8));
  const std::uint64_t length = readLittleEndian(bytes.subspan(10, 4));
  if (length > kPxpMaxPayloadBytes) refuseFrame("frame_too_large", "PXP frame exceeds the 4096-byte limit.");
  if (type == PxpFrameType::Hello && length != kPxpHelloPayloadBytes)
    refuseFrame("frame_invalid", "HELLO payload must be exactly 66 bytes.");
  if (type == PxpFrameType::Ack && length != kPxpAckPayloadBytes)
    refuseFrame("frame_invalid", "ACK payload must be exactly 34 bytes.");
  if (type == PxpFrameType::PreauthError && length != 2)
    refuseFrame("frame_invalid", "PREAUTH_ERROR payload must be exactly 2 bytes.");
  if (isHandshakeType(type) && sequence != 0)
    refuseFrame("frame_invalid", "Handshake and preauthentication sequence must be zero.");
  // Exact equality refuses both a cut-off frame and trailing bytes, and it keeps the PREAUTH_ERROR
  // code read below in range.
  if (bytes.size() != kPxpFrameHeaderBytes + length)
    refuseFrame("frame_invalid", "PXP frame length does not match its header.");
  if (afterHandshake && isHandshakeType(type))
    refuseFrame("frame_invalid", "Cleartext frame is forbidden after handshake.");
  if (type == PxpFrameType::PreauthError) {
    const auto code = readLittleEndian(bytes.subspan(kPxpFrameHeaderBytes, 2));
    if (code < 1 || code > 6) refuseFrame("unsupported_value", "Unsupported PREAUTH_ERROR code.");
  }
  PxpFrame frame;
  frame.type = type;
  frame.sequence = sequence;
  frame.payload.assign(bytes.begin() + kPxpFrameHeaderBytes, bytes.end());
  return frame;
}

// Writes 12 + 32 + 4 + 2 = 50 bytes, in the order of the offsets in decodePxpHelloCore. A HELLO
// payload has 66, so 16 more are needed besides the core.
Bytes encodePxpHelloCore(const PxpHelloCore& core) {
  if (core.sid.size() != 12 || core.responderPublicKey.size() != 32)
    refuseFrame("frame_invalid", "HELLO core fields have invalid lengths.");
  Bytes out(core.sid);
  out.insert(out.end(), core.responderPublicKey.begin(), core.responderPublicKey.end());
  out.push_back(core.responderCaps);
  out.push_back(core.transport);
  out.push_back(core.audioProfile);
  out.push_back(core.phyRev);
  putLittleEndian(out, core.negotiationAttempt, 2);
  return out;
}

PxpHelloCore decodePxpHelloCore(ByteView core) {
  if (core.size() != kPxpHelloCoreBytes) refuseFrame("frame_invalid", "HELLO payload must be exactly 66 bytes.");
  PxpHelloCore hello;
  hello.sid.assign(core.begin(), core.begin() + 12);
  hello.responderPublicKey.assign(core.begin() + 12, core.begin() + 44);
  hello.responderCaps = core[44];
  hello.transport = core[45];
  hello.audioProfile = core[46];
  hello.phyRev = core[47];
  hello.negotiationAttempt = static_cast<std::uint16_t>(readLittleEndian(core.subspan(48, 2)));
  return hello;
}

// Writes 12 + 4 + 2 = 18 of the ACK payload's 34 bytes. The status goes out as given; the decoder
// refuses values above 5.
Bytes encodePxpAckCore(const PxpAckCore& core) {
  if (core.sid.size() != 12) refuseFrame("frame_invalid", "ACK core fields have invalid lengths.");
  Bytes out(core.sid);
  out.push_back(core.transport);
  out.push_back(core.status);
  out.push_back(core.audioProfile);
  out.push_back(core.phyRev);
  putLittleEndian(out, core.negotiationAttempt, 2);
  return out;
}

PxpAckCore decodePxpAckCore(ByteView core) {
  if (core.size() != kPxpAckCoreBytes) refuseFrame("frame_invalid", "ACK payload must be exactly 34 bytes.");
  PxpAckCore ack;
  ack.sid.assign(core.begin(), core.begin() + 12);
  ack.transport = core[12];
  ack.status = core[13];
  ack.audioProfile = core[14];
  ack.phyRev = core[15];
  ack.negotiationAttempt = static_cast<std::uint16_t>(readLittleEndian(core.subspan(16, 2)));
  if (ack.status > 5) refuseFrame("unsupported_value", "Unsupported ACK status.");
  return ack;
}

// The kind fixes the length, which parsePxpControl demands exactly: READY is 1 byte, a receipt or
// NACK 1 + 1 + 8 = 10, CLOSE and ERROR 1 + 2 = 3.
Bytes encodePxpControl(const PxpControl& control) {
  Bytes out{static_cast<std::uint8_t>(control.kind)};
  switch (control.kind) {
    case PxpControlKind::Ready:
      break;
    case PxpControlKind::Receipt:
    case PxpControlKind::Nack:
      out.push_back(static_cast<std::uint8_t>(control.direction));
      putBigEndian(out, control.sequence, 8);
      break;
    case PxpControlKind::Close:
    case PxpControlKind::Error:
      putLittleEndian(out, control.value, 2);
      break;
  }
  return out;
}

PxpControl parsePxpControl(ByteView plaintext) {
  if (plaintext.empty()) refuseFrame("frame_invalid", "Authenticated control length is invalid.");
  PxpControl control;
  switch (plaintext[0]) {
    case 1:
      if (plaintext.size() != 1) refuseFrame("frame_invalid", "READY has trailing bytes.");
      control.kind = PxpControlKind::Ready;
      return control;
    case 2:
    case 3:
      if (plaintext.size() != 10) refuseFrame("frame_invalid", "Receipt control length is invalid.");
      if (plaintext[1] != 1 && plaintext[1] != 2) refuseFrame("frame_invalid", "Invalid PXP direction.");
      control.kind = static_cast<PxpControlKind>(plaintext[0]);
      control.direction = static_cast<PxpDirection>(plaintext[1]);
      control.sequence = readBigEndian(plaintext.subspan(2, 8));
      return control;
    case 4:
    case 5: {
      if (plaintext.size() != 3) refuseFrame("frame_invalid", "Authenticated control length is invalid.");
      control.kind = static_cast<PxpControlKind>(plaintext[0]);
      control.value = static_cast<std::uint16_t>(readLittleEndian(plaintext.subspan(1, 2)));
      // CLOSE allows 0 to 6 and ERROR 1 to 7: zero is a valid reason for closing but not a valid
      // error code.
      if (control.kind == PxpControlKind::Close && control.value > 6)
        refuseFrame("unsupported_value", "Unsupported CLOSE reason.");
      if (control.kind == PxpControlKind::Error && (control.value < 1 || control.value > 7))
        refuseFrame("unsupported_value", "Unsupported ERROR code.");
      return control;
    }
    default:
      refuseFrame("unsupported_value", "Unsupported authenticated control kind.");
  }
}

// Looks at size and marker only; parsePxpChunkEnvelope checks the indices. An encoded application
// payload starts with the high byte of its type length, so one with a type name under 256 bytes
// starts with 0 and does not match.
bool isPxpChunkEnvelope(ByteView plaintext) {
  return plaintext.size() >= kChunkHeaderBytes && plaintext[0] == kChunkMarker;
}

// Index 1 of 3 becomes 01 01 00 03 00, followed by the bytes. The limit of 65,535 keeps both
// numbers within their two-byte fields.
Bytes encodePxpChunkEnvelope(std::uint32_t chunkIndex, std::uint32_t chunkCount, ByteView bytes) {
  if (chunkCount < 1 || chunkCount > 65535 || chunkIndex >= chunkCount)
    throw core::Error("Invalid PXP chunk indices.");
  Bytes out{kChunkMarker};
  putLittleEndian(out, chunkIndex, 2);
  putLittleEndian(out, chunkCount, 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

PxpChunkEnvelope parsePxpChunkEnvelope(ByteView plaintext) {
  if (!isPxpChunkEnvelope(plaintext)) throw core::Error("Not a PXP chunk envelope.");
  PxpChunkEnvelope envelope;
  envelope.chunkIndex = static_cast<std::uint16_t>(readLittleEndian(plaintext.subspan(1, 2)));
  envelope.chunkCount = static_cast<std::uint16_t>(readLittleEndian(plaintext.subspan(3, 2)));
  if (envelope.chunkCount < 1 || envelope.chunkIndex >= envelope.chunkCount)
    throw core::Error("Invalid PXP chunk indices.");
  envelope.bytes.assign(plaintext.begin() + kChunkHeaderBytes, plaintext.end());
  return envelope;
}

// Type "test" with a 290-byte body gives 00 04, the four letters, 22 01 00 00 and the body. The
// two limits are the largest values the length fields can hold.
Bytes encodePxpAppPayload(const std::string& appType, ByteView body) {
  if (appType.size() > 65535) refuseFrame("app_payload_invalid", "Application type too long.");
  if (body.size() > 4294967295ull) refuseFrame("app_payload_invalid", "Application body too long.");
  Bytes out;
  out.reserve(6 + appType.size() + body.size());
  putBigEndian(out, appType.size(), 2);
  out.insert(out.end(), appType.begin(), appType.end());
  putLittleEndian(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

PxpAppPayload decodePxpAppPayload(ByteView bytes) {
  // Six is the size of the two length fields alone, so an empty type with an empty body passes.
  if (bytes.size() < 6) refuseFrame("app_payload_invalid", "Application payload too short.");
  const std::size_t typeLength = static_cast<std::size_t>(readBigEndian(bytes.subspan(0, 2)));
  if (bytes.size() < 2 + typeLength + 4) refuseFrame("app_payload_invalid", "Application type length invalid.");
  const std::uint64_t bodyLength = readLittleEndian(bytes.subspan(2 + typeLength, 4));
  // The body length comes from four bytes but is held in 64 bits, so the sum cannot wrap.
  if (bytes.size() != 6 + typeLength + bodyLength)
    refuseFrame("app_payload_invalid", "Application body length mismatch.");
  PxpAppPayload payload;
  payload.appType.assign(reinterpret_cast<const char*>(bytes.data()) + 2, typeLength);
  payload.body.assign(bytes.begin() + 6 + static_cast<std::ptrdiff_t>(typeLength), bytes.end());
  return payload;
}

// Changes nothing, so a refused frame leaves the counters as they were. Data and control share one
// sequence, and only the exact next number passes, which refuses repeated and skipped frames. An
// accepted frame needs its commit before the next check.
void PxpSessionBudget::check(PxpFrameType type, std::uint64_t sequence, std::size_t frameBytes,
                             std::size_t appBytes) const {
  if (type != PxpFrameType::Data && type != PxpFrameType::Control)
    refuseFrame("frame_invalid", "Budget accepts only encrypted frames.");
  if (sequence == kLastSequence) refuseFrame("sequence_wrap", "Directional uint64 sequence cannot wrap.");
  if (sequence != nextSequence_) refuseFrame("sequence_invalid", "Directional sequence is not exact.");
  if (frameBytes > kPxpMaxFrameBytes) refuseFrame("frame_too_large", "PXP frame exceeds 4096 bytes.");
  const bool data = type == PxpFrameType::Data;
  // Each total is tested with this frame included: with 65,000 application bytes used, 536 more
  // fit and 537 do not.
  if ((data && dataFrames_ + 1 > kMaxDataFrames) || (!data && controlFrames_ + 1 > kMaxControlFrames) ||
      dataFrames_ + controlFrames_ + 1 > kMaxFrames || appBytes_ + appBytes > kMaxAppBytes ||
      frameBytes_ + frameBytes > kMaxSerializedBytes)
    refuseFrame("resource_limit", "PXP directional session budget exceeded.");
}

// Tests nothing itself, so call it once per frame that check accepted, with the same type and
// sizes.
void PxpSessionBudget::commit(PxpFrameType type, std::size_t frameBytes, std::size_t appBytes) {
  ++nextSequence_;
  if (type == PxpFrameType::Data)
    ++dataFrames_;
  else
    ++controlFrames_;
  appBytes_ += appBytes;
  frameBytes_ += frameBytes;
}

// Both sides must have bit 2. Without a requested profile, bit 32 is tried before 64: 98 & 98 has
// both and gives profile 1, while 98 & 66 = 66 gives profile 2. A requested profile is returned as
// it is, without consulting those two bits.
std::optional<PxpTransportChoice> selectPxpTransport(std::uint8_t localCaps, std::uint8_t peerCaps,
                                                     std::optional<std::uint8_t> requestedProfile) {
  const std::uint8_t common = localCaps & peerCaps;
  if ((common & 2) == 0) return std::nullopt;
  PxpTransportChoice choice;
  if (requestedProfile)
    choice.audioProfile = *requestedProfile;
  else if (common & 32)
    choice.audioProfile = 1;
  else if (common & 64)
    choice.audioProfile = 2;
  else
    return std::nullopt;
  return choice;
}

}  // namespace obx::core::nearby

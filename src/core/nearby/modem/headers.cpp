/*
 * Writes and checks the fixed-size headers that open the two kinds of burst. The encoders fill a
 * zeroed buffer and add the CRC last, over the bytes before it. The checkers go the other way:
 * length and leading bytes first, then the CRC, and the remaining fields once the CRC has matched.
 * A bad field makes encodePhyHeader throw, while the checkers return a refusal text, since a
 * damaged header is an ordinary event for a receiver. Rules that tie PHY fields to each other are
 * applied on the checking side, in kindRuleBroken.
 */
#include "core/nearby/modem/headers.h"

#include <fmt/format.h>

#include "core/nearby/modem/fec.h"
#include "core/nearby/modem/pxp_audio_error.h"

namespace obx::core::nearby::modem {

namespace {

std::uint16_t readU16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Keeps the low 16 bits of v, so a larger value has to be stopped before the call.
void writeU16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void checkRange(const char* field, int value, int low, int high) {
  if (value < low || value > high) throw PxpAudioError(pxp_audio_code::kInvalidPayload, fmt::format("{} is out of range", field));
}

// The per-kind rules; the text of the first rule broken, or nothing.
std::optional<std::string> kindRuleBroken(const PhyHeaderFields& h) {
  const bool last = (h.flags & kFlagLastFragment) != 0;
  // The flag and the index must tell the same story: index 2 of count 3 needs the last-fragment
  // flag, index 1 of 3 must not have it.
  const bool lastAsForData = last == (h.fragmentIndex + 1 == h.fragmentCount);
  switch (static_cast<PhyKind>(h.kind)) {
    case PhyKind::Data: {
      // Rounds up: a 400-byte frame gives (400 + 191) / 192 = 3 fragments, an exact 384 gives 2.
      const int count = (h.frameLen + static_cast<int>(kMaxFragmentBytes) - 1) / static_cast<int>(kMaxFragmentBytes);
      if (h.frameLen < 1 || h.frameLen > static_cast<int>(kMaxFrameBytes) || h.fragmentLen > static_cast<int>(kMaxFragmentBytes) ||
          h.fragmentLen > h.frameLen) {
        return "invalid DATA lengths";
      }
      if (h.fragmentCount != count || h.fragmentIndex >= h.fragmentCount || !lastAsForData) return "inconsistent DATA count";
      // All fragments but the last are full. For 400 bytes the lengths are 192, 192 and 400 - 2 *
      // 192 = 16, so a receiver can place a fragment from its index alone.
      const int expected = h.fragmentIndex + 1 < count ? static_cast<int>(kMaxFragmentBytes)
                                                       : h.frameLen - (count - 1) * static_cast<int>(kMaxFragmentBytes);
      if (h.fragmentLen != expected) return "invalid DATA lengths";
      return std::nullopt;
    }
    case PhyKind::Ack:
    case PhyKind::Nack:
      // Receipts carry no fragment bytes, but their index, count and last flag must still agree as
      // for data.
      if (h.fragmentLen != 0 || h.fragmentIndex >= h.fragmentCount || h.frameLen > static_cast<int>(kMaxFrameBytes) || !lastAsForData) {
        return "invalid receipt fields";
      }
      // A receipt for a turn message stands for a single empty fragment; count 1 with the index
      // check above also forces index 0.
      if (h.messageId == kTurnMessageId && (!last || h.fragmentCount != 1 || h.frameLen != 0)) return "invalid TURN receipt fields";
      return std::nullopt;
    case PhyKind::Turn:
    case PhyKind::Abort:
      if (!last || h.messageId != kTurnMessageId || h.fragmentIndex != 0 || h.fragmentCount != 1 || h.frameLen != 0 || h.fragmentLen != 0) {
        return "invalid control fields";
      }
      return std::nullopt;
  }
  return "unknown PHY kind";
}

}  // namespace

Bytes encodePhyHeader(const PhyHeaderFields& f) {
  if (f.profile != 1 && f.profile != 2) {
    throw PxpAudioError(pxp_audio_code::kInvalidProfile, fmt::format("invalid audio profile: {}", f.profile));
  }
  // These ranges guard the narrowing casts below: without them a fragmentIndex of 256 would be
  // written as 0. They look at one field at a time, so a header can be built here and still break
  // a rule of its kind.
  checkRange("kind", f.kind, 0, 5);
  checkRange("flags", f.flags, 0, 255);
  checkRange("txSeq", f.txSeq, 0, 65535);
  checkRange("messageId", f.messageId, 0, 65535);
  checkRange("fragmentIndex", f.fragmentIndex, 0, 255);
  checkRange("fragmentCount", f.fragmentCount, 0, 255);
  checkRange("frameLen", f.frameLen, 0, static_cast<int>(kMaxFrameBytes));
  checkRange("fragmentLen", f.fragmentLen, 0, static_cast<int>(kMaxFragmentBytes));
  // The copy below takes the whole sid, so a longer one would run over the fragment fields from
  // byte 22 on.
  if (f.sid.size() != kSidBytes) throw PxpAudioError(pxp_audio_code::kInvalidPayload, "sid must contain 12 raw bytes");
  Bytes h(kPhyHeaderBytes, 0);
  h[0] = 'P';
  h[1] = static_cast<std::uint8_t>('0' + f.profile);
  h[2] = kHeaderVersion;
  h[3] = static_cast<std::uint8_t>(f.profile);
  h[4] = static_cast<std::uint8_t>(f.kind);
  h[5] = static_cast<std::uint8_t>(f.flags);
  writeU16(h, 6, static_cast<unsigned>(f.txSeq));
  writeU16(h, 8, static_cast<unsigned>(f.messageId));
  std::copy(f.sid.begin(), f.sid.end(), h.begin() + 10);
  h[22] = static_cast<std::uint8_t>(f.fragmentIndex);
  h[23] = static_cast<std::uint8_t>(f.fragmentCount);
  writeU16(h, 24, static_cast<unsigned>(f.frameLen));
  writeU16(h, 26, static_cast<unsigned>(f.fragmentLen));
  writeU16(h, kPhyHeaderCrcOffset, crc16CcittFalse(ByteView(h).first(kPhyHeaderCrcOffset)));
  return h;
}

Result<PhyHeaderFields> checkPhyHeader(ByteView h, int profile, const std::optional<Bytes>& expectedSid) {
  if (h.size() != kPhyHeaderBytes) return fail("invalid PHY header length");
  if (h[0] != 'P' || h[1] != static_cast<std::uint8_t>('0' + profile)) return fail("wrong magic");
  // Either known profile passes here. One that differs from the receiver's is reported after the
  // CRC, when the byte is known to have arrived intact.
  if (h[2] != kHeaderVersion || (h[3] != 1 && h[3] != 2)) return fail("wrong revision or profile");
  if (readU16(h, kPhyHeaderCrcOffset) != crc16CcittFalse(h.first(kPhyHeaderCrcOffset))) return fail("header CRC mismatch");
  if (h[4] < 1 || h[4] > 5) return fail("unknown PHY kind");
  if (h[3] != profile) return fail("wrong profile");
  if ((h[5] & ~(kFlagLastFragment | kFlagSessionKeys)) != 0) return fail("reserved flags set");
  // The four-iterator form compares lengths too, so an expected SID that is not 12 bytes long
  // cannot match.
  if (expectedSid && !std::equal(expectedSid->begin(), expectedSid->end(), h.begin() + 10, h.begin() + 22)) return fail("wrong SID");
  PhyHeaderFields f;
  f.profile = h[3];
  f.kind = h[4];
  f.flags = h[5];
  f.txSeq = readU16(h, 6);
  f.messageId = readU16(h, 8);
  f.sid.assign(h.begin() + 10, h.begin() + 22);
  f.fragmentIndex = h[22];
  f.fragmentCount = h[23];
  f.frameLen = readU16(h, 24);
  f.fragmentLen = readU16(h, 26);
  if (auto broken = kindRuleBroken(f)) return fail(*broken);
  return f;
}

Bytes encodeMsgHeader(int profile, ByteView wire) {
  Bytes h(kMsgHeaderBytes, 0);
  h[0] = 'M';
  h[1] = static_cast<std::uint8_t>('0' + profile);
  h[2] = kHeaderVersion;
  h[3] = static_cast<std::uint8_t>(profile);
  h[4] = 1;
  // The length is not checked here: the caller must keep the wire within the MSG limits, or the
  // cast to 16 bits would drop the high part.
  writeU16(h, 6, static_cast<unsigned>(wire.size()));
  // 223 bytes make one block, 224 make two, and the largest wire, 1,536 bytes, makes seven.
  h[8] = static_cast<std::uint8_t>(msgBlockCount(wire.size()));
  const std::uint32_t crc = crc32c(wire);
  for (int i = 0; i < 4; ++i) h[10 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  writeU16(h, 14, crc16CcittFalse(ByteView(h).first(14)));
  return h;
}

Result<MsgHeaderInfo> checkMsgHeader(ByteView h, int profile) {
  if (h.size() != kMsgHeaderBytes) return fail("invalid MSG header length");
  if (h[0] != 'M' || h[1] != static_cast<std::uint8_t>('0' + profile) || h[2] != kHeaderVersion || h[3] != profile || h[4] != 1 ||
      h[5] != 0 || h[9] != 0) {
    return fail("invalid MSG header fields");
  }
  if (readU16(h, 14) != crc16CcittFalse(h.first(14))) return fail("MSG header CRC mismatch");
  MsgHeaderInfo info;
  info.wireLength = readU16(h, 6);
  info.blockCount = h[8];
  // Widening before the shift matters: h[13] << 24 as a plain int could reach the sign bit.
  info.wireCrc32c = static_cast<std::uint32_t>(h[10]) | (static_cast<std::uint32_t>(h[11]) << 8) |
                    (static_cast<std::uint32_t>(h[12]) << 16) | (static_cast<std::uint32_t>(h[13]) << 24);
  // The count must follow from the length, because the receiver splits the payload into blocks by
  // the length alone.
  if (info.wireLength < kMinMsgWireBytes || info.wireLength > kMaxMsgWireBytes || info.blockCount != msgBlockCount(info.wireLength)) {
    return fail("invalid MSG header length or count");
  }
  return info;
}

}  // namespace obx::core::nearby::modem

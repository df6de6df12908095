/*
 * Turns a header and its payload into burst samples: bytes are Reed-Solomon coded, convolution
 * coded and interleaved, then assembled with the header bits into one waveform. Headers skip the
 * Reed-Solomon step. The PHY path codes a single block that ends in a CRC-16, while the MSG path
 * splits a longer wire into blocks. Arguments are checked first, and the first failure is returned
 * as a text in the Result.
 */
#include "core/nearby/modem/bursts.h"

#include "core/nearby/modem/fec.h"
#include "core/nearby/modem/headers.h"

namespace obx::core::nearby::modem {

namespace {

Result<Bits> codedHeaderBits(ByteView header, const char* lengthError) {
  // Both header kinds must fill the same number of bits: interleaving pads the 492 coded bits of a
  // PHY header and the 268 of an MSG header to 512.
  Bits bits = interleave(convEncode(header));
  if (bits.size() != kHeaderCodedBits) return fail(lengthError);
  return bits;
}

}  // namespace

Result<PhyBurstStages> buildPhyBurst(ByteView header, ByteView fragment, ByteView tag, int profile) {
  const ProfileSpec* spec = profileSpec(profile);
  if (spec == nullptr) return fail("invalid audio profile: " + std::to_string(profile));
  // Has to come before the fixed indexes below, which read as far as byte 27.
  if (header.size() != kPhyHeaderBytes) return fail("invalid PHY header length");
  if (fragment.size() > kMaxFragmentBytes) return fail("fragment too large");
  if (tag.size() != kAuthTagBytes) return fail("authTag must contain 16 bytes");
  const bool isData = header[4] == static_cast<std::uint8_t>(PhyKind::Data);
  // Little-endian length from the header: bytes 0xC0, 0x00 mean 192. It is compared only for DATA;
  // other kinds must bring no fragment at all.
  const std::size_t fragmentLen = header[26] | (header[27] << 8);
  if ((!isData && !fragment.empty()) || (isData && fragment.size() != fragmentLen)) return fail("PHY header/payload mismatch");

  PhyBurstStages st;
  st.header.assign(header.begin(), header.end());
  st.payloadInput.assign(fragment.begin(), fragment.end());
  st.payloadInput.insert(st.payloadInput.end(), tag.begin(), tag.end());
  // Stops before the header's own CRC in bytes 28 and 29. The copy is taken before the new CRC is
  // appended, so the checksum doesn't cover itself.
  Bytes covered(header.begin(), header.begin() + 28);
  covered.insert(covered.end(), st.payloadInput.begin(), st.payloadInput.end());
  const std::uint16_t crc = crc16CcittFalse(covered);
  st.payloadInput.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  st.payloadInput.push_back(static_cast<std::uint8_t>(crc >> 8));
  // With an empty fragment, 16 tag bytes and 2 CRC bytes go in and 50 bytes come out, 32 of them
  // parity.
  auto rs = rsEncode(st.payloadInput);
  if (!rs.ok()) return fail(rs.error());
  st.shortenedRs = std::move(rs).value();
  // Stored only as a stage. The helper below encodes the header again for the bits that go into
  // the burst.
  st.headerConvolutionBits = convEncode(header);
  auto headerBits = codedHeaderBits(header, "invalid header coded length");
  if (!headerBits.ok()) return fail(headerBits.error());
  st.headerInterleaverBits = std::move(headerBits).value();
  st.convolutionBits = convEncode(st.shortenedRs);
  st.interleaverBits = interleave(st.convolutionBits);
  // Copied out of the profile table, so the stages stand on their own.
  st.occupiedBins.assign(spec->occupiedBins.begin(), spec->occupiedBins.end());
  st.trainingSigns.assign(spec->trainingSigns.begin(), spec->trainingSigns.end());
  st.chirpPcm = chirpSamples(*spec);
  st.trainingPcm = trainingSymbol(*spec);
  auto burst = assembleBurst(*spec, st.headerInterleaverBits, st.interleaverBits, "invalid burst amplitude");
  if (!burst.ok()) return fail(burst.error());
  st.burstPcm = std::move(burst).value();
  return st;
}

Result<MsgBurstStages> buildMsgBurst(ByteView wire, int profile) {
  const ProfileSpec* spec = profileSpec(profile);
  if (spec == nullptr) return fail("invalid MSG profile");
  if (wire.size() < kMinMsgWireBytes || wire.size() > kMaxMsgWireBytes) return fail("invalid MSG wire length");
  MsgBurstStages st;
  st.header = encodeMsgHeader(profile, wire);
  auto headerBits = codedHeaderBits(st.header, "invalid MSG header coded length");
  if (!headerBits.ok()) return fail(headerBits.error());
  st.headerInterleaverBits = std::move(headerBits).value();
  Bits payload;
  // Full blocks first, then the rest: 1536 bytes give six blocks of 223 and one of 198. The length
  // check above rules out an empty wire, so at least one block is coded.
  for (std::size_t at = 0; at < wire.size(); at += kRsDataBytes) {
    const ByteView block = wire.subspan(at, std::min(kRsDataBytes, wire.size() - at));
    st.sourceBlockLengths.push_back(block.size());
    auto rs = rsEncode(block);
    if (!rs.ok()) return fail(rs.error());
    // The block is moved into the vector before it is convolution coded, so the next line must
    // read it through back() and no longer through `rs`.
    st.shortenedRsBlocks.push_back(std::move(rs).value());
    st.convolutionBlocks.push_back(convEncode(st.shortenedRsBlocks.back()));
    st.interleaverBlocks.push_back(interleave(st.convolutionBlocks.back()));
    // Each block was padded by its own interleaver pass, so the burst payload is a plain
    // concatenation: 6 x 4096 + 3840 bits for a 1536-byte wire.
    payload.insert(payload.end(), st.interleaverBlocks.back().begin(), st.interleaverBlocks.back().end());
  }
  auto burst = assembleBurst(*spec, st.headerInterleaverBits, payload, "invalid MSG burst amplitude");
  if (!burst.ok()) return fail(burst.error());
  st.burstPcm = std::move(burst).value();
  return st;
}

Result<Bytes> buildMsgPdu(ByteView wire, int profile) {
  if (profileSpec(profile) == nullptr) return fail("invalid MSG profile");
  if (wire.size() < kMinMsgWireBytes || wire.size() > kMaxMsgWireBytes) return fail("invalid MSG wire length");
  Bytes pdu = encodeMsgHeader(profile, wire);
  pdu.insert(pdu.end(), wire.begin(), wire.end());
  return pdu;
}

Result<Bytes> unpackMsgPdu(ByteView pdu, int profile) {
  // Clamping keeps first() within a short PDU. The header check then refuses the wrong length, and
  // that refusal is what makes the subspan below valid.
  auto info = checkMsgHeader(pdu.first(std::min(pdu.size(), kMsgHeaderBytes)), profile);
  if (!info.ok()) return fail(info.error());
  const ByteView wire = pdu.subspan(kMsgHeaderBytes);
  // Compared before the checksum, so missing or extra bytes are reported as a length mismatch and
  // not as a CRC mismatch.
  if (wire.size() != info.value().wireLength) return fail("MSG wire length mismatch");
  if (crc32c(wire) != info.value().wireCrc32c) return fail("MSG wire CRC-32C mismatch");
  return Bytes(wire.begin(), wire.end());
}

}  // namespace obx::core::nearby::modem

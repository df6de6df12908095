/*
 * Pins the modem's output to exact sizes, header bytes and error texts. Burst tests follow a
 * payload through its coding stages to the sample count, and header tests build a good header,
 * break one rule and compare the receiver's message. Two error styles meet here: the encoders and
 * receiver constructors throw PxpAudioError with a code, while the builders and header checks
 * return a Result. Edited headers usually get a new CRC, since a stale one would hide the rule
 * under test.
 */
#include "core/nearby/modem/bursts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/nearby/modem/fec.h"
#include "core/nearby/modem/headers.h"
#include "core/nearby/modem/modem.h"

namespace obx::core::nearby::modem {
namespace {

// Performs no checks, so the tests can ask for combinations that a receiver must refuse. Kinds 4
// and 5 are control bursts and carry the reserved turn message id; the others get an ordinary 12.
PhyHeaderFields fields(int kind, int frameLen, int index, int count, int fragmentLen, int flags) {
  PhyHeaderFields f;
  f.profile = 1;
  f.kind = kind;
  f.flags = flags;
  f.txSeq = 40000;
  f.messageId = kind >= 4 ? kTurnMessageId : 12;
  f.sid = Bytes(kSidBytes, 0xC3);
  f.fragmentIndex = index;
  f.fragmentCount = count;
  f.frameLen = frameLen;
  f.fragmentLen = fragmentLen;
  return f;
}

// The smallest valid burst: no frame, no fragment, and index 0 of 1, which makes it the last
// fragment and so requires the flag.
PhyHeaderFields receiptHeader() { return fields(static_cast<int>(PhyKind::Ack), 0, 0, 1, 0, kFlagLastFragment); }

Bytes turnReceipt(int flags, int index, int count, int frameLen) {
  PhyHeaderFields f = fields(static_cast<int>(PhyKind::Ack), frameLen, index, count, 0, flags);
  // Replaces the 12 that `fields` gives to an Ack. The turn id on a receipt switches the receiver
  // to the stricter TURN receipt rules.
  f.messageId = kTurnMessageId;
  return encodePhyHeader(f);
}

void expectError(const std::function<void()>& call, const char* code, const std::string& text) {
  try {
    call();
    // Reached only when the call returns normally. ADD_FAILURE records the failure without
    // throwing, so the handler below isn't involved.
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const PxpAudioError& e) {
    EXPECT_EQ(e.code(), code) << text;
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(ModemBursts, VersionText) { EXPECT_EQ(pxpAudioVersion(), "2.0.0-phy-rev2"); }

TEST(ModemBursts, EmptyFragmentBurstLayout) {
  // The same 1024 payload bits take 64 symbols at 16 bits each in profile 1, and 128 symbols at 8
  // bits each in profile 2.
  const struct {
    int profile;
    std::size_t payloadSymbols;
    std::size_t samples;
  } cases[] = {{1, 64, 49024}, {2, 128, 102336}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    PhyHeaderFields f = receiptHeader();
    f.profile = c.profile;
    const Bytes header = encodePhyHeader(f);
    const auto st = buildPhyBurst(header, {}, Bytes(16, 0xAB), c.profile).value();
    // The chain for an empty fragment: 18 input bytes, 50 after Reed-Solomon, 812 coded bits, then
    // 1024 after padding to a multiple of 256. The 30-byte header goes from 492 to 512 bits in the
    // same way.
    EXPECT_EQ(st.headerConvolutionBits.size(), 492u);
    EXPECT_EQ(st.headerInterleaverBits.size(), 512u);
    EXPECT_EQ(st.payloadInput.size(), 18u);
    EXPECT_EQ(st.shortenedRs.size(), 50u);
    EXPECT_EQ(st.convolutionBits.size(), 812u);
    EXPECT_EQ(st.interleaverBits.size(), 1024u);
    const ProfileSpec& spec = *profileSpec(c.profile);
    EXPECT_EQ(spec.symbolsForBits(st.interleaverBits.size()), c.payloadSymbols);
    EXPECT_EQ(st.burstPcm.size(), c.samples);
    EXPECT_EQ(st.burstPcm.size(), spec.burstSamples(1024));
    EXPECT_EQ(st.chirpPcm.size(), 3072u);
    EXPECT_EQ(st.trainingPcm.size(), spec.symbolSamples());
    EXPECT_EQ(st.occupiedBins.size(), c.profile == 1 ? 20u : 10u);
    // The peak is taken over the absolute value, so a negative swing counts too. It must hit the
    // target level closely, and both profiles share that level.
    double peak = 0.0;
    for (float v : st.burstPcm) peak = std::max(peak, static_cast<double>(std::abs(v)));
    EXPECT_NEAR(peak, 0.25118864, 1e-7);
    EXPECT_NEAR(st.burstPcm.back(), 0.0f, 1e-9);  // the tail fades to silence
    // The payload input ends with the CRC-16 of header bytes 0-27, fragment and tag.
    Bytes covered(header.begin(), header.begin() + 28);
    // The fragment is empty, so the 16 tag bytes follow the header part directly.
    covered.insert(covered.end(), 16, 0xAB);
    const std::uint16_t crc = crc16CcittFalse(covered);
    // The CRC comes right after the 16 tag bytes, low byte first.
    EXPECT_EQ(st.payloadInput[16], crc & 0xFF);
    EXPECT_EQ(st.payloadInput[17], crc >> 8);
  }
}

TEST(ModemBursts, FullFragmentBurstLengths) {
  for (int profile : {1, 2}) {
    PhyHeaderFields f = fields(1, 192, 0, 1, 192, kFlagLastFragment);
    f.profile = profile;
    // 192 + 18 bytes become 242 with parity and 3884 coded bits, padded to 4096. That is 256
    // symbols in profile 1 against 64 for the empty fragment, and the 192 extra symbols of 352
    // samples account for 116608 - 49024 = 67584.
    const auto samples = encodePhyDataBurst(encodePhyHeader(f), Bytes(192, 7), Bytes(16, 1), profile);
    EXPECT_EQ(samples.size(), profile == 1 ? 116608u : 249792u);
    EXPECT_EQ(phyPayloadCodedBits(192), 16u * 192 + 812);
  }
}

TEST(ModemBursts, MsgHeaderAndBlocks) {
  // 1536 is the largest wire accepted, which covers both full blocks and a shorter last one.
  const Bytes wire(1536, 0x5C);
  const auto st = buildMsgBurst(wire, 1).value();
  EXPECT_EQ(st.header.size(), 16u);
  EXPECT_EQ(convEncode(st.header).size(), 268u);
  EXPECT_EQ(st.headerInterleaverBits.size(), 512u);
  // 6 x 223 = 1338 leaves 198 bytes. With 32 parity bytes the last block has 230, which gives 3692
  // coded bits and 3840 after padding.
  EXPECT_EQ(st.sourceBlockLengths, (std::vector<std::size_t>{223, 223, 223, 223, 223, 223, 198}));
  ASSERT_EQ(st.shortenedRsBlocks.size(), 7u);
  EXPECT_EQ(st.shortenedRsBlocks.back().size(), 230u);
  EXPECT_EQ(st.convolutionBlocks.back().size(), convCodedBits(230));
  EXPECT_EQ(st.interleaverBlocks.back().size(), 3840u);
  const auto burst = encodeMsgAudioBurst(wire);
  EXPECT_EQ(burst.profileId, 1);
  EXPECT_EQ(burst.wireByteLength, 1536u);
  EXPECT_EQ(burst.samples.size(), profileSpec(1)->burstSamples(6 * 4096 + 3840));
  // Header fields: magic, version, profile, 1, 0, length, block count, 0, CRC-32C, CRC-16.
  const Bytes& h = st.header;
  // The length is little-endian: 1536 is 0x0600, so 0x00 comes before 0x06.
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 10), (Bytes{'M', '1', 2, 1, 1, 0, 0x00, 0x06, 7, 0}));
  const std::uint32_t crc = crc32c(wire);
  // The top byte is cast first, because shifting it by 24 as an int could run into the sign bit.
  EXPECT_EQ(h[10] | (h[11] << 8) | (h[12] << 16) | (static_cast<std::uint32_t>(h[13]) << 24), crc);
}

// The code tells which layer refused. Profile, tag and wire size are caught by the wrapper with
// codes of their own, while texts coming from the builders arrive under "wasm_error".
TEST(ModemBursts, WrapperAndModuleErrors) {
  const Bytes header = encodePhyHeader(receiptHeader());
  const Bytes tag(16, 1);
  const Bytes wire(100, 2);
  expectError([] { encodePhyChirp(3); }, "invalid_profile", "invalid audio profile: 3");
  expectError([&] { encodePhyDataBurst(header, {}, tag, 0); }, "invalid_profile", "invalid audio profile: 0");
  expectError([&] { encodePhyDataBurst(header, {}, Bytes(15), 1); }, "invalid_payload", "authTag must contain 16 bytes");
  expectError([&] { encodePhyDataBurst(Bytes(29), {}, tag, 1); }, "wasm_error", "invalid PHY header length");
  expectError([&] { encodePhyDataBurst(header, Bytes(193), tag, 1); }, "wasm_error", "fragment too large");
  // The header is a receipt, so a fragment of any size contradicts it. The DATA case below fails
  // differently: its header declares 10 bytes and 9 are given.
  expectError([&] { encodePhyDataBurst(header, Bytes(5), tag, 1); }, "wasm_error", "PHY header/payload mismatch");
  const Bytes data = encodePhyHeader(fields(1, 10, 0, 1, 10, kFlagLastFragment));
  expectError([&] { encodePhyDataBurst(data, Bytes(9), tag, 1); }, "wasm_error", "PHY header/payload mismatch");
  expectError([&] { encodeMsgAudioBurst(Bytes(7)); }, "payload_too_large", "wire exceeds MSG-Audio size limit");
  expectError([&] { encodeMsgAudioBurst(Bytes(1537), 2); }, "payload_too_large", "wire exceeds MSG-Audio size limit");
  expectError([&] { encodeMsgAudioBurst(wire, 0); }, "invalid_profile", "invalid MSG audio profile: 0");
  expectError([] { PxpPhyReceiver r(3); }, "invalid_profile", "invalid audio profile: 3");
  expectError([] { PxpPhyReceiver r(1, ByteView(Bytes(11))); }, "invalid_payload", "expectedSid must contain 12 raw bytes");
  expectError([] { MsgAudioReceiver r(9); }, "invalid_profile", "invalid MSG audio profile: 9");
  // One NaN among the samples is enough to refuse the whole input.
  expectError([] { resampleSinc64(std::vector<float>{1.0f, NAN}, 44100, 48000); }, "wasm_error", "invalid stateful resampler input");
  // The builders are called directly here, so the error comes back in the Result and nothing is
  // thrown.
  EXPECT_EQ(buildMsgBurst(Bytes(7), 1).error(), "invalid MSG wire length");
  EXPECT_EQ(buildMsgBurst(wire, 3).error(), "invalid MSG profile");
  // Both limits are inclusive: 8 and 1536 pass, while 7 and 1537 fail.
  EXPECT_TRUE(isMsgAudioWireSize(8));
  EXPECT_TRUE(isMsgAudioWireSize(1536));
  EXPECT_FALSE(isMsgAudioWireSize(7));
  EXPECT_FALSE(isMsgAudioWireSize(1537));
}

TEST(ModemHeaders, EncoderChecksEveryField) {
  PhyHeaderFields f = receiptHeader();
  // Checked apart from the table because a bad profile has its own code, "invalid_profile", where
  // the other fields share "invalid_payload".
  f.profile = 3;
  expectError([&] { encodePhyHeader(f); }, "invalid_profile", "invalid audio profile: 3");
  // Pointers to members let one loop reach any of the int fields. The fields are wider than their
  // places in the header, so a value such as 65536 can be stored and then refused instead of
  // silently wrapping.
  const struct {
    int PhyHeaderFields::*field;
    int value;
    const char* text;
  } cases[] = {
      {&PhyHeaderFields::kind, 6, "kind is out of range"},
      {&PhyHeaderFields::flags, 256, "flags is out of range"},
      {&PhyHeaderFields::txSeq, 65536, "txSeq is out of range"},
      {&PhyHeaderFields::messageId, -1, "messageId is out of range"},
      {&PhyHeaderFields::fragmentIndex, 256, "fragmentIndex is out of range"},
      {&PhyHeaderFields::fragmentCount, -1, "fragmentCount is out of range"},
      {&PhyHeaderFields::frameLen, 4097, "frameLen is out of range"},
      {&PhyHeaderFields::fragmentLen, 193, "fragmentLen is out of range"},
  };
  for (const auto& c : cases) {
    // A new valid header for each case, so just one field is out of range when the encoder runs.
    PhyHeaderFields g = receiptHeader();
    g.*c.field = c.value;
    expectError([&] { encodePhyHeader(g); }, "invalid_payload", c.text);
  }
  PhyHeaderFields g = receiptHeader();
  g.sid = Bytes(13);
  expectError([&] { encodePhyHeader(g); }, "invalid_payload", "sid must contain 12 raw bytes");
}

// Rewrites a header's trailing CRC-16 after a change, so that only the field rule is broken.
Bytes withCrc(Bytes h) {
  // The CRC always occupies the last two bytes, so one helper serves both headers: it covers bytes
  // 0 to 27 of a 30-byte PHY header and 0 to 13 of a 16-byte MSG header.
  const std::size_t at = h.size() - 2;
  const std::uint16_t crc = crc16CcittFalse(ByteView(h).first(at));
  h[at] = static_cast<std::uint8_t>(crc & 0xFF);
  h[at + 1] = static_cast<std::uint8_t>(crc >> 8);
  return h;
}

TEST(ModemHeaders, ReceiverChecksAndTheirTexts) {
  const std::optional<Bytes> sid = Bytes(kSidBytes, 0xC3);
  const Bytes ack = encodePhyHeader(receiptHeader());
  const Bytes turn = encodePhyHeader(fields(4, 0, 0, 1, 0, kFlagLastFragment));
  // The middle of a 400-byte frame, which splits into 192, 192 and 16. Index 1 of 3 must therefore
  // carry a full 192 bytes and no last-fragment flag.
  const Bytes middle = encodePhyHeader(fields(1, 400, 1, 3, 192, kFlagSessionKeys));
  for (const Bytes& good : {ack, turn, middle, encodePhyHeader(fields(1, 400, 2, 3, 16, 3)), encodePhyHeader(fields(5, 0, 0, 1, 0, 1)),
                            encodePhyHeader(fields(3, 400, 0, 3, 0, 0))}) {
    EXPECT_TRUE(checkPhyHeader(good, 1, sid).ok()) << checkPhyHeader(good, 1, sid).error();
  }
  // Works on a copy, so the good headers can be reused. Passing false leaves the old CRC in place,
  // which is how the "header CRC mismatch" case arises.
  auto edit = [](Bytes h, std::size_t at, std::uint8_t v, bool fixCrc = true) {
    h[at] = v;
    return fixCrc ? withCrc(h) : h;
  };
  // The DATA cases vary a 400-byte frame. A middle fragment of 100 bytes is too short, a count of
  // 2 holds only 384, index 3 lies outside 0 to 2, and the last-fragment flag must be set on the
  // last index and nowhere else. Profile 7 is unknown, whereas profile 2 exists but isn't the one
  // expected, hence two texts. Flags of 5 set bit 4, which is reserved. Receipts carry no fragment
  // bytes, and a TURN receipt also needs a zero frame length and a count of 1.
  const struct {
    Bytes header;
    const char* text;
  } cases[] = {
      {Bytes(29), "invalid PHY header length"},
      {edit(ack, 1, '2'), "wrong magic"},
      {edit(ack, 2, 3), "wrong revision or profile"},
      {edit(ack, 3, 7), "wrong revision or profile"},
      {edit(ack, 12, 0, false), "header CRC mismatch"},
      {edit(ack, 4, 0), "unknown PHY kind"},
      {edit(ack, 4, 6), "unknown PHY kind"},
      {edit(ack, 3, 2), "wrong profile"},
      {edit(ack, 5, 5), "reserved flags set"},
      {edit(ack, 21, 0), "wrong SID"},
      {encodePhyHeader(fields(1, 0, 0, 0, 0, 1)), "invalid DATA lengths"},
      {encodePhyHeader(fields(1, 100, 0, 1, 101, 1)), "invalid DATA lengths"},
      {encodePhyHeader(fields(1, 400, 1, 3, 100, 0)), "invalid DATA lengths"},
      {encodePhyHeader(fields(1, 400, 0, 2, 192, 0)), "inconsistent DATA count"},
      {encodePhyHeader(fields(1, 400, 3, 3, 16, 1)), "inconsistent DATA count"},
      {encodePhyHeader(fields(1, 400, 2, 3, 16, 0)), "inconsistent DATA count"},
      {edit(middle, 5, kFlagLastFragment), "inconsistent DATA count"},
      {encodePhyHeader(fields(2, 400, 0, 3, 5, 0)), "invalid receipt fields"},
      {encodePhyHeader(fields(2, 400, 3, 3, 0, 1)), "invalid receipt fields"},
      {encodePhyHeader(fields(3, 400, 0, 3, 0, 1)), "invalid receipt fields"},
      {turnReceipt(0, 0, 2, 0), "invalid TURN receipt fields"},
      {turnReceipt(kFlagLastFragment, 0, 1, 10), "invalid TURN receipt fields"},
      {encodePhyHeader(fields(4, 0, 1, 1, 0, 1)), "invalid control fields"},
      {encodePhyHeader(fields(5, 0, 0, 1, 0, 0)), "invalid control fields"},
      {edit(turn, 8, 0), "invalid control fields"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkPhyHeader(c.header, 1, sid).error(), c.text);
  }
  // The one accepted form of a TURN receipt, the counterpart of the two refused ones in the table.
  EXPECT_TRUE(checkPhyHeader(turnReceipt(kFlagLastFragment, 0, 1, 0), 1, sid).ok());
  // Without an expected SID any SID passes.
  EXPECT_TRUE(checkPhyHeader(edit(ack, 21, 0), 1, std::nullopt).ok());
}

TEST(ModemHeaders, MsgHeaderChecksAndPdu) {
  // 300 bytes need two blocks, 223 and 77, which is the block count the header must announce.
  const Bytes wire(300, 0x42);
  const Bytes header = encodeMsgHeader(2, wire);
  const auto info = checkMsgHeader(header, 2);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().wireLength, 300u);
  EXPECT_EQ(info.value().blockCount, 2u);
  // Starts from the untouched header each time and always renews the CRC, so the field rule is
  // what fails.
  auto edit = [&](std::size_t at, std::uint8_t v) {
    Bytes h = header;
    h[at] = v;
    return withCrc(h);
  };
  Bytes badCrc = header;
  // Changes the length but keeps the old CRC; the checksum must be reported, not the length.
  badCrc[7] ^= 1;
  // The last two entries keep the block count consistent so that only the size limit is broken.
  // Bytes 7, 0 mean length 7 with one block, just under the minimum; bytes 1, 6 mean 1537 with
  // seven blocks, just over the maximum. A count of 3 for 300 bytes fails the other way round,
  // with a valid length.
  const struct {
    Bytes header;
    const char* text;
  } cases[] = {
      {Bytes(15), "invalid MSG header length"},
      {edit(0, 'P'), "invalid MSG header fields"},
      {edit(1, '1'), "invalid MSG header fields"},
      {edit(2, 1), "invalid MSG header fields"},
      {edit(3, 1), "invalid MSG header fields"},
      {edit(4, 2), "invalid MSG header fields"},
      {edit(5, 1), "invalid MSG header fields"},
      {edit(9, 1), "invalid MSG header fields"},
      {badCrc, "MSG header CRC mismatch"},
      {edit(8, 3), "invalid MSG header length or count"},
      {withCrc([&] { Bytes h = header; h[6] = 7; h[7] = 0; h[8] = 1; return h; }()), "invalid MSG header length or count"},
      {withCrc([&] { Bytes h = header; h[6] = 1; h[7] = 6; h[8] = 7; return h; }()), "invalid MSG header length or count"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkMsgHeader(c.header, 2).error(), c.text);

  const Bytes pdu = buildMsgPdu(wire, 2).value();
  EXPECT_EQ(unpackMsgPdu(pdu, 2).value(), wire);
  // The profile is part of the header, so a PDU built for profile 2 is refused by a profile 1
  // reader before its wire is looked at.
  EXPECT_EQ(unpackMsgPdu(pdu, 1).error(), "invalid MSG header fields");
  Bytes tampered = pdu;
  // Byte 100 lies beyond the 16-byte header, so the header still passes and only the checksum over
  // the wire can notice the flipped bit.
  tampered[100] ^= 0x80;
  EXPECT_EQ(unpackMsgPdu(tampered, 2).error(), "MSG wire CRC-32C mismatch");
  // One missing byte would break the CRC-32C as well; the expected text shows that the length is
  // compared first.
  EXPECT_EQ(unpackMsgPdu(ByteView(pdu).first(pdu.size() - 1), 2).error(), "MSG wire length mismatch");
  EXPECT_EQ(buildMsgPdu(Bytes(1537), 2).error(), "invalid MSG wire length");
}

TEST(ModemBursts, ParsedDecodesKeepOnlyWellShapedEntries) {
  // All four start with a 30-byte header and a 16-byte tag. Entries 1 to 3 then break one size
  // each, while entry 0 holds the largest accepted fragment of 192 bytes.
  std::vector<PhyDecode> decodes(4);
  for (auto& d : decodes) {
    d.header = Bytes(30);
    d.authTag = Bytes(16);
  }
  decodes[1].header = Bytes(29);
  decodes[2].parentBytes = Bytes(193);
  decodes[3].authTag = Bytes(15);
  decodes[0].parentBytes = Bytes(192);
  const auto kept = parsePxpPhyDecodes(decodes);
  // Badly shaped entries are dropped without an error, and the survivor is identified by its 192
  // bytes.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].parentBytes.size(), 192u);
}

}  // namespace
}  // namespace obx::core::nearby::modem

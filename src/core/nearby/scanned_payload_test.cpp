/*
 * Checks that nearby-session texts and the message frame codec agree, and that the classifier
 * tells session texts from look-alikes. Both tests start from one fixed bootstrap, turned into a
 * QR text and parsed back at a fixed time, so no result depends on the real clock. The first test
 * compares bytes in both directions; the second runs a table of texts through the classifier.
 */
#include "core/nearby/scanned_payload.h"

#include <gtest/gtest.h>

#include "core/codec/message_wire.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {
namespace {

constexpr std::int64_t kScanNowMs = 1'760'000'000'000;
// In seconds, while the scan time is in milliseconds: 1,760,000,300 s is 300,000 ms after
// `kScanNowMs`, so the text is still valid for five minutes when scanned.
constexpr std::uint32_t kScanExpiresAtSec = 1'760'000'300;

// Each byte field is filled with its own value (7, 9, 11), so a swapped or shifted field shows up
// in a comparison.
PxpBootstrapFields sessionFields() {
  PxpBootstrapFields fields;
  fields.sid = Bytes(12, 7);
  fields.initiatorPublicKey = Bytes(32, 9);
  fields.expiresAtSec = kScanExpiresAtSec;
  fields.appHint = 3;
  fields.audioProfile = 1;
  fields.phyRev = 2;
  fields.bootstrapAuthenticator = Bytes(16, 11);
  return fields;
}

std::string sessionText() { return buildPxpBootstrapQr(sessionFields()); }

// The bootstrap builds its frame by hand; the message frame codec must read and write the same bytes.
TEST(NearbyScannedPayload, BootstrapFrameIsAMessageFrame) {
  const ParsedPxpBootstrapQr parsed = parsePxpBootstrapQr(sessionText(), kScanNowMs);
  ASSERT_EQ(parsed.wireBytes.size(), kPxpBootstrapWireBytes);
  const codec::MessageEnvelope envelope = codec::decodeMessageWire(parsed.wireBytes);
  EXPECT_EQ(envelope.action, "pxp_session_v2");
  EXPECT_EQ(envelope.expiresAt, std::uint64_t{kScanExpiresAtSec} * 1000);
  EXPECT_FALSE(envelope.correlationId || envelope.senderDid || envelope.recipientDid || envelope.preview ||
               envelope.inboxEnvelopeSignature);
  const auto* payload = codec::pxpBootstrapFromPayload(envelope.action, envelope.payload);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->bootstrap, encodePxpBootstrap(parsed.bootstrap));
  // Decoding and encoding again must give back the identical bytes, not merely an equal envelope.
  EXPECT_EQ(codec::encodeMessageWire(envelope), parsed.wireBytes);
  EXPECT_EQ(parsed.wireBytes[3], 8);   // flags: expiry only
  EXPECT_EQ(parsed.wireBytes[4], 25);  // action code
  EXPECT_TRUE(codec::isPxpSessionWire(parsed.wireBytes));

  // The opposite direction: an envelope filled in from scratch, with nothing but action, expiry
  // and payload, must encode to what `wrapPxpBootstrap` builds from the same bootstrap.
  codec::MessageEnvelope built;
  built.action = "pxp_session_v2";
  built.expiresAt = std::uint64_t{kScanExpiresAtSec} * 1000;
  built.payload = codec::PxpBootstrapPayload{encodePxpBootstrap(parsed.bootstrap)};
  EXPECT_EQ(codec::encodeMessageWire(built), wrapPxpBootstrap(encodePxpBootstrap(parsed.bootstrap), kScanExpiresAtSec));
}

TEST(NearbyScannedPayload, SessionTextsAndOtherTexts) {
  const std::string text = sessionText();
  const ParsedPxpBootstrapQr parsed = parsePxpBootstrapQr(text, kScanNowMs);
  // The same frame bytes without the session prefix. The cases below put them behind another
  // prefix, in a link and on their own, and none of these may count as a session.
  const std::string frameText = util::base64UrlEncode(parsed.wireBytes);
  const struct {
    const char* label;
    std::string text;
    std::int64_t nowMs;
    codec::ScannedPayloadKind kind;
  } kCases[] = {
      {"session text", text, kScanNowMs, codec::ScannedPayloadKind::PxpSession},
      {"session text with spaces", "  " + text + "\n", kScanNowMs, codec::ScannedPayloadKind::PxpSession},
      {"expired session text", text, std::int64_t{kScanExpiresAtSec} * 1000 + 3'600'000, codec::ScannedPayloadKind::Unknown},
      {"damaged session text", text.substr(0, text.size() - 1) + "!", kScanNowMs, codec::ScannedPayloadKind::Unknown},
      {"retired prefix", "OBX-PXP1:" + frameText, kScanNowMs, codec::ScannedPayloadKind::Unknown},
      {"session frame in a link", "https://vault.example/?m=" + frameText, kScanNowMs, codec::ScannedPayloadKind::Unknown},
      {"bare session frame", frameText, kScanNowMs, codec::ScannedPayloadKind::Unknown},
      {"hosted share link", "https://vault.example/?m=T0IGAAcACAADYWJjAAAA", kScanNowMs,
       codec::ScannedPayloadKind::HostedShareOpen},
  };
  for (const auto& c : kCases) {
    const ClassifiedScan scan = classifyScannedPayload(c.text, c.nowMs);
    EXPECT_EQ(scan.payload.kind, c.kind) << c.label;
    EXPECT_EQ(scan.pxpBootstrap.has_value(), c.kind == codec::ScannedPayloadKind::PxpSession) << c.label;
    if (c.kind != codec::ScannedPayloadKind::PxpSession) continue;
    // Holds for the spaced case too: `raw` is the trimmed text, without the two leading spaces and
    // the newline.
    EXPECT_EQ(scan.payload.raw, text);
    EXPECT_EQ(scan.payload.pxpWireBytes, parsed.wireBytes);
    EXPECT_EQ(scan.pxpBootstrap->sidBytes, Bytes(12, 7));
    ASSERT_TRUE(scan.payload.envelope);
    EXPECT_EQ(scan.payload.envelope->action, "pxp_session_v2");
    EXPECT_EQ(codec::routeForScannedPayload(scan.payload), "/dashboard");
    EXPECT_EQ(codec::scannedPayloadKindLabel(scan.payload.kind), "proximity session");
  }
}

}  // namespace
}  // namespace obx::core::nearby

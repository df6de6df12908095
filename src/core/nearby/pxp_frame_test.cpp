/*
 * Pins the byte layouts, refusal codes and messages of the frame codec, and the limits of the
 * session budget and transport choice. Encoders are compared with literal bytes, so a byte order
 * swapped in both directions fails here although a round trip would still pass. Refusals run
 * through one helper that turns an exception into a code and message pair, which the tables
 * compare. The tests share no state, so they can run in any order.
 */
#include "core/nearby/pxp_frame.h"

#include <gtest/gtest.h>

#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {
namespace {

// Runs the body and returns the code and message of what it threw. A core::Error that is not a
// PxpError comes back with an empty code, so it cannot match an expected code. If nothing is
// thrown, the failure is recorded without stopping the test.
std::pair<std::string, std::string> frameRefusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const PxpError& error) {
    return {error.code(), error.what()};
  } catch (const core::Error& error) {
    return {"", error.what()};
  }
  ADD_FAILURE() << "nothing was refused";
  return {};
}

// Builds frames the encoder would not normally give: the declared length and the real payload size
// are separate, and flags are patched in at offset 1 because the encoder takes none. Casting 0 or
// 6 to the enum is well defined since its underlying type is fixed.
Bytes frameBytes(std::uint8_t type, std::uint8_t flags, std::uint64_t sequence, std::uint32_t length,
                 std::size_t actualPayload) {
  Bytes out = encodePxpFrameHeader(static_cast<PxpFrameType>(type), sequence, length);
  out[1] = flags;
  out.resize(out.size() + actualPayload, 0xAB);
  return out;
}

TEST(PxpFrame, HeaderLayout) {
  // Eight distinct sequence bytes show any reordering. The length 3 must appear as 3, 0, 0, 0
  // right after them, since it is little-endian while the sequence is big-endian.
  const Bytes frame = encodePxpFrame({PxpFrameType::Data, 0x0102030405060708ull, Bytes{9, 9, 9}});
  EXPECT_EQ(frame, (Bytes{3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 9, 9, 9}));
  const PxpFrame parsed = parsePxpFrame(frame, true);
  EXPECT_EQ(parsed.type, PxpFrameType::Data);
  EXPECT_EQ(parsed.sequence, 0x0102030405060708ull);
  EXPECT_EQ(parsed.payload, (Bytes{9, 9, 9}));
}

TEST(PxpFrame, ParseRefusals) {
  struct Case {
    const char* name;
    Bytes frame;
    bool afterHandshake;
    const char* code;
    const char* message;
  };
  // Apart from the short and mismatch rows, declared and real lengths agree, so the named rule is
  // what refuses. The thirteen zero bytes also hold type 0, so the size check has to come before
  // the type check. The last row is a well-formed ACK that only the afterHandshake flag forbids.
  const Case cases[] = {
      {"short", Bytes(13, 0), false, "frame_invalid", "PXP frame is shorter than its 14-byte header."},
      {"flags", frameBytes(3, 1, 0, 0, 0), false, "frame_invalid", "PXP v2 flags must be zero."},
      {"type 0", frameBytes(0, 0, 0, 0, 0), false, "frame_invalid", "Unsupported PXP frame type."},
      {"type 6", frameBytes(6, 0, 0, 0, 0), false, "frame_invalid", "Unsupported PXP frame type."},
      {"too large", frameBytes(3, 0, 0, 4083, 4083), false, "frame_too_large",
       "PXP frame exceeds the 4096-byte limit."},
      {"hello length", frameBytes(1, 0, 0, 65, 65), false, "frame_invalid",
       "HELLO payload must be exactly 66 bytes."},
      {"ack length", frameBytes(2, 0, 0, 35, 35), false, "frame_invalid",
       "ACK payload must be exactly 34 bytes."},
      {"preauth length", frameBytes(5, 0, 0, 3, 3), false, "frame_invalid",
       "PREAUTH_ERROR payload must be exactly 2 bytes."},
      {"hello sequence", frameBytes(1, 0, 1, 66, 66), false, "frame_invalid",
       "Handshake and preauthentication sequence must be zero."},
      {"length mismatch", frameBytes(3, 0, 0, 10, 9), false, "frame_invalid",
       "PXP frame length does not match its header."},
      {"cleartext after handshake", frameBytes(2, 0, 0, 34, 34), true, "frame_invalid",
       "Cleartext frame is forbidden after handshake."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameRefusal([&] { parsePxpFrame(c.frame, c.afterHandshake); }),
              std::make_pair(std::string(c.code), std::string(c.message)))
        << c.name;
  }
  // The largest payload allowed: 14 + 4082 = 4096 bytes, one less than the refused row with 4083.
  EXPECT_NO_THROW(parsePxpFrame(frameBytes(3, 0, 0, 4082, 4082), true));
}

TEST(PxpFrame, HandshakeCoresRoundTrip) {
  // 513 is 0x0201, so its two bytes differ and their order can be checked. They land at 48 and 49,
  // after 12 + 32 + 4 bytes of other fields.
  PxpHelloCore hello{Bytes(12, 1), Bytes(32, 2), 98, 2, 1, 2, 513};
  const Bytes helloBytes = encodePxpHelloCore(hello);
  ASSERT_EQ(helloBytes.size(), kPxpHelloCoreBytes);
  EXPECT_EQ(helloBytes[48], 1);  // attempt 513 little-endian
  EXPECT_EQ(helloBytes[49], 2);
  const PxpHelloCore back = decodePxpHelloCore(helloBytes);
  EXPECT_EQ(back.responderPublicKey, hello.responderPublicKey);
  EXPECT_EQ(back.negotiationAttempt, 513);

  PxpAckCore ack{Bytes(12, 3), 2, 5, 2, 2, 1};
  const Bytes ackBytes = encodePxpAckCore(ack);
  ASSERT_EQ(ackBytes.size(), kPxpAckCoreBytes);
  EXPECT_EQ(decodePxpAckCore(ackBytes).status, 5);
  Bytes badStatus = ackBytes;
  // Offset 13 is the status, after the 12-byte SID and the transport byte. Status 5 above is the
  // highest accepted value and 6 is the first refused.
  badStatus[13] = 6;
  EXPECT_EQ(frameRefusal([&] { decodePxpAckCore(badStatus); }).first, "unsupported_value");
}

TEST(PxpFrame, Controls) {
  EXPECT_EQ(encodePxpControl({PxpControlKind::Ready}), Bytes{1});
  // Sequence 258 is 0x0102, so the big-endian field ends in 1, 2. With kind and direction the
  // control is 10 bytes long.
  const Bytes receipt =
      encodePxpControl({PxpControlKind::Receipt, PxpDirection::ResponderToInitiator, 258, 0});
  EXPECT_EQ(receipt, (Bytes{2, 2, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(parsePxpControl(receipt).sequence, 258u);
  EXPECT_EQ(encodePxpControl({PxpControlKind::Close, {}, 0, 6}), (Bytes{4, 6, 0}));
  EXPECT_EQ(parsePxpControl(Bytes{5, 2, 0}).value, 2);

  struct Case {
    Bytes plaintext;
    const char* code;
    const char* message;
  };
  // The bad direction row has the full 10 bytes, so it passes the length check and fails on
  // direction 3. CLOSE is tried just above its range, ERROR on both sides of its range because 0
  // is not a valid code.
  const Case cases[] = {
      {{}, "frame_invalid", "Authenticated control length is invalid."},
      {{1, 0}, "frame_invalid", "READY has trailing bytes."},
      {{2, 1, 0}, "frame_invalid", "Receipt control length is invalid."},
      {{3, 3, 0, 0, 0, 0, 0, 0, 0, 0}, "frame_invalid", "Invalid PXP direction."},
      {{4, 0}, "frame_invalid", "Authenticated control length is invalid."},
      {{4, 7, 0}, "unsupported_value", "Unsupported CLOSE reason."},
      {{5, 0, 0}, "unsupported_value", "Unsupported ERROR code."},
      {{5, 8, 0}, "unsupported_value", "Unsupported ERROR code."},
      {{6}, "unsupported_value", "Unsupported authenticated control kind."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameRefusal([&] { parsePxpControl(c.plaintext); }),
              std::make_pair(std::string(c.code), std::string(c.message)));
}

TEST(PxpFrame, ChunkEnvelopesAndAppPayloads) {
  const Bytes chunk = encodePxpChunkEnvelope(1, 3, Bytes{7, 8});
  EXPECT_EQ(chunk, (Bytes{1, 1, 0, 3, 0, 7, 8}));
  EXPECT_TRUE(isPxpChunkEnvelope(chunk));
  // Four bytes cannot hold the five-byte envelope header, even though the first byte is right.
  EXPECT_FALSE(isPxpChunkEnvelope(Bytes{1, 0, 0, 1}));
  EXPECT_EQ(parsePxpChunkEnvelope(chunk).bytes, (Bytes{7, 8}));
  // Indices count from zero, so index 3 of 3 is already out of range. A count of 0 leaves no valid
  // index and is refused too.
  EXPECT_EQ(frameRefusal([] {
              parsePxpChunkEnvelope(Bytes{1, 3, 0, 3, 0});
            }).second,
            "Invalid PXP chunk indices.");
  EXPECT_EQ(frameRefusal([] {
              parsePxpChunkEnvelope(Bytes{1, 0, 0, 0, 0});
            }).second,
            "Invalid PXP chunk indices.");
  EXPECT_EQ(frameRefusal([] { parsePxpChunkEnvelope(Bytes{2, 0, 0, 1, 0}); }).second, "Not a PXP chunk envelope.");
  // The encoder takes 32-bit values so that it can refuse 65536; narrowed to 16 bits it would
  // silently become 0.
  EXPECT_EQ(frameRefusal([] { encodePxpChunkEnvelope(0, 65536, {}); }).second, "Invalid PXP chunk indices.");

  // The type length is big-endian and the body length little-endian. A type of up to 255 bytes
  // puts 0 in the first byte, where an envelope has 1.
  const Bytes app = encodePxpAppPayload("ab", Bytes{1, 2, 3});
  EXPECT_EQ(app, (Bytes{0, 2, 'a', 'b', 3, 0, 0, 0, 1, 2, 3}));
  // A whole application payload never looks like a chunk envelope.
  EXPECT_FALSE(isPxpChunkEnvelope(encodePxpAppPayload(std::string(255, 'x'), {})));
  EXPECT_EQ(decodePxpAppPayload(app).appType, "ab");
  // The first row has 5 bytes, fewer than the 6 that the two length fields need. The second claims
  // a 9-byte type in a 7-byte input. The last two declare one body byte too many and one too few,
  // so trailing bytes are refused as well.
  const std::pair<Bytes, const char*> bad[] = {
      {{0, 2, 'a', 'b', 3}, "Application payload too short."},
      {{0, 9, 'a', 'b', 3, 0, 0}, "Application type length invalid."},
      {{0, 2, 'a', 'b', 4, 0, 0, 0, 1, 2, 3}, "Application body length mismatch."},
      {{0, 2, 'a', 'b', 2, 0, 0, 0, 1, 2, 3}, "Application body length mismatch."},
  };
  for (const auto& [bytes, message] : bad)
    EXPECT_EQ(frameRefusal([&] { decodePxpAppPayload(bytes); }),
              std::make_pair(std::string("app_payload_invalid"), std::string(message)));
}

TEST(PxpFrame, DirectionalBudget) {
  PxpSessionBudget budget;
  EXPECT_EQ(frameRefusal([&] { budget.check(PxpFrameType::Hello, 0, 80, 0); }).second,
            "Budget accepts only encrypted frames.");
  // A fresh budget expects sequence 0. Refused checks change nothing, so the loop below can still
  // start from 0.
  EXPECT_EQ(frameRefusal([&] { budget.check(PxpFrameType::Data, 1, 80, 0); }).first, "sequence_invalid");
  EXPECT_EQ(frameRefusal([&] { budget.check(PxpFrameType::Data, 0, 4097, 0); }).first, "frame_too_large");
  EXPECT_EQ(frameRefusal([&] { budget.check(PxpFrameType::Data, 0, 100, 65537); }).first, "resource_limit");
  std::uint64_t sequence = 0;
  for (; sequence < 64; ++sequence) {
    budget.check(PxpFrameType::Data, sequence, 100, 10);
    budget.commit(PxpFrameType::Data, 100, 10);
  }
  // DATA frame 65 is refused by count alone: 6,400 serialized and 640 application bytes are far
  // below their limits. The refusal does not use up sequence 64.
  EXPECT_EQ(
      frameRefusal([&] { budget.check(PxpFrameType::Data, sequence, 100, 10); }),
      std::make_pair(std::string("resource_limit"), std::string("PXP directional session budget exceeded.")));
  // CONTROL continues the same sequence, since both types share one counter per direction.
  // Sequences 64 to 159 give 96 controls, so the control limit and the 160-frame total are reached
  // together.
  for (; sequence < 160; ++sequence) {
    budget.check(PxpFrameType::Control, sequence, 30, 0);
    budget.commit(PxpFrameType::Control, 30, 0);
  }
  EXPECT_EQ(frameRefusal([&] { budget.check(PxpFrameType::Control, sequence, 30, 0); }).first, "resource_limit");
}

TEST(PxpFrame, TransportSelection) {
  // 98 is 64 + 32 + 2 and 96 lacks the audio bit 2. Taking 32 from the peer (66) moves the choice
  // from profile 1 to 2, and an explicit request for 2 wins over the default 1. A peer with 2
  // alone has audio but no shared profile, so nothing is chosen.
  EXPECT_FALSE(selectPxpTransport(98, 96));
  EXPECT_EQ(selectPxpTransport(98, 98)->audioProfile, 1);
  EXPECT_EQ(selectPxpTransport(98, 66)->audioProfile, 2);
  EXPECT_EQ(selectPxpTransport(98, 98, 2)->audioProfile, 2);
  EXPECT_FALSE(selectPxpTransport(98, 2));
}

}  // namespace
}  // namespace obx::core::nearby

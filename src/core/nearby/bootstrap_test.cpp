/*
 * Exercises the bootstrap text from both ends: each test starts from one set of valid fields,
 * builds the text, then parses it back or damages it and looks at the refusal. Building and
 * parsing meet in the 87 wire bytes, a 15-byte frame header followed by a 72-byte bootstrap, so
 * the byte offsets used here all count from that layout. The parser takes the current time as an
 * argument, which lets the tests fix the clock. Refusals arrive as PxpError and are compared by
 * code and message.
 */
#include "core/nearby/bootstrap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/nearby/pxp_error.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {
namespace {

// Milliseconds, while the expiry below is in seconds. 1,760,000,300 s is 300 s after this moment,
// which keeps the valid fields inside the accepted window for every test that parses at kNowMs.
constexpr std::int64_t kNowMs = 1'760'000'000'000;
constexpr std::uint32_t kExpiresAtSec = 1'760'000'300;

// Counting bytes make a shifted or swapped field visible, which a constant fill would hide. The
// cast wraps past 255, but the ranges used here stay below it: 12 from 1 gives 1 to 12, 32 from 40
// gives 40 to 71, and 16 from 200 gives 200 to 215.
Bytes filled(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The baseline that must build without complaint. `caps` is left at its default, which has to
// declare audio and profile 2, or every test starting from here would be refused. Tests change the
// returned copy, so one case can't leak into the next.
PxpBootstrapFields validFields() {
  PxpBootstrapFields fields;
  fields.sid = filled(12, 1);
  fields.initiatorPublicKey = filled(32, 40);
  fields.expiresAtSec = kExpiresAtSec;
  fields.appHint = 5;
  fields.audioProfile = 2;
  fields.phyRev = 2;
  fields.bootstrapAuthenticator = filled(16, 200);
  return fields;
}

// Runs `body` and returns the PxpError's (code, message); fails the test when nothing is thrown.
template <typename Body>
std::pair<std::string, std::string> refusal(Body&& body) {
  // Only PxpError is caught. Another exception type escapes to the test framework and fails the
  // test there, so it can't pass for a refusal.
  try {
    body();
  } catch (const PxpError& error) {
    return {error.code(), error.what()};
  }
  ADD_FAILURE() << "nothing was refused";
  // Two empty strings, so the caller's comparisons of code and message fail as well and name the
  // case.
  return {};
}

std::string run(const std::string& command) {
  // The deleter closes the pipe on every way out, and unique_ptr skips it when popen returned
  // null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  // This expectation doesn't stop the function, so the read loop tests the pipe again before using
  // it. A failed start then yields an empty string.
  EXPECT_TRUE(pipe) << command;
  std::string out;
  // fgets stops at a newline or after 255 characters, so a longer line arrives in pieces that are
  // joined again by the append.
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PxpBootstrap, BuildsTheCanonicalTextAndParsesItBack) {
  const std::string text = buildPxpBootstrapQr(validFields());
  // Base64 turns 3 bytes into 4 characters: 87 wire bytes make 29 groups and 116 characters, with
  // no padding left to strip. The 9 in front is the length of the prefix.
  ASSERT_EQ(text.size(), 9 + kPxpSessionQrEncodedChars);
  ASSERT_EQ(text.substr(0, 9), "OBX-PXP2:");

  const ParsedPxpBootstrapQr parsed = parsePxpBootstrapQr(text, kNowMs);
  const Bytes& wire = parsed.wireBytes;
  ASSERT_EQ(wire.size(), kPxpBootstrapWireBytes);
  // The frame header, byte by byte.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x4F, 0x42, 6, 8, 25}));
  std::uint64_t outerExpiry = 0;
  // Bytes 5 to 12 hold the outer expiry, most significant byte first, so each step shifts the
  // earlier bytes up. The frame counts in milliseconds and the bootstrap in seconds, hence the
  // factor 1000 in the comparison.
  for (int i = 5; i < 13; ++i) outerExpiry = (outerExpiry << 8) | wire[i];
  EXPECT_EQ(outerExpiry, std::uint64_t{kExpiresAtSec} * 1000);
  // Bytes 13 and 14 are the payload length, big-endian: 87 - 15 = 72, which fits in the low byte.
  EXPECT_EQ(wire[13], 0);
  EXPECT_EQ(wire[14], 72);
  // The bootstrap's own layout: magic big-endian, expiry and hint little-endian.
  EXPECT_EQ(wire[15], 0x50);
  EXPECT_EQ(wire[16], 0x58);
  EXPECT_EQ(wire[17], 2);
  // Little-endian puts the lowest byte first: 1,760,000,300 leaves 44 when divided by 256, so 44
  // is expected at offset 48 of the bootstrap.
  EXPECT_EQ(wire[15 + 48], kExpiresAtSec & 0xFF);
  EXPECT_EQ(wire[15 + 52], 5);
  EXPECT_EQ(wire[15 + 53], 0);

  const PxpBootstrap& b = parsed.bootstrap;
  EXPECT_EQ(b.sidBytes, filled(12, 1));
  EXPECT_EQ(b.sid, util::base64UrlEncode(filled(12, 1)));
  EXPECT_EQ(b.sid.size(), 16u);
  EXPECT_EQ(b.initiatorPublicKey, filled(32, 40));
  EXPECT_EQ(b.caps, kPxpCapsDefault);
  EXPECT_EQ(b.expiresAtSec, kExpiresAtSec);
  EXPECT_EQ(b.appHint, 5);
  EXPECT_EQ(b.audioProfile, 2);
  EXPECT_EQ(b.phyRev, 2);
  EXPECT_EQ(b.bootstrapAuthenticator, filled(16, 200));
  // The bootstrap keeps the whole 87-byte frame, whereas `envelope.pxpBootstrap` below holds just
  // the 72 bytes after the header.
  EXPECT_EQ(b.wireBytes, wire);
  EXPECT_EQ(parsed.envelope.action, "pxp_session_v2");
  EXPECT_EQ(parsed.envelope.pxpBootstrap, Bytes(wire.begin() + 15, wire.end()));
  EXPECT_TRUE(isPxpSessionWire(wire));
  EXPECT_TRUE(isPxpWireBytes(wire));
}

// Compares the project's own Base64URL code with two independent decoders, since an encoder and
// decoder sharing the same mistake would still agree with each other. It needs basenc, od and
// python3 on the machine.
TEST(PxpBootstrap, OtherDecodersReadTheSameWireBytes) {
  const std::string text = buildPxpBootstrapQr(validFields());
  const std::string body = text.substr(9);
  const std::string expected = util::hexEncode(parsePxpBootstrapQr(text, kNowMs).wireBytes);
  // The Base64URL alphabet has no quote character, so the body can stand between single quotes in
  // the shell. `-v` stops od from replacing repeated rows with an asterisk, and tr joins its
  // columns into one hex string.
  EXPECT_EQ(run("printf '%s' '" + body + "' | basenc --base64url -d | od -An -v -tx1 | tr -d ' \\n'"),
            expected);
  EXPECT_EQ(run("python3 -c 'import base64,sys; print(base64.urlsafe_b64decode(sys.argv[1]).hex())' '" +
                body + "'"),
            expected);
}

TEST(PxpBootstrap, SidGivenAsTextAndHintModulo) {
  PxpBootstrapFields fields = validFields();
  // `sid` takes either raw bytes or their 16-character text, and both forms must end up as the
  // same 12 bytes on the wire.
  fields.sid = util::base64UrlEncode(filled(12, 9));
  // The hint occupies 16 bits and wraps instead of being refused: 65,542 becomes 6, and -1 becomes
  // 65,535.
  fields.appHint = 65536 + 6;
  const PxpBootstrap b = parsePxpBootstrapQr(buildPxpBootstrapQr(fields), kNowMs).bootstrap;
  EXPECT_EQ(b.sidBytes, filled(12, 9));
  EXPECT_EQ(b.appHint, 6);
  fields.appHint = -1;
  EXPECT_EQ(parsePxpBootstrapQr(buildPxpBootstrapQr(fields), kNowMs).bootstrap.appHint, 65535);
}

TEST(PxpBootstrap, BuildRefusals) {
  // `change` is a plain function pointer, which the lambdas below can convert to because they
  // capture nothing.
  struct Case {
    const char* name;
    void (*change)(PxpBootstrapFields&);
    const char* message;
  };
  // The values sit close to the rule they break. "AQIDBAUGBwgJCgs=" has the required 16 characters
  // but decodes to 11 bytes, so the padding sign is what gets refused; sixteen A's are canonical
  // text for twelve zero bytes and get a message of their own. 4294967296 is 2^32, one past the
  // largest uint32. Caps of 256 + 98 would look like 98 once cut to a byte, so the range has to be
  // checked before narrowing. 96 lacks the audio bit 2, while 2 | 32 has it but doesn't declare
  // profile 2.
  const Case cases[] = {
      {"short sid", [](PxpBootstrapFields& f) { f.sid = Bytes(11, 1); },
       "Session id must be 12 non-zero bytes."},
      {"zero sid", [](PxpBootstrapFields& f) { f.sid = Bytes(12, 0); },
       "Session id must be 12 non-zero bytes."},
      {"sid text of 15", [](PxpBootstrapFields& f) { f.sid = std::string("AAAAAAAAAAAAAAA"); },
       "Session id must be canonical 16-character Base64URL."},
      {"sid text padded", [](PxpBootstrapFields& f) { f.sid = std::string("AQIDBAUGBwgJCgs="); },
       "Session id must be canonical 16-character Base64URL."},
      {"sid text of zeros", [](PxpBootstrapFields& f) { f.sid = std::string("AAAAAAAAAAAAAAAA"); },
       "Session id must encode 12 non-zero bytes."},
      {"short key", [](PxpBootstrapFields& f) { f.initiatorPublicKey = Bytes(31, 1); },
       "Initiator public key must be 32 bytes."},
      {"zero key", [](PxpBootstrapFields& f) { f.initiatorPublicKey = Bytes(32, 0); },
       "Initiator public key must be 32 bytes."},
      {"zero authenticator", [](PxpBootstrapFields& f) { f.bootstrapAuthenticator = Bytes(16, 0); },
       "Bootstrap authenticator must be 16 non-zero bytes."},
      {"fractional expiry", [](PxpBootstrapFields& f) { f.expiresAtSec = 1.5; },
       "Bootstrap expiry must be a uint32."},
      {"expiry past 32 bits", [](PxpBootstrapFields& f) { f.expiresAtSec = 4294967296.0; },
       "Bootstrap expiry must be a uint32."},
      {"negative expiry", [](PxpBootstrapFields& f) { f.expiresAtSec = -1; },
       "Bootstrap expiry must be a uint32."},
      {"caps outside the mask", [](PxpBootstrapFields& f) { f.caps = 98 | 8; }, "Invalid PXP capabilities."},
      {"caps over a byte", [](PxpBootstrapFields& f) { f.caps = 256 + 98; }, "Invalid PXP capabilities."},
      {"profile without audio", [](PxpBootstrapFields& f) { f.caps = 96; },
       "Audio profile and revision require Audio capability."},
      {"profile 3", [](PxpBootstrapFields& f) { f.audioProfile = 3; },
       "Unsupported PXP audio profile or PHY revision."},
      {"revision 1", [](PxpBootstrapFields& f) { f.phyRev = 1; },
       "Unsupported PXP audio profile or PHY revision."},
      {"profile not declared", [](PxpBootstrapFields& f) { f.caps = 2 | 32; },
       "Audio profile is not declared in capabilities."},
  };
  for (const Case& c : cases) {
    // A new baseline for each case, so a refusal can come only from that case's change.
    PxpBootstrapFields fields = validFields();
    c.change(fields);
    const auto [code, message] = refusal([&] { buildPxpBootstrapQr(fields); });
    EXPECT_EQ(code, "bootstrap_invalid") << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(PxpBootstrap, WithoutAudioTheProfileAndRevisionAreZero) {
  PxpBootstrapFields fields = validFields();
  // 5 leaves out the audio bit 2, and profile and revision must then both be 0. Keeping the
  // baseline's 2 and 2 would be refused, as the "profile without audio" case shows.
  fields.caps = 1 | 4;
  fields.audioProfile = 0;
  fields.phyRev = 0;
  const PxpBootstrap b = parsePxpBootstrapQr(buildPxpBootstrapQr(fields), kNowMs).bootstrap;
  EXPECT_EQ(b.caps, 5);
  EXPECT_EQ(b.audioProfile, 0);
}

// Re-encodes a valid text after `change` edits its 87 wire bytes.
std::string withWire(void (*change)(Bytes&)) {
  // Editing bytes rather than fields reaches states the builder refuses to produce. The length
  // stays 87, so the new text keeps 116 canonical characters and passes the text checks, leaving
  // the edited field to cause the refusal.
  Bytes wire = parsePxpBootstrapQr(buildPxpBootstrapQr(validFields()), kNowMs).wireBytes;
  change(wire);
  return "OBX-PXP2:" + util::base64UrlEncode(wire);
}

TEST(PxpBootstrap, ParseRefusalsInTheirOrder) {
  const std::string good = buildPxpBootstrapQr(validFields());
  // The members own their strings because the texts are put together at run time; a pointer into
  // such a temporary would dangle once the table is built.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // `good` has 9 + 116 = 125 characters. Cutting it to 124 and adding one sign keeps the body at
  // 116, so "padded" and "standard alphabet" fail on the character and not on the size. An empty
  // body gets the Base64URL message although its size is wrong too, so that check comes first. In
  // the wire cases 18 to 29 is the session id, 30 to 61 the key, 62 the caps and 71 to 86 the
  // authenticator. Flipping the lowest bit of byte 12 moves the outer expiry by one millisecond.
  const std::vector<Case> cases = {
      {"other prefix", "OBX-PXP1:" + good.substr(9), "Invalid PXP v2 bootstrap prefix."},
      {"empty body", "OBX-PXP2:", "PXP bootstrap must use canonical unpadded Base64URL."},
      {"padded", good.substr(0, 124) + "=", "PXP bootstrap must use canonical unpadded Base64URL."},
      {"standard alphabet", good.substr(0, 124) + "+",
       "PXP bootstrap must use canonical unpadded Base64URL."},
      {"115 characters", good.substr(0, 124), "PXP bootstrap encoded size must be exactly 116 characters."},
      {"117 characters", good + "A", "PXP bootstrap encoded size must be exactly 116 characters."},
      {"other magic", withWire([](Bytes& w) { w[0] = 'X'; }),
       "PXP bootstrap envelope layout is not canonical."},
      {"other version", withWire([](Bytes& w) { w[2] = 5; }),
       "PXP bootstrap envelope layout is not canonical."},
      {"other flags", withWire([](Bytes& w) { w[3] = 9; }),
       "PXP bootstrap envelope layout is not canonical."},
      {"retired action", withWire([](Bytes& w) { w[4] = 5; }),
       "PXP bootstrap envelope layout is not canonical."},
      {"payload length", withWire([](Bytes& w) { w[14] = 71; }),
       "PXP bootstrap envelope layout is not canonical."},
      {"bootstrap magic", withWire([](Bytes& w) { w[15] = 0; }), "Invalid PXP bootstrap magic."},
      {"bootstrap version", withWire([](Bytes& w) { w[17] = 1; }), "Unsupported PXP bootstrap version."},
      {"zero sid", withWire([](Bytes& w) { std::fill(w.begin() + 18, w.begin() + 30, 0); }),
       "Session id must not be all-zero."},
      {"zero key", withWire([](Bytes& w) { std::fill(w.begin() + 30, w.begin() + 62, 0); }),
       "Initiator public key must not be all-zero."},
      {"zero authenticator", withWire([](Bytes& w) { std::fill(w.begin() + 71, w.end(), 0); }),
       "Bootstrap authenticator must not be all-zero."},
      {"caps outside the mask", withWire([](Bytes& w) { w[15 + 47] = 98 | 16; }),
       "Invalid PXP capabilities."},
      {"profile not declared", withWire([](Bytes& w) { w[15 + 47] = 2 | 32; }),
       "Audio profile is not declared in capabilities."},
      {"outer expiry differs", withWire([](Bytes& w) { w[12] ^= 1; }),
       "PXP bootstrap outer and inner expiry do not match."},
  };
  for (const Case& c : cases) {
    const auto [code, message] = refusal([&] { parsePxpBootstrapQr(c.text, kNowMs); });
    EXPECT_EQ(code, "bootstrap_invalid") << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(PxpBootstrap, ExpiryWindow) {
  // Both edges are tried at the limit and one second beyond it. A text is still accepted 120 s
  // after its expiry and refused at 121 s; in the other direction it may expire up to 420 s ahead,
  // and 421 s is refused. The two refusals carry different codes, "expired" and
  // "bootstrap_invalid".
  const std::int64_t expiresAtMs = std::int64_t{kExpiresAtSec} * 1000;
  const std::string text = buildPxpBootstrapQr(validFields());
  EXPECT_NO_THROW(parsePxpBootstrapQr(text, expiresAtMs + 119'000));
  EXPECT_NO_THROW(parsePxpBootstrapQr(text, expiresAtMs + 120'000));
  EXPECT_EQ(refusal([&] { parsePxpBootstrapQr(text, expiresAtMs + 121'000); }),
            std::make_pair(std::string("expired"), std::string("PXP session QR has expired.")));
  EXPECT_NO_THROW(parsePxpBootstrapQr(text, expiresAtMs - 420'000));
  EXPECT_EQ(refusal([&] { parsePxpBootstrapQr(text, expiresAtMs - 421'000); }),
            std::make_pair(std::string("bootstrap_invalid"),
                           std::string("PXP session QR expiry is too far in the future.")));
}

TEST(PxpBootstrap, WireRecognition) {
  // Four bytes end just before the action at index 4, so the short input must be answered with
  // false and not read past its end.
  EXPECT_FALSE(isPxpSessionWire(Bytes{0x4F, 0x42, 6, 8}));
  // Recognition needs only these five bytes and ignores the flags in the fourth, which are 0 here
  // and 8 in a built frame. The session test wants action 25; the wider test also takes action 5,
  // but both depend on the 0x4F 0x42 magic and version 6.
  EXPECT_TRUE(isPxpSessionWire(Bytes{0x4F, 0x42, 6, 0, 25}));
  EXPECT_FALSE(isPxpSessionWire(Bytes{0x4F, 0x42, 6, 0, 5}));
  EXPECT_TRUE(isPxpWireBytes(Bytes{0x4F, 0x42, 6, 0, 5}));
  EXPECT_FALSE(isPxpWireBytes(Bytes{0x4F, 0x42, 5, 0, 25}));
  EXPECT_FALSE(isPxpWireBytes(Bytes{0x4F, 0x43, 6, 0, 25}));
}

}  // namespace
}  // namespace obx::core::nearby

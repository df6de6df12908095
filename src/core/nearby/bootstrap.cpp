/*
 * Builds and parses the session QR text that starts a nearby exchange. Building validates the
 * caller's fields, packs them into the fixed bootstrap, wraps that in the wire frame and encodes
 * the frame as Base64url behind a prefix. Parsing undoes these steps in reverse and accepts just
 * one spelling of each frame, then checks the expiry against the given time. Both directions share
 * the capability rules, so a text built here meets the layout rules of the parser. The functions
 * hold no state, and the hash at the end is taken over the whole wire frame.
 */
#include "core/nearby/bootstrap.h"

#include <algorithm>
#include <cmath>

#include "core/crypto/crypto.h"
#include "core/nearby/byte_order.h"
#include "core/nearby/pxp_error.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {

namespace {

constexpr std::string_view kInvalid = "bootstrap_invalid";
constexpr std::uint16_t kBootstrapMagic = 0x5058;
constexpr std::uint8_t kBootstrapVersion = 2;
constexpr std::uint8_t kWireMagic0 = 0x4F;  // 'O'
constexpr std::uint8_t kWireMagic1 = 0x42;  // 'B'
constexpr std::uint8_t kWireVersion = 6;
constexpr std::uint8_t kWireFlagsExpiryOnly = 8;
// Two magic bytes, version, flags and action code make 5; the 8-byte expiry and 2-byte payload
// length bring it to 15, where the payload starts.
constexpr std::size_t kWireHeaderBytes = 15;
constexpr std::string_view kSessionAction = "pxp_session_v2";
// The length is given explicitly because a view made from the bare literal would stop at the zero
// byte. The text has 20 characters and the zero is the 21st, part of what is hashed.
constexpr std::string_view kBootstrapLabel{"obx:pxp:v2/bootstrap\0", 21};

constexpr std::size_t kSidBytes = 12;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kAuthenticatorBytes = 16;

[[noreturn]] void refuse(std::string_view message) {
  throw pxpError(std::string(kInvalid), std::string(message));
}

bool allZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Tests the alphabet and that the text is not empty, so "=" padding is refused. Unused trailing
// bits are not seen here; callers find those by encoding the decoded bytes again.
bool isCanonicalBase64Url(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isBase64UrlChar);
}

// The capability rules shared by building and parsing.
void checkCapabilities(std::int64_t caps, std::int64_t audioProfile, std::int64_t phyRev) {
  // The parameters are 64-bit so that the caller's value is judged before it is narrowed to a
  // byte: 354 would otherwise become 98, a valid set. Of the values in range, 98 (64 + 32 + 2)
  // passes the mask, while 8 is refused as an unknown bit.
  if (caps < 0 || caps > 255 || (caps & ~std::int64_t{kPxpCapsMask}) != 0)
    refuse("Invalid PXP capabilities.");
  if ((caps & kPxpCapAudio) == 0) {
    if (audioProfile != 0 || phyRev != 0) refuse("Audio profile and revision require Audio capability.");
    return;
  }
  if ((audioProfile != 1 && audioProfile != 2) || phyRev != kPxpPhyRevCpOfdm)
    refuse("Unsupported PXP audio profile or PHY revision.");
  const std::int64_t profileBit = audioProfile == 1 ? kPxpCapProfile1 : kPxpCapProfile2;
  // The chosen profile must be one of those declared: caps 34 (audio and profile 1) with profile 2
  // fails, since 34 has no bit 64.
  if ((caps & profileBit) == 0) refuse("Audio profile is not declared in capabilities.");
}

Bytes sidFromFields(const std::variant<Bytes, std::string>& sid) {
  if (const auto* bytes = std::get_if<Bytes>(&sid)) {
    if (bytes->size() != kSidBytes || allZero(*bytes)) refuse("Session id must be 12 non-zero bytes.");
    return *bytes;
  }
  const std::string& text = std::get<std::string>(sid);
  Bytes decoded;
  // Sixteen characters of 6 bits are 96 bits, exactly 12 bytes, so no spare bits are left to vary.
  if (text.size() != 16 || !isCanonicalBase64Url(text))
    refuse("Session id must be canonical 16-character Base64URL.");
  try {
    decoded = util::base64UrlDecode(text);
  } catch (const core::Error&) {
    refuse("Session id must be canonical 16-character Base64URL.");
  }
  // Accepts the text only if encoding the bytes gives it back unchanged, which keeps one spelling
  // for each id.
  if (util::base64UrlEncode(decoded) != text) refuse("Session id must be canonical 16-character Base64URL.");
  if (decoded.size() != kSidBytes || allZero(decoded)) refuse("Session id must encode 12 non-zero bytes.");
  return decoded;
}

}  // namespace

// Packs without judging the values; capability, zero and range rules are applied by the builder.
// The byte fields must already have their proper lengths, as the closing check sees only the
// total.
Bytes encodePxpBootstrap(const PxpBootstrap& b) {
  Bytes out;
  out.reserve(kPxpBootstrapBytes);
  putBigEndian(out, kBootstrapMagic, 2);
  out.push_back(kBootstrapVersion);
  out.insert(out.end(), b.sidBytes.begin(), b.sidBytes.end());
  out.insert(out.end(), b.initiatorPublicKey.begin(), b.initiatorPublicKey.end());
  out.push_back(b.caps);
  // Lowest byte first, unlike the magic: 0x01020304 is written as 04 03 02 01. The decoder reads
  // these two fields in the same order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b.expiresAtSec >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(b.appHint >> (8 * i)));
  out.push_back(b.audioProfile);
  out.push_back(b.phyRev);
  out.insert(out.end(), b.bootstrapAuthenticator.begin(), b.bootstrapAuthenticator.end());
  if (out.size() != kPxpBootstrapBytes) refuse("PXP bootstrap must be exactly 72 bytes.");
  return out;
}

PxpBootstrap decodePxpBootstrap(ByteView bytes) {
  // Must stay first: the fixed offsets below are in range only for exactly 72 bytes.
  if (bytes.size() != kPxpBootstrapBytes) refuse("Invalid PXP bootstrap length.");
  if (readBigEndian(bytes.subspan(0, 2)) != kBootstrapMagic) refuse("Invalid PXP bootstrap magic.");
  if (bytes[2] != kBootstrapVersion) refuse("Unsupported PXP bootstrap version.");
  PxpBootstrap b;
  b.sidBytes.assign(bytes.begin() + 3, bytes.begin() + 15);
  b.initiatorPublicKey.assign(bytes.begin() + 15, bytes.begin() + 47);
  b.caps = bytes[47];
  b.expiresAtSec = static_cast<std::uint32_t>(readLittleEndian(bytes.subspan(48, 4)));
  b.appHint = static_cast<std::uint16_t>(readLittleEndian(bytes.subspan(52, 2)));
  b.audioProfile = bytes[54];
  b.phyRev = bytes[55];
  b.bootstrapAuthenticator.assign(bytes.begin() + 56, bytes.end());
  if (allZero(b.sidBytes)) refuse("Session id must not be all-zero.");
  if (allZero(b.initiatorPublicKey)) refuse("Initiator public key must not be all-zero.");
  if (allZero(b.bootstrapAuthenticator)) refuse("Bootstrap authenticator must not be all-zero.");
  checkCapabilities(b.caps, b.audioProfile, b.phyRev);
  // Derived from the bytes just read, so the text and binary forms of the id agree. The wireBytes
  // member stays empty here, because the frame is unknown at this level.
  b.sid = util::base64UrlEncode(b.sidBytes);
  return b;
}

Bytes wrapPxpBootstrap(ByteView bootstrapBytes, std::uint32_t expiresAtSec) {
  if (bootstrapBytes.size() != kPxpBootstrapBytes) refuse("PXP bootstrap must be exactly 72 bytes.");
  Bytes wire{kWireMagic0, kWireMagic1, kWireVersion, kWireFlagsExpiryOnly, kPxpSessionActionCode};
  // Widened before multiplying, since the product exceeds 32 bits: the largest expiry,
  // 4,294,967,295 s, becomes 4,294,967,295,000 ms.
  putBigEndian(wire, std::uint64_t{expiresAtSec} * 1000, 8);
  putBigEndian(wire, kPxpBootstrapBytes, 2);
  wire.insert(wire.end(), bootstrapBytes.begin(), bootstrapBytes.end());
  if (wire.size() != kPxpBootstrapWireBytes) refuse("PXP bootstrap envelope is not canonical.");
  return wire;
}

std::string buildPxpBootstrapQr(const PxpBootstrapFields& fields) {
  PxpBootstrap b;
  b.sidBytes = sidFromFields(fields.sid);
  if (fields.initiatorPublicKey.size() != kPublicKeyBytes || allZero(fields.initiatorPublicKey))
    refuse("Initiator public key must be 32 bytes.");
  b.initiatorPublicKey = fields.initiatorPublicKey;
  if (fields.bootstrapAuthenticator.size() != kAuthenticatorBytes || allZero(fields.bootstrapAuthenticator))
    refuse("Bootstrap authenticator must be 16 non-zero bytes.");
  b.bootstrapAuthenticator = fields.bootstrapAuthenticator;
  const double expiry = fields.expiresAtSec;
  // Converting a double outside the target range is undefined in C++, so NaN, infinities,
  // fractions such as 1.5, negatives and values too large are refused before the cast.
  if (!std::isfinite(expiry) || std::floor(expiry) != expiry || expiry < 0 || expiry > 4294967295.0)
    refuse("Bootstrap expiry must be a uint32.");
  b.expiresAtSec = static_cast<std::uint32_t>(expiry);
  // The default declares audio, so a caller who leaves caps out must still give a profile of 1 or
  // 2 and the supported revision; the zero defaults of those fields are refused.
  const std::int64_t caps = fields.caps.value_or(kPxpCapsDefault);
  checkCapabilities(caps, fields.audioProfile, fields.phyRev);
  b.caps = static_cast<std::uint8_t>(caps);
  b.audioProfile = static_cast<std::uint8_t>(fields.audioProfile);
  b.phyRev = static_cast<std::uint8_t>(fields.phyRev);
  // Two's-complement truncation is the modulo-65,536 rule, negative hints included.
  b.appHint = static_cast<std::uint16_t>(static_cast<std::uint64_t>(fields.appHint) & 0xFFFF);
  // The same expiry goes into the bootstrap and the frame around it, because the parser refuses a
  // text where the two differ.
  const Bytes wire = wrapPxpBootstrap(encodePxpBootstrap(b), b.expiresAtSec);
  return std::string(kPxpSessionQrPrefix) + util::base64UrlEncode(wire);
}

ParsedPxpBootstrapQr parsePxpBootstrapQr(std::string_view text, std::int64_t nowMs) {
  // For a text shorter than the prefix, substr returns what there is and the comparison fails, so
  // the second substr never starts past the end.
  if (text.substr(0, kPxpSessionQrPrefix.size()) != kPxpSessionQrPrefix)
    refuse("Invalid PXP v2 bootstrap prefix.");
  const std::string_view body = text.substr(kPxpSessionQrPrefix.size());
  if (!isCanonicalBase64Url(body)) refuse("PXP bootstrap must use canonical unpadded Base64URL.");
  // The frame's 87 bytes are 29 groups of three, each giving four characters: 116, with no
  // padding.
  if (body.size() != kPxpSessionQrEncodedChars)
    refuse("PXP bootstrap encoded size must be exactly 116 characters.");
  Bytes wire;
  try {
    wire = util::base64UrlDecode(body);
  } catch (const core::Error&) {
    refuse("PXP bootstrap Base64URL is not canonical.");
  }
  if (util::base64UrlEncode(wire) != body) refuse("PXP bootstrap Base64URL is not canonical.");

  // The size test comes first, so the indexed reads after it stay inside the buffer.
  if (wire.size() != kPxpBootstrapWireBytes || wire[0] != kWireMagic0 || wire[1] != kWireMagic1 ||
      wire[2] != kWireVersion || wire[3] != kWireFlagsExpiryOnly || wire[4] != kPxpSessionActionCode ||
      readBigEndian(ByteView(wire).subspan(13, 2)) != kPxpBootstrapBytes)
    refuse("PXP bootstrap envelope layout is not canonical.");

  // With the expiry as the only optional field, the frame holds no correlation id, sender,
  // recipient, preview or inbox signature; the payload is the bootstrap itself.
  PxpBootstrapEnvelope envelope;
  envelope.version = wire[2];
  envelope.flags = wire[3];
  envelope.action = std::string(kSessionAction);
  envelope.expiresAtMs = readBigEndian(ByteView(wire).subspan(5, 8));
  envelope.pxpBootstrap.assign(wire.begin() + kWireHeaderBytes, wire.end());
  if (envelope.flags != kWireFlagsExpiryOnly || envelope.pxpBootstrap.size() != kPxpBootstrapBytes)
    refuse("PXP bootstrap envelope metadata is not canonical.");

  PxpBootstrap bootstrap = decodePxpBootstrap(envelope.pxpBootstrap);
  const std::int64_t expiresAtMs = std::int64_t{bootstrap.expiresAtSec} * 1000;
  // The grace allows for clocks that differ. An expiry of 1,000 s is accepted up to and including
  // 1,120,000 ms and is expired one millisecond later. Only this case has its own code, so a
  // caller can tell an old text from a malformed one.
  if (nowMs > expiresAtMs + kPxpBootstrapGraceMs) throw pxpError("expired", "PXP session QR has expired.");
  // Limits how far ahead an expiry may lie: at 1,000,000 ms the latest accepted one is 1,420,000
  // ms, the lifetime plus the grace.
  if (expiresAtMs > nowMs + kPxpBootstrapLifetimeMs + kPxpBootstrapGraceMs)
    refuse("PXP session QR expiry is too far in the future.");
  // Time was judged by the inner expiry, so the frame's copy must equal it to the millisecond.
  if (envelope.expiresAtMs != static_cast<std::uint64_t>(expiresAtMs))
    refuse("PXP bootstrap outer and inner expiry do not match.");
  // Copied before the return statement moves wire away; the bootstrap and the result each own
  // their bytes.
  bootstrap.wireBytes = wire;
  return ParsedPxpBootstrapQr{std::move(bootstrap), std::move(envelope), std::move(wire)};
}

// Looks at the first five bytes and skips the flags, so a match tells the kind of frame and not
// that it is complete or valid. Parsing still has to follow.
bool isPxpSessionWire(ByteView bytes) {
  return bytes.size() >= 5 && bytes[0] == kWireMagic0 && bytes[1] == kWireMagic1 &&
         bytes[2] == kWireVersion && bytes[4] == kPxpSessionActionCode;
}

bool isPxpWireBytes(ByteView bytes) {
  return bytes.size() >= 5 && bytes[0] == kWireMagic0 && bytes[1] == kWireMagic1 &&
         bytes[2] == kWireVersion && (bytes[4] == kPxpSessionActionCode || bytes[4] == kPxpRetiredActionCode);
}

// The label in front keeps this hash apart from hashes of the same bytes made for other uses. The
// input is the framed bytes, not the bare bootstrap, and its length is not checked, so both sides
// must pass the same form to get equal hashes.
Bytes pxpBootstrapHash(ByteView wireBytes) {
  Bytes input(kBootstrapLabel.begin(), kBootstrapLabel.end());
  input.insert(input.end(), wireBytes.begin(), wireBytes.end());
  return crypto::sha256(input);
}

}  // namespace obx::core::nearby

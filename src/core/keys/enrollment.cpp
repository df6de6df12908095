/*
 * Converts enrollment metadata between its in-memory form, a compact binary wire and portable JSON
 * sections. Public key forms that can be computed are stripped before encoding and computed again
 * after decoding, so the wire carries each key once. The encoder and decoder must read and write
 * the same fields in the same order, since most fields have no tag to tell them apart. The
 * trimming and display name rules are kept here too, and both wire directions apply them.
 */
#include "core/keys/enrollment.h"

#include <limits>

#include "core/keys/p256.h"
#include "core/util/encoding.h"

namespace obx::core::keys {
namespace {

const char* const kMissingKeyDid = "Enrollment metadata is missing Key DID.";
const char* const kNotDidKey = "Enrollment Key DID must use did:key format.";
const char* const kMissingAgree = "Enrollment metadata is missing agree public key multibase.";
const char* const kMissingWrapped = "Enrollment metadata is missing wrapped Key DID private keys.";
const char* const kInvalidName = "Enrollment metadata has an invalid vault display name.";

// Treats an absent value and an empty text alike, so callers may dereference the optional once
// this returns false.
bool empty(const std::optional<std::string>& text) { return !text || text->empty(); }

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Decodes one code point; returns its length, 0 on a broken sequence.
std::size_t nextCodePoint(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE2 >> 4 is 0xE, so 3 bytes. A continuation
  // byte such as 0x80 fits none of the patterns and gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the first byte; the loop then appends six bits for each further
  // byte. For C2 A0 that is 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Absent or empty text becomes no bytes, which the wire stores as a field of length zero.
// encodeBase64Field turns that back into an empty text.
Bytes decodeBase64Field(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  return util::base64Decode(*text);
}
Bytes decodeBase64Field(const std::string& text) { return text.empty() ? Bytes{} : util::base64Decode(text); }

std::string encodeBase64Field(ByteView bytes) { return bytes.empty() ? std::string() : util::base64Encode(bytes); }

// The range is tested before the cast, because a negative value would otherwise turn into a large
// unsigned one.
void writeCounter(codec::WireWriter& w, std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw EnrollmentMetaWireError("Enrollment metadata counter out of range.");
  }
  w.pushU32(static_cast<std::uint64_t>(value));
}

void writeByte(codec::WireWriter& w, std::int64_t value) {
  if (value < 0 || value > 0xFF) throw EnrollmentMetaWireError("Enrollment metadata counter out of range.");
  w.pushU8(static_cast<std::uint64_t>(value));
}

}  // namespace

// Trims by code point with the JavaScript notion of white space, so a no-break space goes as well
// as a blank. A sequence that does not decode stops the trimming at that end and stays in the
// result.
std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t cp = 0;
    std::size_t len = nextCodePoint(text, begin, cp);
    if (len == 0 || !util::isJsWhiteSpace(cp)) break;
    begin += len;
  }
  // Text made of white space alone has left begin equal to end, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    // Steps back over continuation bytes, those of the form 10xxxxxx, to the first byte of the
    // last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = nextCodePoint(text, start, cp);
    // The decoded character has to end exactly at end; otherwise the tail is malformed and is left
    // alone.
    if (len == 0 || start + len != end || !util::isJsWhiteSpace(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Returns the trimmed name, or nothing if it is not 1 to 64 UTF-16 units long. A character outside
// the basic plane counts as two, so 32 of them fill the limit. UTF-8 validity is tested first
// because the conversion needs valid input.
std::optional<std::string> validDisplayName(std::string_view name) {
  std::string trimmed = trimWhitespace(name);
  if (!util::isValidUtf8(trimmed)) return std::nullopt;
  const std::size_t units = util::utf8ToUtf16(trimmed).size();
  if (units < 1 || units > 64) return std::nullopt;
  return trimmed;
}

EnrollmentMeta stripEnrollmentMetaForExport(const EnrollmentMeta& meta) {
  EnrollmentMeta out = meta;
  // Starting from a fresh section means that a member not copied below falls back to its default.
  // The signing multibase and both public JWKs are dropped this way, and a new member is dropped
  // too unless it is added here.
  DidSection did;
  did.v = 1;
  did.rotationEpoch = meta.did.rotationEpoch;
  did.keyDid = meta.did.keyDid;
  did.agreePublicKeyMultibase = meta.did.agreePublicKeyMultibase;
  did.signWrappedPrivateKey = meta.did.signWrappedPrivateKey;
  did.signWrappedPrivateKeyIv = meta.did.signWrappedPrivateKeyIv;
  did.agreeWrappedPrivateKey = meta.did.agreeWrappedPrivateKey;
  did.agreeWrappedPrivateKeyIv = meta.did.agreeWrappedPrivateKeyIv;
  out.did = std::move(did);
  return out;
}

// Fills in the derived key forms. The did:key identifier contains the signing key, so that one
// comes from keyDid, while the agreement key needs its own multibase. Each key is decoded,
// decompressed and written as a public JWK.
EnrollmentMeta rehydrateEnrollmentMetaDid(const EnrollmentMeta& meta) {
  EnrollmentMeta out = meta;
  if (empty(meta.did.keyDid)) throw Error(kMissingKeyDid);
  if (!hasPrefix(*meta.did.keyDid, kDidKeyPrefix)) throw Error(kNotDidKey);
  if (empty(meta.did.agreePublicKeyMultibase)) throw Error(kMissingAgree);
  const std::string sign = meta.did.keyDid->substr(std::string_view(kDidKeyPrefix).size());
  out.did.signPublicKeyMultibase = sign;
  out.did.signPublicKeyJwkJson = publicJwkJsonFromUncompressed(decompressP256Point(p256MultikeyDecode(sign)));
  out.did.agreePublicKeyJwkJson =
      publicJwkJsonFromUncompressed(decompressP256Point(p256MultikeyDecode(*meta.did.agreePublicKeyMultibase)));
  return out;
}

// Stripping first throws away any derived values that came with the input, so those in the result
// match keyDid and the agreement key.
EnrollmentMeta normalizeEnrollmentMetaPortable(const EnrollmentMeta& meta) {
  return rehydrateEnrollmentMetaDid(stripEnrollmentMetaForExport(meta));
}

// Checks the required members before writing anything, then emits the fields in the order that
// decodeEnrollmentMetaWire reads them. Any change to order or width has to be made on both sides.
Bytes encodeEnrollmentMetaWire(const EnrollmentMeta& input) {
  const EnrollmentMeta meta = stripEnrollmentMetaForExport(input);
  const DidSection& did = meta.did;
  if (!did.keyDid || !hasPrefix(*did.keyDid, kDidKeyPrefix)) throw EnrollmentMetaWireError(kNotDidKey);
  if (empty(did.agreePublicKeyMultibase)) throw EnrollmentMetaWireError(kMissingAgree);
  if (empty(did.signWrappedPrivateKey) || empty(did.signWrappedPrivateKeyIv) || empty(did.agreeWrappedPrivateKey) ||
      empty(did.agreeWrappedPrivateKeyIv)) {
    throw EnrollmentMetaWireError(kMissingWrapped);
  }
  const auto name = validDisplayName(meta.identity.displayName);
  if (!name) throw EnrollmentMetaWireError(kInvalidName);
  Bytes salt;
  try {
    salt = util::hexDecode(meta.identity.saltHex);
  } catch (const Error&) {
    // Salt that is not hex is reduced to no bytes, so it fails the length test below with the same
    // message as a salt of the wrong size.
    salt.clear();
  }
  if (salt.size() != 16) throw EnrollmentMetaWireError("Enrollment salt must be 16 bytes.");

  const ThresholdSection& t = meta.threshold;
  const ThresholdIntegrity& integrity = meta.thresholdIntegrity;
  codec::WireWriter w;
  w.pushU8(kEnrollmentMetaWireVersion);
  // Written without a length, as the size was just checked; the decoder reads exactly 16 bytes.
  w.pushBytes(salt);
  w.pushUtf8(*name);
  writeByte(w, t.k);
  writeByte(w, t.n);
  writeCounter(w, t.polynomialVersion);
  writeCounter(w, t.rotationEpoch);
  writeCounter(w, t.fastUnlockRevocationEpoch);
  w.pushLengthPrefixedBytes(decodeBase64Field(t.passwordShareCiphertextB64));
  w.pushLengthPrefixedBytes(decodeBase64Field(t.passwordShareIvB64));
  writeByte(w, t.passwordShareCipherFormat);
  writeCounter(w, did.rotationEpoch);
  w.pushUtf8(*did.keyDid);
  w.pushUtf8(*did.agreePublicKeyMultibase);
  w.pushLengthPrefixedBytes(decodeBase64Field(did.signWrappedPrivateKey));
  w.pushLengthPrefixedBytes(decodeBase64Field(did.signWrappedPrivateKeyIv));
  w.pushLengthPrefixedBytes(decodeBase64Field(did.agreeWrappedPrivateKey));
  w.pushLengthPrefixedBytes(decodeBase64Field(did.agreeWrappedPrivateKeyIv));
  writeCounter(w, integrity.rotationEpoch);
  writeCounter(w, integrity.polynomialVersion);
  // The integrity block is written only if it is complete, with a time and both hashes. Otherwise
  // the flag is 0 and nothing follows, although the epoch and polynomial version above are written
  // either way.
  const bool present =
      integrity.computedAt > 0 && !integrity.thresholdHashB64.empty() && !integrity.didHashB64.empty();
  w.pushU8(present ? 1 : 0);
  if (present) {
    w.pushLengthPrefixedBytes(decodeBase64Field(integrity.thresholdHashB64));
    w.pushLengthPrefixedBytes(decodeBase64Field(integrity.didHashB64));
    w.pushU64(static_cast<std::uint64_t>(integrity.computedAt));
    const bool withMac = integrity.v == 2;
    // Any version other than 2 goes out as 1, without a MAC, so the reader knows from this byte
    // whether another field follows.
    w.pushU8(withMac ? 2 : 1);
    if (withMac) w.pushLengthPrefixedBytes(decodeBase64Field(integrity.macB64));
  }
  return w.build();
}

EnrollmentMeta decodeEnrollmentMetaWire(ByteView bytes) {
  codec::WireReader r(bytes);
  EnrollmentMeta meta;
  try {
    if (r.readU8() != kEnrollmentMetaWireVersion) {
      throw EnrollmentMetaWireError("Unsupported enrollment metadata wire version.");
    }
    meta.identity.saltHex = util::hexEncode(r.readBytes(16));
    // The name goes through the same rule as on encoding, so an overlong or blank one in the wire
    // is refused and surrounding blanks are dropped.
    const auto name = validDisplayName(r.readUtf8());
    if (!name) throw EnrollmentMetaWireError(kInvalidName);
    meta.identity.displayName = *name;

    ThresholdSection& t = meta.threshold;
    t.k = r.readU8();
    t.n = r.readU8();
    t.polynomialVersion = r.readU32();
    t.rotationEpoch = r.readU32();
    t.fastUnlockRevocationEpoch = r.readU32();
    t.passwordShareCiphertextB64 = encodeBase64Field(r.readLengthPrefixedBytes());
    t.passwordShareIvB64 = encodeBase64Field(r.readLengthPrefixedBytes());
    t.passwordShareCipherFormat = r.readU8();

    DidSection& did = meta.did;
    did.rotationEpoch = r.readU32();
    did.keyDid = r.readUtf8();
    if (did.keyDid->empty()) throw EnrollmentMetaWireError(kMissingKeyDid);
    did.agreePublicKeyMultibase = r.readUtf8();
    if (did.agreePublicKeyMultibase->empty()) throw EnrollmentMetaWireError(kMissingAgree);
    did.signWrappedPrivateKey = encodeBase64Field(r.readLengthPrefixedBytes());
    did.signWrappedPrivateKeyIv = encodeBase64Field(r.readLengthPrefixedBytes());
    did.agreeWrappedPrivateKey = encodeBase64Field(r.readLengthPrefixedBytes());
    did.agreeWrappedPrivateKeyIv = encodeBase64Field(r.readLengthPrefixedBytes());
    // The reader accepts fields of length zero, so missing key material has to be caught here.
    if (did.signWrappedPrivateKey->empty() || did.signWrappedPrivateKeyIv->empty() ||
        did.agreeWrappedPrivateKey->empty() || did.agreeWrappedPrivateKeyIv->empty()) {
      throw EnrollmentMetaWireError(kMissingWrapped);
    }

    ThresholdIntegrity& integrity = meta.thresholdIntegrity;
    integrity.rotationEpoch = r.readU32();
    integrity.polynomialVersion = r.readU32();
    // Set before the flag is read, so metadata without an integrity block still has version 1.
    integrity.v = 1;
    if (r.readU8() == 1) {
      integrity.thresholdHashB64 = encodeBase64Field(r.readLengthPrefixedBytes());
      integrity.didHashB64 = encodeBase64Field(r.readLengthPrefixedBytes());
      const std::uint64_t computedAt = r.readU64();
      // The wire holds 64 unsigned bits but the member is signed; a larger value would not fit and
      // is refused before the cast.
      if (computedAt > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw EnrollmentMetaWireError("Enrollment metadata counter out of range.");
      }
      integrity.computedAt = static_cast<std::int64_t>(computedAt);
      if (r.readU8() == 2) {
        integrity.v = 2;
        integrity.macB64 = encodeBase64Field(r.readLengthPrefixedBytes());
      }
    }
    // Bytes left over mean that the input is not exactly one record, so it is refused instead of
    // being partly ignored.
    if (r.remaining() != 0) throw EnrollmentMetaWireError("Trailing bytes in enrollment metadata wire.");
  } catch (const EnrollmentMetaWireError&) {
    // Errors raised above pass through unchanged, and those of the wire reader become the same
    // type, so callers handle truncated and invalid input alike.
    throw;
  } catch (const codec::WireBinaryError& e) {
    throw EnrollmentMetaWireError(e.what());
  }
  // The wire has no derived key forms, so they are computed here. A Key DID without the did:key
  // prefix is caught at this point and raises a plain Error, not EnrollmentMetaWireError.
  return rehydrateEnrollmentMetaDid(meta);
}

// Keeps ASCII letters, digits, - and _, and turns each run of other bytes into a single -. "My
// vault (2)" becomes "My-vault-2-.obxrecovery". A multi-byte character is one run, so it gives one
// dash.
std::string recoveryKitDownloadFilename(std::string_view displayName) {
  std::string slug;
  bool inRun = false;
  for (char c : displayName) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      slug.push_back(c);
      inRun = false;
    } else if (!inRun) {
      slug.push_back('-');
      inRun = true;
    }
  }
  // The slug is pure ASCII by now, so the cut cannot split a character. The extension is added
  // afterwards and does not count towards the 40.
  if (slug.size() > 40) slug.resize(40);
  // Reached for an empty display name only, since a name made of symbols alone already yields "-".
  if (slug.empty()) slug = "vault";
  return slug + ".obxrecovery";
}

Json enrollmentMetaToPortableSections(const EnrollmentMeta& meta, const PortableSectionsOptions& options,
                                      std::int64_t nowMs) {
  // A name given in the options takes precedence over the stored one, and either has to pass the
  // display name rule.
  const auto name = validDisplayName(options.displayName.value_or(meta.identity.displayName));
  if (!name) throw Error(kInvalidName);
  Json identity{{"v", 1},
                {"vaultId", options.vaultId},
                {"displayName", *name},
                {"saltHex", meta.identity.saltHex},
                {"createdAt", options.createdAt.value_or(nowMs)}};
  ThresholdIntegrity integrity = meta.thresholdIntegrity;
  if (options.currentMeta) {
    const auto current = thresholdIntegrityFromMeta(*options.currentMeta);
    // When the current metadata may not be replaced, its integrity record is exported instead of
    // the new one. The dereference relies on a refusal occurring only when current holds a value.
    if (!thresholdIntegrityMayReplace(current, integrity)) integrity = *current;
  }
  // "threshold.integrity" is a key of its own with a dot in its name, next to "threshold" and not
  // nested inside it.
  return Json{{"identity", identity},
              {"threshold", thresholdSectionJson(meta.threshold)},
              {"did", didSectionJson(meta.did)},
              {"threshold.integrity", thresholdIntegrityJson(integrity)}};
}

}  // namespace obx::core::keys

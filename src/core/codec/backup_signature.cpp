/*
 * Signs a backup container and verifies one. Signing hashes the sections, writes the hashes and
 * header values into a JSON manifest, signs that text with ECDSA P-256 and appends both as section
 * 11. Verifying parses the manifest, compares it with the header and with recomputed hashes, and
 * checks the signature over the manifest written out anew. Both sides therefore depend on
 * backupManifestJson giving the same bytes for the same values. The batch is decoded only after
 * all of that has passed.
 */
#include "core/codec/backup_signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/codec/backup_format_support.h"
#include "core/codec/cbf.h"
#include "core/codec/cbf_box.h"
#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using backup_format::FieldWriter;
using nlohmann::json;

// A JSON text as JSON.stringify writes it (ill-formed UTF-8 becomes U+FFFD, as decoding it would).
std::string jsonStringLiteral(std::string_view text) {
  // The arguments ask for no indentation and leave non-ASCII characters as UTF-8. The result is
  // part of the signed text, so another escaping would change the signed bytes. Without the
  // replace handler, dump throws on ill-formed UTF-8.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

[[noreturn]] void badManifest(const std::string& detail = "") {
  throw BatchSignatureError(kSigInvalidManifestJson, detail);
}

std::string manifestText(const json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_string()) badManifest(fmt::format("{} is not a text.", member));
  return it->get<std::string>();
}

// A number of the manifest as an integer; a number with a fraction (or beyond 64 bits) is kept out
// by refusing the manifest.
std::int64_t manifestInteger(const json& value, const char* member) {
  // The JSON library counts unsigned numbers as integers too and parses non-negative ones as
  // unsigned, so parsed negatives end here. The next branch needs an upper bound:
  // 9223372036854775808 fits 64 unsigned bits but is refused.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  } else if (value.is_number_float()) {
    // A whole number may be written as a double: 1e3 is accepted as 1000, 1.5 is refused. Integers
    // too long for 64 bits also arrive as doubles and fail the kMaxSafeInteger bound.
    const double v = value.get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= static_cast<double>(kMaxSafeInteger))
      return static_cast<std::int64_t>(v);
  }
  badManifest(fmt::format("{} is not a whole number.", member));
}

std::int64_t manifestNumber(const json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_number()) badManifest(fmt::format("{} is not a number.", member));
  return manifestInteger(*it, member);
}

BackupManifest parseManifest(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) badManifest();
  const auto v = parsed.find("v");
  // Tested before the other members, so a manifest of another version is reported as unsupported
  // and not as one with a missing member.
  if (v == parsed.end() || !v->is_number() || *v != 1) throw BatchSignatureError(kSigUnsupportedManifestVersion);
  BackupManifest m;
  m.keyDid = manifestText(parsed, "keyDid");
  m.originDeviceReplicaId = manifestText(parsed, "originDeviceReplicaId");
  const std::string kind = manifestText(parsed, "snapshotKind");
  if (kind != "full" && kind != "delta") badManifest("snapshotKind is not \"full\" or \"delta\".");
  m.snapshotKind = kind == "delta" ? SnapshotKind::Delta : SnapshotKind::Full;
  m.sinceWatermark = manifestNumber(parsed, "sinceWatermark");
  m.batchWatermark = manifestNumber(parsed, "batchWatermark");
  m.exportedAt = manifestNumber(parsed, "exportedAt");
  const auto hashes = parsed.find("sectionHashes");
  if (hashes == parsed.end() || !hashes->is_array()) badManifest("sectionHashes is not a list.");
  for (const auto& entry : *hashes) {
    if (!entry.is_object()) badManifest("sectionHashes holds a value that is not an object.");
    BackupSectionHash h;
    h.id = manifestNumber(entry, "id");
    h.sha256 = manifestText(entry, "sha256");
    m.sectionHashes.push_back(std::move(h));
  }
  return m;
}

// Accepts the key as a JSON object or as a text holding that object. A key that does not fit gives
// nullopt, and the caller picks the error.
std::optional<crypto::PublicKey> publicKeyFromJwk(const json& given) {
  json jwk = given;
  if (given.is_string()) {
    jwk = json::parse(given.get<std::string>(), nullptr, false);
    if (jwk.is_discarded()) return std::nullopt;
  }
  if (!jwk.is_object()) return std::nullopt;
  const auto text = [&](const char* member) {
    const auto it = jwk.find(member);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("kty") != "EC" || text("crv") != "P-256" || text("x").empty() || text("y").empty()) return std::nullopt;
  try {
    return crypto::PublicKey::fromJwk(jwk);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// Separates an absent key from a bad one, which gives a different error text: null, an empty text
// and an empty object are missing, while the text {} passes here and later fails as invalid.
bool jwkMissing(const json& jwk) {
  return jwk.is_null() || (jwk.is_string() && jwk.get<std::string>().empty()) || (jwk.is_object() && jwk.empty());
}

}  // namespace

// Hashes payload bytes alone. Adding section 11 moves the payload area but leaves these bytes as
// they were, and the signature section itself is skipped, so the verifier recomputes the list that
// the signer had.
std::vector<BackupSectionHash> hashBackupSections(ByteView container, const BackupContainerHeader& header) {
  std::vector<BackupSectionHash> out;
  for (const auto& entry : header.sections) {
    if (entry.sectionId == kBackupSectionSignature) continue;
    out.push_back({entry.sectionId, util::hexEncode(crypto::sha256(backupSectionBytes(container, header, entry)))});
  }
  // Ordered by id, so the manifest does not depend on the table order: sections stored as 10, 1, 2
  // are listed as 1, 2, 10.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Builds the text that is signed and checked, with member order and spacing fixed by hand.
// Changing either, even by one space, would invalidate signatures made before. With no hashes the
// list is written as [].
std::string backupManifestJson(const BackupManifest& m) {
  std::string out = fmt::format(
      R"({{"v":1,"keyDid":{},"snapshotKind":"{}","sinceWatermark":{},"batchWatermark":{},"exportedAt":{},)"
      R"("originDeviceReplicaId":{},"sectionHashes":[)",
      jsonStringLiteral(m.keyDid), snapshotKindName(m.snapshotKind), m.sinceWatermark, m.batchWatermark, m.exportedAt,
      jsonStringLiteral(m.originDeviceReplicaId));
  for (std::size_t i = 0; i < m.sectionHashes.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"id":{},"sha256":{}}})", m.sectionHashes[i].id, jsonStringLiteral(m.sectionHashes[i].sha256));
  }
  out += "]}";
  return out;
}

Bytes signBackupContainer(ByteView container, const BackupSigner& signer) {
  if (signer.signingKey == nullptr) throw BatchSignatureError(kSigBatchSignatureMissing, "Vault is locked.");
  const BackupContainerHeader header = readBackupContainerHeader(container);
  // A second section 11 would repeat an id, and readBackupContainerHeader would then refuse the
  // finished container.
  for (const auto& entry : header.sections)
    if (entry.sectionId == kBackupSectionSignature)
      throw CbfBoxError(kBackupInvalid, "Backup container is already signed.");
  // Guards the subspan calls and the subtraction below: with payloadsStart past the end,
  // container.size() - header.payloadsStart would wrap around.
  if (header.payloadsStart > container.size()) throw CbfBinaryError(kBackupInvalid, "Unexpected end of payload blob.");

  BackupManifest manifest;
  manifest.keyDid = signer.keyDid;
  manifest.snapshotKind = header.snapshotKind;
  manifest.sinceWatermark = header.sinceWatermark;
  manifest.batchWatermark = header.watermark;
  // Scaled from the header's whole seconds exactly as checkBackupManifest does it, because the two
  // values must be equal there.
  manifest.exportedAt = std::int64_t{header.exportedAtSec} * 1000;
  manifest.originDeviceReplicaId = signer.originDeviceReplicaId;
  manifest.sectionHashes = hashBackupSections(container, header);
  const std::string text = backupManifestJson(manifest);
  const Bytes signature = crypto::ecdsaP256Sign(*signer.signingKey, asBytes(text));

  CbfWriter section;
  FieldWriter s(section);
  // readBackupSignature reads these fields in this order. The manifest has a 16-bit length, so one
  // over 65,535 bytes is refused here.
  s.u8(kBackupSignatureVersion, "Signature version");
  s.text(text, "Batch manifest");
  s.u8(kSigSuiteEcdsaP256Sha256, "Signature suite");
  s.text(signer.keyDid, "Signature keyDid");
  s.u16(signature.size(), "Signature");
  section.pushBytes(signature);
  const Bytes section11 = section.take();

  // The new entry points past the whole payload area, so the section follows every byte there.
  CbfWriter out;
  // Sized once for the container, its new table entry and the section: no second copy of the payloads.
  out.reserve(container.size() + 10 + section11.size());
  FieldWriter w(out);
  // The first 27 bytes run up to the section count, which takes the last two of the 29 header
  // bytes and is the one header value that changes. It is raised in 64 bits, so 65535 + 1 is
  // refused instead of becoming 0.
  out.pushBytes(container.subspan(0, 27));
  w.u16(std::uint64_t{header.sectionCount} + 1, "Section count");
  out.pushBytes(container.subspan(kBackupHeaderBytes, header.payloadsStart - kBackupHeaderBytes));
  w.u8(kBackupSectionSignature, "Section id");
  w.u8(0, "Section flags");
  // Offsets count from the payload area, so the entries copied above stay right although the area
  // now starts 10 bytes later. For a 69-byte container with one section, payloadsStart is 39 and
  // the new offset is 30.
  w.u32(container.size() - header.payloadsStart, "Section offset");
  w.u32(section11.size(), "Section length");
  out.pushBytes(container.subspan(header.payloadsStart));
  out.pushBytes(section11);
  return out.take();
}

std::optional<BackupSignature> readBackupSignature(ByteView container) {
  const BackupContainerHeader header = readBackupContainerHeader(container);
  const BackupSectionEntry* entry = nullptr;
  for (const auto& e : header.sections)
    if (e.sectionId == kBackupSectionSignature) entry = &e;
  if (entry == nullptr) return std::nullopt;
  CbfReader in(backupSectionBytes(container, header, *entry));
  BackupSignature sig;
  try {
    sig.version = in.readU8();
    if (sig.version > kBackupSignatureVersion) throw BatchSignatureError(kSigUnsupportedManifestVersion);
    sig.manifestBytes = in.readUtf8WithU16Len();
    sig.manifest = parseManifest(sig.manifestBytes);
    sig.sigSuite = in.readU8();
    if (sig.sigSuite != kSigSuiteEcdsaP256Sha256) throw BatchSignatureError(kSigUnsupportedSigSuite);
    sig.keyDid = in.readUtf8WithU16Len();
    const std::uint16_t sigLength = in.readU16();
    const ByteView sigBytes = in.readBytes(sigLength);
    sig.sigBytes.assign(sigBytes.begin(), sigBytes.end());
  } catch (const CbfBinaryError&) {
    // A section cut short by the end of the input can end here too, because backupSectionBytes
    // then returns fewer bytes than the table says.
    badManifest("Unexpected end of section 11.");
  }
  if (in.remaining() != 0) badManifest("Trailing bytes in section 11.");
  return sig;
}

void checkBackupManifest(const BackupManifest& m, const BackupContainerHeader& header,
                         const std::vector<BackupSectionHash>& recomputed) {
  if (m.snapshotKind != header.snapshotKind) throw BatchSignatureError(kSigManifestHeaderMismatch, "snapshotKind mismatch");
  if (m.sinceWatermark != header.sinceWatermark)
    throw BatchSignatureError(kSigManifestHeaderMismatch, "sinceWatermark mismatch");
  if (m.batchWatermark != header.watermark) throw BatchSignatureError(kSigManifestHeaderMismatch, "batchWatermark mismatch");
  if (m.exportedAt != std::int64_t{header.exportedAtSec} * 1000)
    throw BatchSignatureError(kSigManifestHeaderMismatch, "exportedAt mismatch");

  const auto inContainer = [&](std::int64_t id) {
    return id != kBackupSectionSignature && std::any_of(header.sections.begin(), header.sections.end(),
                                                        [&](const BackupSectionEntry& e) { return e.sectionId == id; });
  };
  // From manifest to container: each listed hash needs a section and an equal recomputed hash. An
  // entry for section 11 is refused, since inContainer never reports it.
  for (const auto& listed : m.sectionHashes) {
    if (!inContainer(listed.id)) throw BatchSignatureError(kSigManifestSectionNotInContainer);
    // Every id the recomputed list holds must agree: a second entry for one id is never skipped.
    bool found = false;
    for (const auto& h : recomputed) {
      if (h.id != listed.id) continue;
      found = true;
      if (h.sha256 != listed.sha256) throw BatchSignatureError(kSigSectionHashMismatch);
    }
    if (!found) throw BatchSignatureError(kSigSectionHashMismatch);
  }
  // From container to manifest: a section added after signing has no listed hash and is refused,
  // which the loop above would not notice.
  for (const auto& e : header.sections) {
    if (e.sectionId == kBackupSectionSignature) continue;
    if (std::none_of(m.sectionHashes.begin(), m.sectionHashes.end(),
                     [&](const BackupSectionHash& h) { return h.id == e.sectionId; }))
      throw BatchSignatureError(kSigContainerSectionNotInManifest);
  }
}

// The arguments are checked first, then the container, and the signature last, so the first
// failing step decides the error. The signer is returned only when every step has passed.
VerifiedBackup verifyBackupContainer(ByteView container, std::string_view vaultKeyDid, const json& signPublicKeyJwk) {
  if (vaultKeyDid.empty()) throw BatchSignatureError(kSigKeyDidMismatch, "Vault metadata not found.");
  if (jwkMissing(signPublicKeyJwk)) throw BatchSignatureError(kSigSignatureInvalid, "Missing sign public JWK.");
  const BackupContainerHeader header = readBackupContainerHeader(container);
  const std::optional<BackupSignature> sig = readBackupSignature(container);
  if (!sig) throw BatchSignatureError(kSigBatchSignatureMissing);
  checkBackupManifest(sig->manifest, header, hashBackupSections(container, header));
  if (sig->manifest.keyDid != vaultKeyDid) throw BatchSignatureError(kSigKeyDidMismatch);
  const std::optional<crypto::PublicKey> key = publicKeyFromJwk(signPublicKeyJwk);
  if (!key) throw BatchSignatureError(kSigSignatureInvalid, "Invalid sign public JWK.");
  // Over the canonical text of what was parsed, not the stored bytes: member order does not matter.
  if (!crypto::ecdsaP256Verify(*key, asBytes(backupManifestJson(sig->manifest)), sig->sigBytes))
    throw BatchSignatureError(kSigSignatureInvalid);
  return {sig->manifest.keyDid, sig->manifest.originDeviceReplicaId};
}

// The order matters: a failed verification throws before the batch is decoded, so a caller never
// receives one whose signature did not pass. The container's bytes must not change between the two
// calls.
OpenedBackup openSignedBackupContainer(ByteView container, std::string_view vaultKeyDid, const json& signPublicKeyJwk) {
  OpenedBackup out;
  out.signer = verifyBackupContainer(container, vaultKeyDid, signPublicKeyJwk);
  out.decoded = decodeBackupContainer(container);
  return out;
}

}  // namespace obx::core::codec

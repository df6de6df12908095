/*
 * Builds and reads recovery kits in three nested layers: a length-prefixed bundle of share and
 * metadata, a box around the bundle, and a 9-byte file header before the box. Building from a
 * password first re-derives the share at index 3 and the key material, then collects the stored
 * metadata, and finally refreshes the integrity record and seals. Reading peels the layers in the
 * opposite order. It does not compare the integrity hashes, so a caller about to enrol runs
 * validateEnrollmentMetaForEnroll on the result as a separate step.
 */
#include "core/keys/recovery_kit.h"

#include "core/codec/cbf_box.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

constexpr std::uint8_t kMagic[4] = {'O', 'B', 'X', 'R'};

bool hasMagic(ByteView bytes) { return bytes.size() >= 4 && std::equal(kMagic, kMagic + 4, bytes.begin()); }

Bytes sealBundle(const RecoveryKitInput& input, std::int64_t nowMs) {
  // Must come before encoding: the bytes have to carry the normalised sections together with the
  // integrity record computed over them.
  const EnrollmentMeta prepared = prepareEnrollmentMetaForExport(input.enrollmentMeta, input.vaultKeyMaterial, nowMs);
  Bytes metaBytes = encodeEnrollmentMetaWire(prepared);
  Bytes bundle = encodeRecoveryEnrollBundle(
      {static_cast<std::uint8_t>(input.recoveryShare.index), input.recoveryShare.data, std::move(metaBytes)});
  codec::CbfSealOptions options;
  options.payloadKind = codec::kBoxPayloadRecoveryEnrollBundle;
  options.keyKind = codec::kKeyKindNone;
  // With no encryption there is no key to supply, which lets decodeReplicaEnrollFromCbfBox open
  // the box with default options.
  options.encrypt = false;
  Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), bundle, options);
  zeroize(bundle);
  return box;
}

}  // namespace

Bytes encodeRecoveryEnrollBundle(const RecoveryEnrollBundle& bundle) {
  codec::WireWriter w;
  // The length counts the index byte too: a 32-byte share is written as 00 21, then the index,
  // then the data. Share data can therefore be at most 65534 bytes.
  w.pushU16(1 + bundle.shareData.size());
  w.pushU8(bundle.shareIndex);
  w.pushBytes(bundle.shareData);
  w.pushU32(bundle.enrollmentMetaBytes.size());
  w.pushBytes(bundle.enrollmentMetaBytes);
  return w.build();
}

DecodedRecoveryEnrollBundle decodeRecoveryEnrollBundle(ByteView bytes) {
  codec::WireReader r(bytes);
  DecodedRecoveryEnrollBundle out;
  const ByteView share = r.readBytes(r.readU16());
  // The index byte stays in front of the data, 33 bytes for a 32-byte share, because
  // decodeThresholdShare is given both together.
  out.sharePayload.assign(share.begin(), share.end());
  const ByteView meta = r.readBytes(r.readU32());
  out.enrollmentMetaBytes.assign(meta.begin(), meta.end());
  if (r.remaining() != 0) throw codec::CbfBoxError("Trailing bytes in RecoveryEnrollBundle.");
  return out;
}

Bytes encodeRecoveryKitFile(const RecoveryKitFile& file) {
  codec::WireWriter w;
  w.pushBytes(ByteView(kMagic, 4));
  w.pushU8(kRecoveryKitFileVersion);
  w.pushU32(file.exportedAtSec);
  w.pushBytes(file.cbfBoxBytes);
  return w.build();
}

RecoveryKitFile decodeRecoveryKitFile(ByteView bytes) {
  // Checked first, since the lines below index bytes 4 to 8 directly. Exactly 9 bytes pass and
  // give an empty box.
  if (bytes.size() < 9) throw codec::CbfBoxError("Recovery file too short.");
  if (!hasMagic(bytes)) throw codec::CbfBinaryError("Unrecognized recovery kit format.");
  if (bytes[4] != kRecoveryKitFileVersion) throw codec::CbfBoxError("Unsupported recovery kit version.");
  RecoveryKitFile file;
  // Big-endian, each byte widened before its shift: 01 02 03 04 gives 0x01020304.
  file.exportedAtSec = (std::uint32_t{bytes[5]} << 24) | (std::uint32_t{bytes[6]} << 16) |
                       (std::uint32_t{bytes[7]} << 8) | std::uint32_t{bytes[8]};
  file.cbfBoxBytes.assign(bytes.begin() + 9, bytes.end());
  return file;
}

Bytes recoveryKitCbfBoxBytes(ByteView fileBytes) { return decodeRecoveryKitFile(fileBytes).cbfBoxBytes; }

EnrollmentMeta prepareEnrollmentMetaForExport(const EnrollmentMeta& meta, ByteView vaultKeyMaterial, std::int64_t nowMs) {
  EnrollmentMeta out = normalizeEnrollmentMetaPortable(meta);
  // Hashes the sections of `out`, not of `meta`, because validation also normalises before it
  // hashes.
  out.thresholdIntegrity = computeThresholdIntegrity(out.threshold, out.did, vaultKeyMaterial, nowMs);
  return out;
}

EnrollmentMeta validateEnrollmentMetaForEnroll(const EnrollmentMeta& meta) {
  EnrollmentMeta normal = normalizeEnrollmentMetaPortable(meta);
  const ThresholdIntegrity& r = normal.thresholdIntegrity;
  assertThresholdIntegrityStructure(r);
  // The counters must agree and both hashes are recomputed, so a changed password share alone is
  // refused. The MAC is not compared here, as that would need the vault key material.
  if (r.rotationEpoch != normal.threshold.rotationEpoch || r.polynomialVersion != normal.threshold.polynomialVersion ||
      r.thresholdHashB64 != sectionHashB64(thresholdSectionJson(normal.threshold)) ||
      r.didHashB64 != sectionHashB64(didSectionJson(normal.did))) {
    throw Error(kIntegrityFailed);
  }
  return normal;
}

EnrollmentMeta buildEnrollmentMetaFromVault(KeyServices& services, const std::string& vaultId) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  const auto salt = meta ? metaString(*meta, "saltHex") : std::nullopt;
  const auto name = meta ? metaString(*meta, "displayName") : std::nullopt;
  if (!salt || salt->empty() || !name || name->empty()) throw Error("Vault identity metadata is missing.");
  const auto keyDid = metaString(*meta, "keyDid");
  if (!keyDid || keyDid->empty()) throw Error("Vault Key DID metadata is missing.");
  EnrollmentMeta out;
  out.identity = EnrollmentIdentity{1, *salt, *name};
  out.threshold = thresholdSectionFromMeta(*meta);
  out.did = didSectionFromMeta(*meta);
  // A vault with no stored record gets a blank version 1 one; sealing replaces it with a computed
  // record.
  out.thresholdIntegrity = thresholdIntegrityFromMeta(*meta).value_or(ThresholdIntegrity{1, 0, 0, "", "", "", 0});
  return out;
}

Bytes buildRecoveryEnrollWirePayload(const RecoveryKitInput& input, std::int64_t nowMs) { return sealBundle(input, nowMs); }

Bytes buildRecoveryKitBytes(const RecoveryKitInput& input, std::int64_t nowMs) {
  const std::int64_t exportedMs = input.exportedAtMs.value_or(nowMs);
  // Whole seconds, rounded down: 1999 ms becomes 1. `exportedAtMs` changes only this header; the
  // integrity record is stamped with `nowMs`.
  return encodeRecoveryKitFile({static_cast<std::uint32_t>(exportedMs / 1000), sealBundle(input, nowMs)});
}

ReplicaEnroll decodeReplicaEnrollFromCbfBox(ByteView cbfBoxBytes) {
  codec::CbfOpenOptions options;
  auto opened = codec::openCbfBox(codec::createCbfCrypto(), cbfBoxBytes, options);
  if (opened.payloadKind != codec::kBoxPayloadRecoveryEnrollBundle) throw Error(kInvalidRecoveryKitFile);
  const auto bundle = decodeRecoveryEnrollBundle(opened.payloadBytes);
  zeroize(opened.payloadBytes);
  ReplicaEnroll out{decodeThresholdShare(bundle.sharePayload), decodeEnrollmentMetaWire(bundle.enrollmentMetaBytes)};
  Bytes share = bundle.sharePayload;
  zeroize(share);
  return out;
}

RecoveryKit parseRecoveryKitBytes(ByteView bytes) {
  // Repeats the decoder's magic test so that a foreign or very short file gets the kit message.
  // Three bytes fail here, while eight bytes with the right magic fail in the decoder as too
  // short.
  if (!hasMagic(bytes)) throw Error(kInvalidRecoveryKitFile);
  const RecoveryKitFile file = decodeRecoveryKitFile(bytes);
  ReplicaEnroll enroll = decodeReplicaEnrollFromCbfBox(file.cbfBoxBytes);
  return RecoveryKit{std::move(enroll.recoveryShare), std::move(enroll.enrollmentMeta), file.exportedAtSec};
}

RederivedRecoveryShare rederiveRecoveryShare(KeyServices& services, DeviceShareBinding& deviceShare,
                                             const std::string& vaultId, std::string_view masterPassword) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) throw Error("Vault metadata not found.");
  // One of these fields is enough to count as a threshold vault, which separates a vault that
  // never was one from one whose metadata is incomplete.
  const bool hasThresholdSection = meta->contains("thresholdPolynomialVersion") ||
                                   meta->contains("thresholdPasswordShareCiphertextB64") ||
                                   meta->contains("thresholdPasswordShareIvB64");
  if (!hasThresholdSection) throw Error("Recovery kit export is only available for threshold vaults.");
  if (!isThresholdVault(*meta)) throw Error("Threshold vault metadata is incomplete.");
  const Bytes salt = saltFromHex(metaString(*meta, "saltHex").value_or(""));
  auto format = meta->find("thresholdPasswordShareCipherFormat");
  const PasswordShareRecord record{metaString(*meta, "thresholdPasswordShareCiphertextB64").value_or(""),
                                   metaString(*meta, "thresholdPasswordShareIvB64").value_or(""),
                                   format == meta->end() ? Json(nullptr) : *format};
  const ShareAadContext context{vaultId, metaInt(*meta, "thresholdPolynomialVersion").value_or(0),
                                metaInt(*meta, "thresholdRotationEpoch").value_or(0)};
  // Declared outside the try so that the handler can wipe whichever shares were already added.
  std::vector<ThresholdShare> shares;
  try {
    // The password goes first: a wrong one throws here, before the device share is asked for.
    shares.push_back(decryptPasswordShare(masterPassword, salt, record, context));
    shares.push_back(deviceShare.releaseDeviceShare(vaultId, *meta));
    // The password and device shares fix the polynomial, so evaluating it at 3 gives the same
    // recovery share each time until the vault is split anew.
    ThresholdShare recovery = evaluateShareAtIndex(shares, 3);
    Bytes material = reconstructVaultKeyMaterial(shares);
    RederivedRecoveryShare out{std::move(recovery), SecretBytes(material)};
    zeroize(material);
    zeroize(shares);
    return out;
  } catch (...) {
    zeroize(shares);
    throw;
  }
}

Bytes buildRecoveryKitFromPassword(KeyServices& services, DeviceShareBinding& deviceShare, const std::string& vaultId,
                                   std::string_view masterPassword) {
  // Runs before the metadata is collected, so a vault without threshold fields is told that export
  // is unavailable rather than that its Key DID is missing.
  RederivedRecoveryShare rederived = rederiveRecoveryShare(services, deviceShare, vaultId, masterPassword);
  const EnrollmentMeta meta = buildEnrollmentMetaFromVault(services, vaultId);
  Bytes kit = buildRecoveryKitBytes({rederived.recoveryShare, meta, rederived.vaultKeyMaterial, std::nullopt},
                                    services.nowMs());
  zeroize(rederived.recoveryShare);
  return kit;
}

}  // namespace obx::core::keys

/*
 * Reads a presented frame and decides whether the pass in it holds, giving either one reason or
 * the names to show. The path is fixed: decode the frame, test expiry, find the holder's key,
 * verify the signature, record the nonce, and only then compare with the vault's own rows. The
 * first failing step ends the check, so its order decides which reason is seen. Replay memory and
 * key cache are shared between checks and each guards its set or map with its own mutex; the rest
 * works on local values.
 */
#include "core/programs/ttl_proof_check.h"

#include <algorithm>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/codec/message_wire.h"
#include "core/contacts/contact_did_document.h"
#include "core/contacts/signed_payload.h"
#include "core/programs/program_values.h"
#include "core/util/encoding.h"

namespace obx::core::programs {

namespace {

constexpr const char* kTtlActionName = "issuance_ttl_proof_v1";

IssuanceTtlCheckResult failedTtlCheck(const char* reason) {
  IssuanceTtlCheckResult out;
  out.reason = reason;
  return out;
}

std::string trimmedText(std::string_view text) { return std::string(util::trimJsWhiteSpace(text)); }

// True for empty text as well, so the caller tests the length separately.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The proof's box and artifact, or nothing for anything that does not read as one.
struct ReadTtlProof {
  Bytes box;
  codec::IssuanceTtlProofArtifact artifact;
  std::string nonceHex;
};

// The box is opened before its signature is judged, because the holder Key DID that leads to the
// key is inside it. Until signedByKey has agreed, the artifact is only a claim.
std::optional<ReadTtlProof> readTtlProofFrame(ByteView frame) {
  try {
    const codec::MessageEnvelope envelope = codec::decodeMessageWire(frame);
    const auto* payload = codec::issuanceTtlProofFromPayload(envelope.action, envelope.payload);
    if (envelope.action != kTtlActionName || payload == nullptr || payload->cbfBoxBytes.empty()) return std::nullopt;
    ReadTtlProof out;
    out.box = payload->cbfBoxBytes;
    const codec::CbfOpened opened = codec::openCbfBox(codec::createCbfCrypto(), out.box, {});
    if (opened.payloadKind != codec::kBoxPayloadIssuanceTtlProof) return std::nullopt;
    out.artifact = codec::decodeIssuanceTtlProofArtifact(opened.payloadBytes);
    out.nonceHex = util::hexEncode(out.artifact.nonce);
    // Sixteen nonce bytes give 32 hex characters; a 15-byte nonce gives 30 and the frame is
    // refused as unreadable.
    if (out.artifact.issuanceId.empty() || out.artifact.holderKeyDid.empty() || out.nonceHex.size() != 32 ||
        !isLowerHex(out.nonceHex)) {
      return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The holder's signing key: from the saved contact's cached document, else from the did:key itself;
// nothing when neither gives one.
std::optional<crypto::PublicKey> holderSigningKey(TtlProofLookups& lookups, const std::string& holderKeyDid,
                                                  TtlProofKeyCache* cache) {
  // The prefix keeps a did:key text and a cached document from ever sharing a cache entry. As the
  // whole document text is part of the entry's name, a contact whose document changes gets a new
  // entry and never the old key.
  std::string source = "did\n" + holderKeyDid;
  std::optional<nlohmann::json> document;
  if (const auto contact = lookups.contactByPrimaryKeyDid(holderKeyDid); contact && contact->cachedDidDocJson) {
    try {
      document = contacts::parseContactDidDocument(contact->cachedDidDocJson);
      source = "doc\n" + *contact->cachedDidDocJson;
    } catch (const std::exception&) {
      document.reset();
    }
  }
  // The contact is read before the cache on every check, since its document decides which entry
  // applies. A hit saves resolving the Key DID and importing the key.
  if (cache != nullptr) {
    if (auto key = cache->find(source)) return key;
  }
  if (!document) document = lookups.resolveHolderKey(holderKeyDid);
  if (!document) return std::nullopt;
  auto key = contacts::didSigningPublicKey(*document);
  if (key && cache != nullptr) cache->put(source, *key);
  return key;
}

// A verification that throws counts as a bad signature, so the check still ends in a reason.
bool signedByKey(ByteView box, const crypto::PublicKey& key) {
  try {
    return codec::verifyCbfBoxSignature(codec::createCbfCrypto(), box, key).valid;
  } catch (const std::exception&) {
    return false;
  }
}

// The first verifier_display field that is not blank wins: "  Gold  " shows as "Gold", while a
// field of spaces is passed over and "membership" ends up as "Membership".
std::string ttlProgramName(const std::vector<IssuanceField>& fields, std::string_view programKind) {
  for (const auto& field : fields) {
    if (field.tier != "verifier_display") continue;
    std::string value = trimmedText(field.value);
    if (!value.empty()) return value;
  }
  return capitalizedProgramKind(programKind);
}

// The verifier's own contact name comes before what the pass says of its issuer, and the bare Key
// DID is the last resort, so the result is empty only if that is.
std::string ttlIssuerName(TtlProofLookups& lookups, const std::vector<IssuanceField>& fields,
                          const TtlProofIssuance& issuance) {
  if (const auto contact = lookups.contactByPrimaryKeyDid(issuance.issuerKeyDid)) {
    std::string name = trimmedText(contact->displayName);
    if (!name.empty()) return name;
  }
  for (const auto& field : fields) {
    if (field.fieldTypeId == "issuer" && !field.value.empty()) return field.value;
  }
  return issuance.issuerKeyDid;
}

}  // namespace

bool TtlProofReplayMemory::remember(const std::string& replayKey) {
  std::lock_guard lock(mutex_);
  // Testing and adding are one step under the lock, so of two checks of the same proof at the same
  // time just one gets true.
  return keys_.insert(replayKey).second;
}

void TtlProofReplayMemory::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

std::size_t TtlProofReplayMemory::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

std::optional<crypto::PublicKey> TtlProofKeyCache::find(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto it = keys_.find(source);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void TtlProofKeyCache::put(const std::string& source, const crypto::PublicKey& key) {
  std::lock_guard lock(mutex_);
  // A full cache is emptied whole rather than entry by entry: the 257th source leaves one entry.
  // Losing entries costs only another import.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  keys_.insert_or_assign(source, key);
}

void TtlProofKeyCache::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

nlohmann::json IssuanceTtlCheckResult::toJson() const {
  // A failed check gives out nothing but its reason, even if other members were set.
  if (!ok) return {{"ok", false}, {"reason", reason}};
  return {{"ok", true},
          {"issuanceId", issuanceId},
          {"holderKeyDid", holderKeyDid},
          {"programKind", programKind},
          {"programName", programName},
          {"externalRef", externalRef ? nlohmann::json(*externalRef) : nlohmann::json(nullptr)},
          {"issuerName", issuerName},
          {"canRedeem", canRedeem}};
}

IssuanceTtlCheckResult verifyIssuanceTtlProof(ByteView frame, std::int64_t now, TtlProofLookups& lookups,
                                              TtlProofReplayMemory& replay, TtlProofKeyCache* keyCache) {
  const auto proof = readTtlProofFrame(frame);
  if (!proof) return failedTtlCheck(kTtlParseError);
  const auto& artifact = proof->artifact;
  // The sign is tested before the cast, as a negative time would wrap to a huge unsigned number.
  // The issue time is not compared, so a holder's clock running ahead does not fail the proof by
  // itself.
  if (now < 0 || artifact.exp <= static_cast<std::uint64_t>(now)) return failedTtlCheck(kTtlExpired);

  const auto key = holderSigningKey(lookups, artifact.holderKeyDid, keyCache);
  if (!key || !signedByKey(proof->box, *key)) return failedTtlCheck(kTtlSigInvalid);
  // Recording comes after the signature, so a forged frame cannot use up a real proof's nonce. It
  // comes before the row lookups, so a proof refused below for its status gives sig_invalid when
  // shown again.
  if (!replay.remember(artifact.issuanceId + ":" + proof->nonceHex)) return failedTtlCheck(kTtlSigInvalid);

  // A verifier's slice is preferred; the registry row lets the issuer check its own passes. A
  // holder's wallet binding is not accepted here.
  auto binding = lookups.bindingByAttestation(artifact.issuanceId, kRoleVerifierSlice);
  if (!binding) binding = lookups.bindingByAttestation(artifact.issuanceId, kRoleIssuerRegistry);
  if (!binding) return failedTtlCheck(kTtlIssuanceNotFound);
  const auto issuance = lookups.issuanceById(artifact.issuanceId);
  if (!issuance) return failedTtlCheck(kTtlIssuanceNotFound);
  if (issuance->status != "active") return failedTtlCheck(kTtlIssuanceNotActive);
  if (issuance->holderKeyDid && *issuance->holderKeyDid != artifact.holderKeyDid) {
    return failedTtlCheck(kTtlHolderDidMismatch);
  }

  std::vector<IssuanceField> fields;
  // The fields only supply names, so failing to open them leaves the result ok and the names fall
  // back to the kind, contact or Key DID.
  try {
    fields = lookups.bindingFields(*binding);
  } catch (const std::exception&) {
    fields.clear();
  }
  IssuanceTtlCheckResult out;
  out.ok = true;
  out.issuanceId = artifact.issuanceId;
  out.holderKeyDid = artifact.holderKeyDid;
  out.programKind = issuance->programKind;
  out.programName = ttlProgramName(fields, issuance->programKind);
  out.externalRef = artifact.externalRef;
  out.issuerName = ttlIssuerName(lookups, fields, *issuance);
  // Redeeming needs a delegation to this vault's own Key DID that has the "redeem" scope and is
  // active now. Without a Key DID or delegation the pass still checks out, with canRedeem left
  // false.
  if (const auto self = lookups.vaultKeyDid(); self && !self->empty()) {
    const auto delegation = lookups.latestDelegation(issuance->programId, *self);
    out.canRedeem = delegation && std::find(delegation->scopes.begin(), delegation->scopes.end(), "redeem") !=
                                     delegation->scopes.end() &&
                    isDelegationActive(delegation->validUntil, delegation->revokedAt, now);
  }
  return out;
}

}  // namespace obx::core::programs

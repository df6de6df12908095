/*
 * Makes the in-person proof of a pass from the holder's vault rows and connects the check to the
 * verifier's vault database. Presenting runs its refusals first, then fills the artifact, encodes
 * it, seals and signs the box, and wraps that in a wire frame. For checking, an adapter copies the
 * few columns the check needs out of repository rows, and the whole check runs inside one read
 * snapshot. Nothing here writes to the database; what a check remembers lives in the replay memory
 * and key cache the caller passes in.
 */
#include "core/programs/ttl_proof.h"

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/contact_store.h"
#include "core/crypto/crypto.h"
#include "core/keys/did_document.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"
#include "core/programs/programs_support.h"

namespace obx::core::programs {

// Each refusal throws, which is why the lines after it use the optional or pointer without another
// test. The rows are tested before the keys, so a suspended pass is reported as such even when no
// signing keys are loaded.
Bytes presentIssuanceTtlProof(const data::VaultDbSession& s, const std::string& issuanceId,
                              const keys::VaultKeyDidKeys* signingKeys, std::int64_t now, std::optional<Bytes> nonce) {
  const auto binding = getCustodyBindingByAttestation(s, issuanceId, kRoleHolderWallet);
  if (!binding) refuse(kIssuanceNotFoundCode, "Holder wallet binding not found.");
  assertHolderRole(binding->custodyRole);
  const auto issuance = getProgramIssuanceById(s, issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  if (issuance->status != "active") refuse(kIssuanceRefusedCode, "Only active issuances can present a QR proof.");
  if (!issuance->holderKeyDid || issuance->holderKeyDid->empty()) {
    refuse(kIssuanceRefusedCode, "Issuance is missing holder Key DID.");
  }
  if (signingKeys == nullptr || !signingKeys->signPrivateKey) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  // The proof is signed with these keys but checked against the holder named in it, so keys of
  // another Key DID would only yield a frame that fails as sig_invalid.
  if (signingKeys->keyDid != *issuance->holderKeyDid) {
    refuse(kIssuanceRefusedCode, "Active vault Key DID does not match issuance holder.");
  }
  codec::IssuanceTtlProofArtifact artifact;
  artifact.issuanceId = issuance->issuanceId;
  artifact.externalRef = issuance->externalRef;
  artifact.holderKeyDid = signingKeys->keyDid;
  artifact.iat = static_cast<std::uint64_t>(now);
  // Times are in milliseconds: a proof made at 1,700,000,000,000 expires at 1,700,000,060,000, and
  // at that very millisecond it is already refused.
  artifact.exp = static_cast<std::uint64_t>(now + kIssuanceTtlProofLifetimeMs);
  // The nonce makes two proofs of one pass differ even within the same millisecond; the verifier's
  // replay memory is keyed by issuance id and nonce.
  artifact.nonce = nonce ? std::move(*nonce) : crypto::randomBytes(codec::kTtlProofNonceBytes);
  const Bytes encoded = codec::encodeIssuanceTtlProofArtifact(artifact);
  codec::CbfSealOptions seal;
  seal.payloadKind = codec::kBoxPayloadIssuanceTtlProof;
  seal.sign = codec::CbfSigner{*signingKeys->signPrivateKey, signingKeys->keyDid};
  const Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), encoded, seal);
  return codec::encodeIssuanceTtlProofWireFrame(box);
}

// The session and vault key are kept as references, so both must outlive this object; the Key DID
// is its own copy.
VaultTtlProofLookups::VaultTtlProofLookups(const data::VaultDbSession& session, const keys::AesKey& vaultKey,
                                           std::optional<std::string> metaKeyDid)
    : session_(session), vaultKey_(vaultKey), metaKeyDid_(std::move(metaKeyDid)) {}

std::optional<TtlProofBinding> VaultTtlProofLookups::bindingByAttestation(const std::string& issuanceId,
                                                                          std::string_view role) {
  const auto binding = getCustodyBindingByAttestation(session_, issuanceId, role);
  if (!binding) return std::nullopt;
  return TtlProofBinding{binding->id, binding->assetItemId, binding->custodyRole};
}

std::optional<TtlProofIssuance> VaultTtlProofLookups::issuanceById(const std::string& issuanceId) {
  const auto issuance = getProgramIssuanceById(session_, issuanceId);
  if (!issuance) return std::nullopt;
  return TtlProofIssuance{issuance->issuanceId,   issuance->programId,    issuance->programKind,
                          issuance->issuerKeyDid, issuance->holderKeyDid, issuance->status};
}

std::optional<TtlProofContact> VaultTtlProofLookups::contactByPrimaryKeyDid(const std::string& keyDid) {
  const auto contact = contacts::getSecureContactByPrimaryDid(session_, keyDid);
  if (!contact) return std::nullopt;
  return TtlProofContact{contact->displayName, contact->cachedDidDocJson};
}

std::optional<nlohmann::json> VaultTtlProofLookups::resolveHolderKey(const std::string& keyDid) {
  // A Key DID that does not resolve becomes an empty result, which the check reports as
  // sig_invalid instead of throwing.
  try {
    return keys::didResolver::resolveContactKeyDid(keyDid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> VaultTtlProofLookups::vaultKeyDid() { return metaKeyDid_; }

std::optional<TtlProofDelegation> VaultTtlProofLookups::latestDelegation(const std::string& programId,
                                                                         const std::string& verifierKeyDid) {
  const auto delegation = getLatestVerifierDelegation(session_, programId, verifierKeyDid);
  if (!delegation) return std::nullopt;
  return TtlProofDelegation{delegation->scopes, delegation->validUntil, delegation->revokedAt};
}

// Only the three members a TtlProofBinding carries are filled; the rest of the row keeps its
// defaults. Errors from opening are left to the caller, which falls back to other names.
std::vector<IssuanceField> VaultTtlProofLookups::bindingFields(const TtlProofBinding& binding) {
  CustodyBinding row;
  row.id = binding.id;
  row.assetItemId = binding.assetItemId;
  row.custodyRole = binding.custodyRole;
  return openBindingFieldsAtRest(session_, vaultKey_, row);
}

IssuanceTtlCheckResult verifyIssuanceTtlProofInVault(const data::VaultDbSession& session, const keys::AesKey& vaultKey,
                                                     std::optional<std::string> metaKeyDid, ByteView frame,
                                                     std::int64_t now, TtlProofReplayMemory& replay,
                                                     TtlProofKeyCache* keyCache) {
  IssuanceTtlCheckResult out;
  session.withReadSnapshot([&] {
    // The Key DID is moved out inside the callback, so the callback is good for one run only; a
    // second would build the lookups from a moved-from value.
    VaultTtlProofLookups lookups(session, vaultKey, std::move(metaKeyDid));
    out = verifyIssuanceTtlProof(frame, now, lookups, replay, keyCache);
  });
  return out;
}

}  // namespace obx::core::programs

// The check of a pass's in-person proof: the message wire frame of a signed sealed box holding the
// proof (issuance id, optional external reference, holder Key DID, issue and expiry times, 16 random
// bytes), checked against the verifier's own copy of the pass. Pure: the lookups sit behind one
// interface so the check runs on prepared data (tests, the fuzz target) as well as on the vault
// database (core/programs/ttl_proof.h).
//
// The check never throws for bad input: every problem is a fail result with its reason. Only the
// lookups' own storage errors pass through.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/keys.h"
#include "core/programs/issuance_payload.h"
#include "core/util/bytes.h"

namespace obx::core::programs {

inline constexpr std::int64_t kIssuanceTtlProofLifetimeMs = 60'000;

inline constexpr const char* kTtlParseError = "parse_error";
inline constexpr const char* kTtlExpired = "qr_expired";
inline constexpr const char* kTtlSigInvalid = "sig_invalid";
inline constexpr const char* kTtlIssuanceNotFound = "issuance_not_found";
inline constexpr const char* kTtlIssuanceNotActive = "issuance_not_active";
inline constexpr const char* kTtlHolderDidMismatch = "holder_did_mismatch";

// ---- verifying --------------------------------------------------------------------------------

// What the check reads of the vault's rows.
struct TtlProofBinding {
  std::string id;
  std::string assetItemId;
  std::string custodyRole;
};

struct TtlProofIssuance {
  std::string issuanceId;
  std::string programId;
  std::string programKind;
  std::string issuerKeyDid;
  std::optional<std::string> holderKeyDid;
  std::string status;
};

struct TtlProofDelegation {
  std::vector<std::string> scopes;
  std::optional<std::int64_t> validUntil;
  std::optional<std::int64_t> revokedAt;
};

struct TtlProofContact {
  std::string displayName;
  std::optional<std::string> cachedDidDocJson;
};

class TtlProofLookups {
 public:
  virtual ~TtlProofLookups() = default;
  virtual std::optional<TtlProofBinding> bindingByAttestation(const std::string& issuanceId, std::string_view role) = 0;
  virtual std::optional<TtlProofIssuance> issuanceById(const std::string& issuanceId) = 0;
  virtual std::optional<TtlProofContact> contactByPrimaryKeyDid(const std::string& keyDid) = 0;
  // The did:key document of a Key DID; nothing when it does not resolve.
  virtual std::optional<nlohmann::json> resolveHolderKey(const std::string& keyDid) = 0;
  // The Key DID the vault's metadata names, if any.
  virtual std::optional<std::string> vaultKeyDid() = 0;
  virtual std::optional<TtlProofDelegation> latestDelegation(const std::string& programId,
                                                             const std::string& verifierKeyDid) = 0;
  // The binding's fields opened with the vault key; throws when they do not open.
  virtual std::vector<IssuanceField> bindingFields(const TtlProofBinding& binding) = 0;
};

// The proofs that passed the signature check since the memory was last emptied (the page hidden,
// the vault locked): a proof shown twice in that time fails the second time.
class TtlProofReplayMemory {
 public:
  // True when the key was not there yet (it is now).
  bool remember(const std::string& replayKey);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

// Holders' signing keys as their key documents gave them, by the document's source (a did:key's text or
// a contact's cached document): decoding and importing a key costs more than the signature check, and
// the same holders come back. Bounded; emptied with the replay memory.
class TtlProofKeyCache {
 public:
  static constexpr std::size_t kMaxKeys = 256;
  std::optional<crypto::PublicKey> find(const std::string& source) const;
  void put(const std::string& source, const crypto::PublicKey& key);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, crypto::PublicKey> keys_;
};

struct IssuanceTtlCheckResult {
  bool ok = false;
  std::string reason;  // fail only
  std::string issuanceId;
  std::string holderKeyDid;
  std::string programKind;
  std::string programName;
  std::optional<std::string> externalRef;
  std::string issuerName;
  bool canRedeem = false;
  nlohmann::json toJson() const;
};

IssuanceTtlCheckResult verifyIssuanceTtlProof(ByteView frame, std::int64_t now, TtlProofLookups& lookups,
                                              TtlProofReplayMemory& replay, TtlProofKeyCache* keyCache = nullptr);

}  // namespace obx::core::programs

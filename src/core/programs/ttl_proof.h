// The pass a holder shows in person: its vault signs a fresh proof every minute, shown as the
// universal link of its frame (at most 512 bytes); the verifier's vault checks it against its own
// rows (core/programs/ttl_proof_check.h). This file holds what reads and writes the vault database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/data/vault_sql_client.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/programs/program_repositories.h"
#include "core/programs/ttl_proof_check.h"

namespace obx::core::programs {

// ---- presenting -------------------------------------------------------------------------------

// The frame for the holder's pass: its wallet binding must exist and be the holder's, the pass must
// be active and held by the signing keys' Key DID. `nonce` is 16 bytes from the CSPRNG when absent
// (tests fix it). Refusals are core::Error with a code and the system's English text.
Bytes presentIssuanceTtlProof(const data::VaultDbSession& s, const std::string& issuanceId,
                              const keys::VaultKeyDidKeys* signingKeys, std::int64_t now,
                              std::optional<Bytes> nonce = std::nullopt);

// The lookups over one vault database and its key.
class VaultTtlProofLookups : public TtlProofLookups {
 public:
  VaultTtlProofLookups(const data::VaultDbSession& session, const keys::AesKey& vaultKey,
                       std::optional<std::string> metaKeyDid);
  std::optional<TtlProofBinding> bindingByAttestation(const std::string& issuanceId, std::string_view role) override;
  std::optional<TtlProofIssuance> issuanceById(const std::string& issuanceId) override;
  std::optional<TtlProofContact> contactByPrimaryKeyDid(const std::string& keyDid) override;
  std::optional<nlohmann::json> resolveHolderKey(const std::string& keyDid) override;
  std::optional<std::string> vaultKeyDid() override;
  std::optional<TtlProofDelegation> latestDelegation(const std::string& programId,
                                                     const std::string& verifierKeyDid) override;
  std::vector<IssuanceField> bindingFields(const TtlProofBinding& binding) override;

 private:
  const data::VaultDbSession& session_;
  const keys::AesKey& vaultKey_;
  std::optional<std::string> metaKeyDid_;
};

// The verifier's whole check in its own vault: every lookup reads one state of the vault database (and
// the check makes one read transaction, not one per lookup).
IssuanceTtlCheckResult verifyIssuanceTtlProofInVault(const data::VaultDbSession& session, const keys::AesKey& vaultKey,
                                                     std::optional<std::string> metaKeyDid, ByteView frame,
                                                     std::int64_t now, TtlProofReplayMemory& replay,
                                                     TtlProofKeyCache* keyCache = nullptr);

}  // namespace obx::core::programs

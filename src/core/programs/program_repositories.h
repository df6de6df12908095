// The five program tables of a vault database: plans (`programs`), passes (`program_issuances`),
// custody bindings (`asset_custody_bindings`), verifier delegations (`program_verifier_delegations`)
// and item annotations (`asset_item_annotations`). One statement per operation through the caller's
// session (inside its transaction when it holds one); every insert reads its row back. Times are
// milliseconds; the caller passes "now" for the defaults. Constraint violations (a second binding
// for one item, a second delegation for one program and verifier, an issuance without its program)
// surface as the database's SqlError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::programs {

using data::VaultDbSession;

struct Program {
  std::string programId;
  std::string displayName;
  std::string programKind;
  std::string categoryTemplateSlug;
  std::string issuerKeyDid;
  std::string status = "active";
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const Program&) const = default;
  nlohmann::json toJson() const;
};

struct ProgramIssuance {
  std::string issuanceId;
  std::string programId;
  std::string programKind;
  std::optional<std::string> externalRef;
  std::string issuerKeyDid;
  std::optional<std::string> holderKeyDid;
  std::string status = "active";
  std::optional<std::string> displayProfileId;
  std::optional<std::int64_t> issuedAt;
  std::optional<std::string> supersedesIssuanceId;
  std::int64_t lastUpdatedAt = 0;
  std::optional<std::int64_t> walletLastSyncedAt;
  std::int64_t createdAt = 0;
  bool operator==(const ProgramIssuance&) const = default;
  nlohmann::json toJson() const;
};

struct CustodyBinding {
  std::string id;
  std::optional<std::string> contactId;
  std::string assetItemId;
  std::optional<std::string> attestationId;
  std::string issuerKeyDid;
  std::string custodyRole;
  std::string bindingKind = "program";
  std::string payloadEditPolicy = "read_only";
  std::optional<std::string> holderDisplayAlias;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const CustodyBinding&) const = default;
  nlohmann::json toJson() const;
};

struct VerifierDelegation {
  std::string id;
  std::string programId;
  std::string verifierKeyDid;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> validUntil;
  std::optional<std::int64_t> revokedAt;
  std::int64_t createdAt = 0;
  bool operator==(const VerifierDelegation&) const = default;
};

struct AssetItemAnnotation {
  std::string id;
  std::string assetItemId;
  std::string annotationKind;
  std::string encryptedContent;
  std::string iv;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const AssetItemAnnotation&) const = default;
};

// ---- programs -------------------------------------------------------------------------------
// createdAt 0 means now, updatedAt 0 means createdAt. "Failed to create program.".
Program insertProgram(const VaultDbSession& s, Program program, std::int64_t now);
std::optional<Program> getProgramRow(const VaultDbSession& s, std::string_view programId);
std::vector<Program> listProgramRows(const VaultDbSession& s);  // newest created_at first
struct ProgramPatch {
  std::optional<std::string> displayName, programKind, categoryTemplateSlug, status;
  std::optional<std::int64_t> updatedAt;
};
std::optional<Program> updateProgramRow(const VaultDbSession& s, std::string_view programId, const ProgramPatch& patch);

// ---- issuances ------------------------------------------------------------------------------
// createdAt 0 means now. "Failed to create program issuance.".
ProgramIssuance insertProgramIssuance(const VaultDbSession& s, ProgramIssuance issuance, std::int64_t now);
std::optional<ProgramIssuance> getProgramIssuanceById(const VaultDbSession& s, std::string_view issuanceId);
std::vector<ProgramIssuance> listProgramIssuances(const VaultDbSession& s);  // newest created_at first
std::optional<ProgramIssuance> getActiveIssuanceByProgramAndHolder(const VaultDbSession& s, std::string_view programId,
                                                                   std::string_view holderKeyDid);
struct IssuancePatch {
  std::optional<std::string> programId, programKind, issuerKeyDid, status;
  std::optional<std::optional<std::string>> externalRef, holderKeyDid, displayProfileId, supersedesIssuanceId;
  std::optional<std::optional<std::int64_t>> issuedAt, walletLastSyncedAt;
  std::optional<std::int64_t> lastUpdatedAt;
};
// Sets only the given columns; an empty patch writes nothing. Null when the row is absent.
std::optional<ProgramIssuance> updateProgramIssuance(const VaultDbSession& s, std::string_view issuanceId,
                                                     const IssuancePatch& patch);
std::optional<ProgramIssuance> updateProgramIssuanceStatus(const VaultDbSession& s, std::string_view issuanceId,
                                                           std::string_view status);
std::int64_t countIssuancesByProgramId(const VaultDbSession& s, std::string_view programId);

// ---- custody bindings -----------------------------------------------------------------------
// createdAt/updatedAt 0 mean now. "Failed to create asset custody binding.".
CustodyBinding insertCustodyBinding(const VaultDbSession& s, CustodyBinding binding, std::int64_t now);
std::optional<CustodyBinding> getCustodyBindingById(const VaultDbSession& s, std::string_view id);
std::optional<CustodyBinding> getCustodyBindingForItem(const VaultDbSession& s, std::string_view assetItemId);
std::optional<CustodyBinding> getCustodyBindingByAttestation(const VaultDbSession& s, std::string_view issuanceId,
                                                             std::optional<std::string_view> role = std::nullopt);
std::vector<CustodyBinding> listCustodyBindingsByRole(const VaultDbSession& s, std::string_view role);
std::int64_t countCustodyBindingsByRole(const VaultDbSession& s, std::string_view role);
struct CustodyBindingPatch {
  std::optional<std::optional<std::string>> contactId, attestationId, holderDisplayAlias;
  std::optional<std::string> assetItemId, issuerKeyDid, custodyRole, bindingKind, payloadEditPolicy;
};
// Always moves updated_at to `now`, plus the given columns.
std::optional<CustodyBinding> updateCustodyBinding(const VaultDbSession& s, std::string_view id,
                                                   const CustodyBindingPatch& patch, std::int64_t now);

// ---- verifier delegations -------------------------------------------------------------------
// createdAt 0 means now. "Failed to create program verifier delegation.". Reading a row whose
// scopes fail parseDelegationScopesJson throws.
VerifierDelegation insertVerifierDelegation(const VaultDbSession& s, VerifierDelegation delegation, std::int64_t now);
std::optional<VerifierDelegation> getVerifierDelegation(const VaultDbSession& s, std::string_view id);
std::vector<VerifierDelegation> listProgramVerifierDelegations(const VaultDbSession& s, std::string_view programId);
struct DelegationPatch {
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::optional<std::int64_t>> validUntil, revokedAt;
};
std::optional<VerifierDelegation> updateVerifierDelegation(const VaultDbSession& s, std::string_view id,
                                                           const DelegationPatch& patch);
std::optional<VerifierDelegation> revokeVerifierDelegationRow(const VaultDbSession& s, std::string_view id,
                                                              std::int64_t at);
std::optional<VerifierDelegation> getLatestVerifierDelegation(const VaultDbSession& s, std::string_view programId,
                                                              std::string_view verifierKeyDid);

// ---- redeem threads an issuer answered (`program_redeem_threads`, this device's own) ---------
struct RedeemThread {
  std::string verifierKeyDid;
  std::string threadId;
  std::string issuanceId;
  std::string delegationId;
  int ackStatus = 0;
  std::optional<int> rejectionReason;
  std::int64_t appliedAt = 0;
  bool operator==(const RedeemThread&) const = default;
};
std::optional<RedeemThread> getRedeemThread(const VaultDbSession& s, std::string_view verifierKeyDid,
                                            std::string_view threadId);
void insertRedeemThread(const VaultDbSession& s, const RedeemThread& thread);

// ---- annotations ----------------------------------------------------------------------------
// createdAt/updatedAt 0 mean now. "Failed to create asset item annotation.".
AssetItemAnnotation insertItemAnnotation(const VaultDbSession& s, AssetItemAnnotation annotation, std::int64_t now);
std::optional<AssetItemAnnotation> getItemAnnotation(const VaultDbSession& s, std::string_view id);
std::vector<AssetItemAnnotation> listItemAnnotations(const VaultDbSession& s, std::string_view assetItemId);
struct AnnotationPatch {
  std::optional<std::string> annotationKind, encryptedContent, iv;
};
std::optional<AssetItemAnnotation> updateItemAnnotation(const VaultDbSession& s, std::string_view id,
                                                        const AnnotationPatch& patch, std::int64_t now);
void deleteItemAnnotation(const VaultDbSession& s, std::string_view id);

}  // namespace obx::core::programs

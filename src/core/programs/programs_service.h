// Membership programs over one vault database: the issuer's plans and passes (create, archive,
// issue under a plan to a contact, status changes, upgrade to another plan), delivery of a pass to
// its holder as a signed, vault-to-vault encrypted "issuance_issue_v1" message carried by a universal
// link (never through the relay), the holder's side that stores an accepted pass, and the holder's
// wallet (entries, display name, private note).
//
// Every operation takes the vault id (and, where fields or notes are read or written, the unlocked
// vault's key); writes check the writer role first, run all their checks before anything is written,
// write their rows in one transaction and publish their events after the commit. The vault's signing
// keys come from the session (null: "Vault signing keys are not loaded. Unlock again and retry.").
// Refusals are core::Error with a code and the system's English text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/artifacts.h"
#include "core/contacts/v2v_crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/programs/issuance_payload.h"
#include "core/programs/program_repositories.h"
#include "core/sync/sync_recorder.h"

namespace obx::core::programs {

inline constexpr const char* kSigningKeysNotLoaded = "Vault signing keys are not loaded. Unlock again and retry.";

struct IssuerIssuanceSummary {
  std::string issuanceId;
  std::string programId;
  std::string programKind;
  std::optional<std::string> externalRef;
  std::string status;
  std::int64_t lastUpdatedAt = 0;
  std::string assetItemId;
  std::optional<std::string> contactId;
  std::vector<IssuanceField> fields;
  nlohmann::json toJson() const;
};

struct HolderWalletEntry {
  std::string issuanceId;
  std::string programKind;
  std::optional<std::string> externalRef;
  std::string status;
  std::int64_t lastUpdatedAt = 0;
  std::optional<std::int64_t> walletLastSyncedAt;
  std::string assetItemId;
  std::string contactId;
  std::string bindingId;
  std::optional<std::string> holderDisplayAlias;
  std::vector<IssuanceField> holderFields;
  struct Comment {
    std::string id;
    std::string text;
  };
  std::optional<Comment> comment;
  bool stale = false;
  nlohmann::json toJson() const;
};

// The trimmed alias, else the trimmed external reference, else the capitalised kind.
std::string holderWalletDisplayTitle(const std::optional<std::string>& alias, const std::optional<std::string>& externalRef,
                                     std::string_view programKind);

// The issue time as "YYYY-MM-DD" in UTC.
std::string isoDateUtc(std::int64_t ms);
// The first non-blank trimmed value among accountNumber, documentNumber, username; else of any field.
std::optional<std::string> deriveExternalRef(const std::vector<IssuanceField>& fields);

// What the fill rules of a plan's template read when a pass is issued.
struct IssuanceFillContext {
  const std::map<std::string, std::string>& overrides;  // field type id -> manual text
  std::string contactDisplayName;
  std::string contactPrimaryDid;
  std::int64_t issuedAt = 0;
  std::int64_t serial = 0;  // every issuance of the plan so far, plus one
  const std::vector<IssuanceField>& superseded;
};
// One field per template placement with an issuance tier (the title excepted), valued by its fill
// rule; "Manual field \"<label>\" is required." for a required manual field left empty.
std::vector<IssuanceField> materializeIssuanceFields(const nlohmann::json& templateFields, const IssuanceFillContext& ctx);

struct CreateProgramInput {
  std::string displayName;
  std::string programKind;
  std::string categoryTemplateSlug;
};

struct CreateIssuanceInput {
  std::string programId;
  std::string contactId;
  std::map<std::string, std::string> manualOverrides;  // field type id -> text
};

struct IssueToHolderResult {
  std::string deepLinkUrl;
  std::string outboxId;
};

// What the service needs of the engine.
struct ProgramsDeps {
  data::VaultSqlClient& sql;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  const sync::SyncRecorder& sync;
  events::SecurityActivityLog* activity = nullptr;
  // The vault's category template of a slug (enabled or not), or nothing.
  std::function<std::optional<nlohmann::json>(const std::string& vaultId, const std::string& slug)> categoryTemplate;
  std::function<std::int64_t()> now;      // events::nowMs when empty
  std::function<std::string()> newId;     // events::newUuidV4 when empty
  // Turns an "unverified" contact "verified" (the contacts service's change with its events); empty: nothing.
  std::function<void(const std::string& vaultId, const std::string& contactId)> markContactVerified;
  // Keeps the program's verifiers in step after a new pass (the slice sync's port); empty: nothing sent.
  std::function<void(const std::string& vaultId, const keys::AesKey& vaultKey, const ProgramIssuance& issuance)>
      sendDeltaSlices;
};

class ProgramsService {
 public:
  explicit ProgramsService(ProgramsDeps deps);

  // ---- plans ----------------------------------------------------------------------------------
  Program createProgram(const std::string& vaultId, const keys::VaultKeyDidKeys* signingKeys,
                        const CreateProgramInput& input);
  Program archiveProgram(const std::string& vaultId, const std::string& programId);
  std::optional<Program> getProgram(const std::string& vaultId, const std::string& programId);
  std::vector<Program> listProgramsForIssuer(const std::string& vaultId, const keys::VaultKeyDidKeys* signingKeys);
  Program ensureProgramStub(const data::VaultDbSession& s, const Program& stub, std::int64_t now);

  // ---- passes ---------------------------------------------------------------------------------
  IssuerIssuanceSummary createIssuance(const std::string& vaultId, const keys::AesKey& vaultKey,
                                       const keys::VaultKeyDidKeys* signingKeys, const CreateIssuanceInput& input);
  // The new pass is written first and the old one set "superseded" in the same transaction: a
  // refused upgrade leaves the old pass as it was.
  IssuerIssuanceSummary supersedeIssuance(const std::string& vaultId, const keys::AesKey& vaultKey,
                                          const keys::VaultKeyDidKeys* signingKeys, const std::string& fromIssuanceId,
                                          const CreateIssuanceInput& input);
  ProgramIssuance setIssuanceStatus(const std::string& vaultId, const std::string& issuanceId, const std::string& status);
  std::vector<IssuerIssuanceSummary> listIssuerIssuances(const std::string& vaultId, const keys::AesKey& vaultKey);
  std::optional<IssuerIssuanceSummary> getIssuerIssuanceDetail(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                               const std::string& issuanceId);
  CustodyBinding requireIssuerRegistryBinding(const data::VaultDbSession& s, const std::string& issuanceId);
  std::vector<IssuanceField> openIssuanceFieldsForBinding(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                          const CustodyBinding& binding);

  // ---- delivery -------------------------------------------------------------------------------
  // `origin`: the links' origin.
  IssueToHolderResult issueToHolder(const std::string& vaultId, const keys::AesKey& vaultKey,
                                    const keys::VaultKeyDidKeys* signingKeys, const std::string& issuanceId,
                                    const std::string& contactId, const std::string& origin);
  // The holder's accept of an "issuance_issue_v1" envelope; null when the pass is already here.
  std::optional<std::string> applyIssuanceIssue(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                const keys::VaultKeyDidKeys* signingKeys,
                                                const std::optional<std::string>& senderDid,
                                                const nlohmann::json& envelope);
  // Decrypts and checks the message's signed artifact from the sender.
  codec::IssuanceIssueArtifact openIssuanceIssue(const contacts::InboundV2vCrypto& crypto, const std::string& senderKeyDid,
                                                 const contacts::V2vCiphertext& message);

  // ---- the holder's wallet --------------------------------------------------------------------
  std::vector<HolderWalletEntry> listHolderWalletEntries(const std::string& vaultId, const keys::AesKey& vaultKey);
  std::optional<HolderWalletEntry> getHolderWalletEntryForIssuance(const std::string& vaultId,
                                                                   const keys::AesKey& vaultKey,
                                                                   const std::string& issuanceId);
  std::optional<HolderWalletEntry> getHolderWalletEntryForItem(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                               const std::string& assetItemId);
  void setHolderDisplayAlias(const std::string& vaultId, const std::string& bindingId, const std::string& alias);
  void saveHolderComment(const std::string& vaultId, const keys::AesKey& vaultKey, const std::string& assetItemId,
                         const std::string& text);
  void deleteHolderComment(const std::string& vaultId, const std::string& annotationId);

  std::int64_t now() const;

 private:
  std::string newId() const;
  data::VaultDbSession session(const std::string& vaultId) const;
  nlohmann::json loadProgramTemplateFields(const std::string& vaultId, const Program& program) const;
  IssuerIssuanceSummary createIssuanceChecked(const std::string& vaultId, const keys::AesKey& vaultKey,
                                              const keys::VaultKeyDidKeys* signingKeys, const CreateIssuanceInput& input,
                                              const std::optional<ProgramIssuance>& superseded,
                                              const std::vector<IssuanceField>& supersededFields);
  std::optional<HolderWalletEntry> walletEntry(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                               const CustodyBinding& binding);
  std::optional<IssuerIssuanceSummary> summaryOf(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                 const CustodyBinding& binding);

  ProgramsDeps deps_;
};

// The fields of a binding's record opened with the vault key: the holder tier for a wallet, else all.
// "Asset item not found." when the record is gone.
std::vector<IssuanceField> openBindingFieldsAtRest(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                   const CustodyBinding& binding);

// The `issuance` object of the issuance events: one issuance row joined with one of its bindings.
nlohmann::json issuanceView(const ProgramIssuance& issuance, const CustodyBinding& binding);

}  // namespace obx::core::programs

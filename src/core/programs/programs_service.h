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
#include "core/programs/program_message_payloads.h"
#include "core/programs/program_repositories.h"
#include "core/programs/redeem.h"
#include "core/programs/slice_sync.h"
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
  // Takes a message that a handler made (an acknowledgement, the slice after it, the delta slices of
  // a new pass) into the vault's outgoing queue: the relay carries it at its next flush, and without
  // a relay its link waits for the user. Empty: such messages are not kept.
  std::function<void(const ProgramMessage& message)> sendMessage;
  // The vault's Key DID from its metadata, or nothing.
  std::function<std::optional<std::string>(const std::string& vaultId)> vaultKeyDid;
  // The origin of the links of messages that handlers make.
  std::string linkOrigin;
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

  // ---- verifier delegations and slices (slice_sync.h) ------------------------------------------
  // The checks in order, then the delegation row; for another vault the full slice of the
  // representative pass to send (the caller delivers it, then records it); for this vault's own Key
  // DID its own slice of that pass refreshed, or made on the existing pass row.
  AddedVerifierDelegation addVerifierDelegation(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                const keys::VaultKeyDidKeys* signingKeys,
                                                const AddVerifierDelegationInput& input, const std::string& origin);
  VerifierDelegation revokeVerifierDelegation(const std::string& vaultId, const std::string& delegationId);
  std::vector<VerifierDelegation> listVerifierDelegations(const std::string& vaultId, const std::string& programId);
  // A full slice of one pass for every eligible verifier (the caller delivers and records each).
  std::vector<SliceSyncSend> pushIssuanceSlices(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                const keys::VaultKeyDidKeys* signingKeys,
                                                const std::string& issuanceId, const std::string& origin);
  // A delta slice of a new pass for every eligible verifier, recorded and handed to `sendMessage`.
  // Nothing without signing keys.
  void syncNewIssuanceToVerifiers(const std::string& vaultId, const keys::AesKey& vaultKey,
                                  const keys::VaultKeyDidKeys* signingKeys, const ProgramIssuance& issuance);
  SliceSyncSend buildProgramSliceSyncMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                             const keys::VaultKeyDidKeys& senderKeys, const ProgramIssuance& issuance,
                                             const std::vector<IssuanceField>& sliceFields,
                                             const VerifierDelegation& delegation, bool full,
                                             const std::string& contactId, const std::string& origin);
  // The outbox entry of a slice that left, its event and activity row; the stored entry.
  sharing::ShareOutboxEntry recordSliceSyncSent(const std::string& vaultId, const SliceSyncSend& send);
  // The verifier's apply: "applied" or "skipped".
  std::string applyProgramSliceSync(const std::string& vaultId, const keys::AesKey& vaultKey,
                                    const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  // The delegation a slice is taken under, and whether it is new here (learnt from this full slice).
  std::pair<VerifierDelegation, bool> resolveSliceSyncDelegation(const data::VaultDbSession& s,
                                                                 const std::string& vaultId,
                                                                 const SliceSyncEnvelope& envelope);

  // ---- redeems (redeem.h) ---------------------------------------------------------------------
  // The verifier's checks, then the sealed redeem (the caller delivers it, then records it).
  RedeemSend requestProgramRedeem(const std::string& vaultId, const keys::AesKey& vaultKey,
                                  const keys::VaultKeyDidKeys* signingKeys, const RedeemRequestInput& input,
                                  const std::string& origin);
  sharing::ShareOutboxEntry recordRedeemSent(const std::string& vaultId, const RedeemSend& send);
  // The issuer's apply of "program_redeem_v1" (acknowledgements through `sendMessage`).
  void applyProgramRedeem(const std::string& vaultId, const keys::AesKey& vaultKey,
                          const keys::VaultKeyDidKeys* signingKeys, const std::optional<std::string>& senderDid,
                          const nlohmann::json& envelope);
  // The acknowledgement of one thread and, when the delegation still syncs slices to that verifier,
  // a delta slice after it; nothing when the pass, delegation or registry binding is gone.
  void sendRedeemAck(const std::string& vaultId, const keys::AesKey& vaultKey, const keys::VaultKeyDidKeys* signingKeys,
                     const std::string& issuanceId, const std::string& delegationId, const std::string& threadId,
                     std::uint8_t ackStatus, std::optional<std::uint8_t> rejectionReason,
                     const std::string& recipientContactId);
  // The verifier's apply of "program_redeem_ack_v1".
  void applyProgramRedeemAck(const std::string& vaultId, const keys::AesKey& vaultKey,
                             const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  // The outbox's re-send schedule with this vault's sealing: the number re-sent (0 without keys).
  std::int64_t retryPendingProgramRedeems(const std::string& vaultId, const keys::AesKey& vaultKey,
                                          const keys::VaultKeyDidKeys* signingKeys);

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
  // Decrypts a program message from `senderKeyDid`, checks that the box is signed by the sender's
  // Key DID and holds `payloadKind`; the artifact's bytes.
  Bytes openSignedProgramMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                 const std::string& senderKeyDid, const contacts::V2vCiphertext& ciphertext,
                                 std::uint8_t payloadKind, const char* decryptFailed,
                                 const SignedWrapperTexts& wrapperTexts, const char* signatureFailed);
  // Seals, signs and encrypts an artifact for a contact and builds its inbox message and link.
  ProgramMessage sealProgramMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                    const keys::VaultKeyDidKeys& senderKeys, const std::string& contactId,
                                    std::uint8_t payloadKind, const Bytes& artifact, const std::string& messageId,
                                    const char* messageType, const std::string& titleHint, const char* summary,
                                    nlohmann::json envelopeBody, const std::string& origin);
  std::vector<VerifierDelegation> eligibleSliceVerifiers(const data::VaultDbSession& s, const std::string& programId,
                                                         const std::string& ownKeyDid);
  void sendProgramRedeemAck(const data::VaultDbSession& s, const std::string& vaultId, const keys::AesKey& vaultKey,
                            const keys::VaultKeyDidKeys& senderKeys, const ProgramIssuance& issuance,
                            const std::vector<IssuanceField>& fields, const VerifierDelegation& delegation,
                            const std::string& threadId, std::uint8_t ackStatus,
                            std::optional<std::uint8_t> rejectionReason, const std::string& contactId);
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

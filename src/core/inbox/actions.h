// What the user does with an inbox message: open, accept, decline, remove. Every action records its
// outcome on the row (status, error code, disposition time) and publishes the change; the relay that
// still holds the message is told what became of it by the caller, from the `RelayAck` an action
// answers (the network stays outside the engine's strand).
//
// Accepting runs in steps so that the caller can fetch from the relay in between: `beginAccept`
// reads and decrypts the envelope and answers the hosted share to download (if any); `openAssetShare`
// opens the share and answers the blobs a delegated share needs; `finishAssetShare` makes the record.
// A failure in any step is recorded "failed" with its classified code before it is rethrown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"
#include "core/contacts/service/contacts_service.h"
#include "core/inbox/inbox_ingest.h"
#include "core/keys/vault_did.h"
#include "core/sharing/share_import.h"

namespace obx::core::inbox {

inline constexpr const char* kSigningKeysNotLoaded = "Vault signing keys are not loaded. Unlock again and retry.";
inline constexpr const char* kUnsupportedMessageType = "Unsupported message type.";
inline constexpr const char* kNoReadableEnvelope = "This message has no readable envelope.";
inline constexpr const char* kMessageNotFound = "Inbox message not found.";

// The acknowledgement a relay should receive: the share id of a relay message or hosted link, or the
// plan id of a legacy release (acknowledged on the legacy relay's route).
struct RelayAck {
  std::string shareId;
  std::string disposition;  // "accepted", "declined"
  bool legacyPlan = false;
  bool operator==(const RelayAck&) const = default;
};
// Nothing for messages that no relay holds (or a reference without an id).
std::optional<RelayAck> relayAckFor(const VaultInboxMessage& message, std::string_view disposition);

// The envelope shown for a stored message: the placeholder for the two device-local transports, else
// the decrypted envelope ("This message has no readable envelope." without ciphertext or IV).
Json decryptMessageEnvelope(const keys::AesKey& vaultKey, const VaultInboxMessage& message);

// What the unlocked vault gives the actions.
struct InboxActionContext {
  std::string vaultId;
  std::string keyDid;
  const keys::AesKey* vaultKey = nullptr;
  const keys::VaultKeyDidKeys* signingKeys = nullptr;  // null when not loaded
};

struct InboxActionsDeps {
  data::VaultSqlClient& sql;
  events::VaultEventBus& bus;
  InboxService& inbox;
  std::function<int64_t()> now;
  // The share import's services over the unlocked vault.
  std::function<sharing::ShareImportContext(const InboxActionContext&)> importContext;
  sharing::PassphraseAttemptThrottle& throttle;
  sharing::TemplateLookup templates;
  // The contacts (trust raised by verified signed shares).
  std::function<contacts::ContactsService()> contacts;

  // Ports of the features that plug in here; unset ones answer "Unsupported message type."
  // (recorded "unsupported_type"). The device-local transports: the answer of the accept.
  std::function<Json(const InboxActionContext&, const VaultInboxMessage&)> importLocalVaultHandoff;
  std::function<Json(const InboxActionContext&, const VaultInboxMessage&)> openPreUnlockWire;
  // A sign request's answer {attestation, signature, responseDeepLinkUrl}.
  std::function<Json(const InboxActionContext&, const VaultInboxMessage&, const Json& envelope)> respondToSignRequest;
  // The publisher's side of a declined subscription request.
  std::function<void(const InboxActionContext&, const VaultInboxMessage&, const Json& envelope)>
      declineFeedSubscribeRequest;
  // The nearby bulk assembly of a message: its files once all arrived, else nothing; and its removal.
  std::function<std::optional<std::vector<sharing::InlineAttachment>>(const std::string& vaultId,
                                                                      const std::string& messageId)>
      bulkAssembly;
  std::function<void(const std::string& vaultId, const std::string& messageId)> dropBulkAssembly;
};

// An accept in progress (kept by the caller between the steps).
struct PendingAccept {
  VaultInboxMessage message;
  Json envelope;
  std::optional<std::string> passphrase;
  std::optional<std::string> hostedShareId;  // to fetch before `openAssetShare`
  std::optional<Bytes> hostedShareBytes;
  std::optional<sharing::ObtainedShare> obtained;
  std::vector<std::string> blobIds;  // to fetch before `finishAssetShare`
  std::map<std::string, Bytes> blobs;
  bool done = false;  // nothing more to do (a handler applied it)
  Json result;        // what the command answers when done
};

// The answer to a sign request: the attestation {schemaVersion, requestId, assetId, category, title,
// fields, challengeNonce, responderKeyDid, signedAt} as JSON text in that member order, its
// signature with the vault's signing key (ECDSA P-256 / SHA-256, Base64 of r||s), and the universal
// link of the response message on `origin`. A field refused for presentation fails with
// "Field \"<id>\" cannot be included in a signed presentation."; nothing is stored.
struct SignRequestAnswer {
  std::string attestationJson;
  std::string signature;
  std::string responseDeepLinkUrl;
  Json toJson() const;
};
SignRequestAnswer respondToPresentationSignRequest(const InboxActionContext& context, const VaultInboxMessage& message,
                                                   const Json& envelope, assets::AssetItemService& items,
                                                   const data::VaultDbSession& session, std::string_view origin,
                                                   int64_t now, const std::string& responseId);

class InboxActions {
 public:
  explicit InboxActions(InboxActionsDeps deps) : deps_(std::move(deps)) {}

  // The message as now stored (null when there is none); a pending message becomes "opened" and the
  // two events are published once.
  std::optional<VaultInboxMessage> openInboxMessage(const InboxActionContext& context, const std::string& messageId);

  // Declines locally whatever the relay does; the acknowledgement to send, if any.
  std::optional<RelayAck> declineInboxMessage(const InboxActionContext& context, const std::string& messageId);

  void removeInboxMessageFromHistory(const InboxActionContext& context, const std::string& messageId);

  // Step 1. Messages of types other than asset shares are handled at once (done).
  std::shared_ptr<PendingAccept> beginAccept(const InboxActionContext& context, const std::string& messageId,
                                             std::optional<std::string> passphrase);
  // Step 2 (asset shares): `pending.hostedShareBytes` filled by the caller when asked for.
  void openAssetShare(const InboxActionContext& context, PendingAccept& pending);
  // Step 3 (asset shares): `pending.blobs` filled by the caller. The created record as JSON.
  Json finishAssetShare(const InboxActionContext& context, PendingAccept& pending);

  // A failure of an accept step: recorded "failed" with its code (phase accept or decrypt) and the
  // fragment dropped; the caller rethrows it. A failure from a relay fetch goes through here too.
  void recordAcceptFailure(const InboxActionContext& context, const VaultInboxMessage& message,
                           const std::exception_ptr& failure, InboxErrorPhase phase);

 private:
  void setStatus(const InboxActionContext& context, const VaultInboxMessage& message, std::string_view status,
                 std::optional<std::string> errorCode);
  VaultInboxMessage requireMessage(const InboxActionContext& context, const std::string& messageId);

  InboxActionsDeps deps_;
};

}  // namespace obx::core::inbox

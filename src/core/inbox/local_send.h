// Hand-offs between the vaults of this device without unlocking the receiving one: a note or file
// (local vault send) or a received link kept for later (pre-unlock wire) is encrypted to the target
// vault's public agreement key with a fresh ephemeral P-256 key (the vault-to-vault encryption) and
// lands as a pending inbox row of the locked vault. Only that vault, once unlocked, opens it with its
// agreement private key: the send is imported as a record on accept, the wire ingested as a new
// message when opened.
//
// The readers of the decrypted texts check every member; their failures are core::Error with the
// system's English texts (code "local_send_invalid" unless stated).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/keys.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/inbox_store.h"
#include "core/inbox/local_send_envelope.h"
#include "core/sharing/share_import.h"
#include "core/sharing/share_package.h"

namespace obx::core::inbox {

inline constexpr std::size_t kLocalHandoffMaxBytes = 262144;
inline constexpr int kLocalSendsPerHour = 20;
inline constexpr int64_t kLocalSendWindowMs = 3600000;
inline constexpr const char* kLocalSendRateLimitedCode = "local_send_rate_limited";
inline constexpr const char* kRecipientNotReadyCode = "recipient_vault_not_ready";
inline constexpr const char* kLocalSendTooLargeCode = "local_send_too_large";

inline constexpr const char* kRecipientNotFound = "Recipient vault not found on this device.";
inline constexpr const char* kRecipientNotReady = "Recipient vault is not ready \xE2\x80\x94 unlock once to finish setup.";

// "local:receive-hub" for "receive_hub", "local:send-hub" for "send_hub"; nothing for anything else.
std::optional<std::string> localVaultSenderDid(std::string_view source);

// The target vault's DID document from its flat metadata (and its Key DID in the vault registry,
// preferred when given): "Recipient vault is not ready — unlock once to finish setup." unless the
// Key DID is a Vault Key DID and both public keys are present.
struct LocalSendTarget {
  std::string vaultId;
  std::string keyDid;
  nlohmann::json didDocument;
};
LocalSendTarget localSendTargetFromMeta(const std::string& vaultId, const nlohmann::json& meta,
                                        const std::optional<std::string>& registryKeyDid);

struct EncryptedLocalEnvelope {
  std::string ciphertext;
  std::string iv;
  std::string salt;
  nlohmann::json senderEphemeralAgreeJwk;  // {kty, crv, x, y}
};
// A fresh ephemeral key per call; an envelope above 262,144 bytes of JSON text is refused
// ("Content is too large for local vault delivery." / "... for pre-unlock inbox delivery.").
EncryptedLocalEnvelope encryptLocalVaultHandoff(const nlohmann::json& recipientDidDocument,
                                                const nlohmann::json& envelope);
EncryptedLocalEnvelope encryptPreUnlockWire(const nlohmann::json& recipientDidDocument, const nlohmann::json& envelope);

// The rows written into the target vault.
NewInboxMessage localVaultSendRow(const LocalSendTarget& target, const sharing::SharePackage& package,
                                  std::string_view source, const EncryptedLocalEnvelope& encrypted, int64_t now,
                                  std::string id);
NewInboxMessage preUnlockWireRow(const LocalSendTarget& target, const EncryptedLocalEnvelope& encrypted,
                                 const std::optional<InboxMessagePreview>& preview, int64_t now, std::string id);
// The INSERT of a row into a database that no vault client has open (a locked vault), with its
// values as JSON for the SQL service.
extern const char* const kLocalInboxInsertSql;
nlohmann::json localInboxInsertValues(const NewInboxMessage& row, int64_t now);

// At most 20 local sends in any rolling hour, on the engine's clock (no page can reset it).
class LocalSendLimiter {
 public:
  explicit LocalSendLimiter(std::function<int64_t()> now) : now_(std::move(now)) {}
  // "Too many local sends. Try again later." (code local_send_rate_limited).
  void assertAllowed();
  void recordSend();

 private:
  std::function<int64_t()> now_;
  std::deque<int64_t> sends_;
};

// Decrypting a stored row with the vault's agreement private key.
LocalVaultHandoff readLocalVaultHandoff(const VaultInboxMessage& message, const crypto::PrivateKey& agreePrivateKey);
PreUnlockWire readPreUnlockWire(const VaultInboxMessage& message, const crypto::PrivateKey& agreePrivateKey);

// Accepting a local vault send in the unlocked vault: the record made from its package (origin
// "inbox_accept" with the message id), the row's preview following the package. Failures without a
// text of their own are "Could not import local vault handoff.".
sharing::ImportedShare importLocalVaultHandoff(const sharing::ShareImportContext& context,
                                               const VaultInboxMessage& message,
                                               const crypto::PrivateKey& agreePrivateKey);

// Opening a pre-unlock wire: its link ingested as a new message (fragment applied), the wire's row
// "accepted" with its status change published. The new message.
std::optional<VaultInboxMessage> openPreUnlockWire(InboxService& inbox, data::VaultSqlClient& sql,
                                                   events::VaultEventBus& bus, const InboxTransportContext& context,
                                                   const VaultInboxMessage& message,
                                                   const crypto::PrivateKey& agreePrivateKey, int64_t now);

}  // namespace obx::core::inbox

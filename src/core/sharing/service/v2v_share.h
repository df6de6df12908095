// Sharing with a saved contact: the vault-to-vault share (package signed and encrypted to the
// contact's peer keys, carried by an inbox message in a universal link), delivery of such a message
// through the share relay, contact profile messages, and the planning of nearby sends (inline over
// sound or the bulk channel, with their size limits).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/codec/message_wire.h"
#include "core/contacts/v2v_crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/share_package.h"

namespace obx::core::sharing {

inline constexpr const char* kOneTimeDidUnsupportedCode = "one_time_did_unsupported";
inline constexpr const char* kOneTimeDidUnsupportedText =
    "One-time DID sharing is not supported for encrypted vault shares. Choose a saved contact with a completed peer "
    "connection.";
inline constexpr const char* kProfileNeedsContactText =
    "Contact profile messages require a saved contact with a completed peer connection.";
inline constexpr const char* kNearbyTooLargeCode = "nearby_share_too_large";
inline constexpr const char* kNearbyAttachmentTooLargeCode = "nearby_attachment_too_large";
inline constexpr const char* kUnsupportedCode = "unsupported_type";

inline constexpr std::size_t kNearbyInlineMaxBytes = 65536;
inline constexpr int64_t kNearbyBulkMaxAttachmentBytes = 10'485'760;
inline constexpr int64_t kNearbyBulkMaxTotalBytes = 26'214'400;
inline constexpr std::string_view kNearbyInlineProfile = "nearby_inline";
inline constexpr std::string_view kNearbyBulkProfile = "nearby_bulk_webrtc";

// Who a share goes to: a saved contact (`kind` "contact") or anything else the screens offer.
struct ShareRecipient {
  std::string kind = "contact";
  std::string contactId;
};

// ---- inbox messages between vaults ----

struct V2vInboxMessage {
  codec::InboxMessage message;
  std::string disposition;  // the type's ingest disposition
  nlohmann::json toJson() const;
};
V2vInboxMessage buildV2vInboxMessage(std::string_view messageId, std::string_view messageType,
                                     std::string_view senderDid, std::string_view recipientDid,
                                     std::string_view titleHint, std::string_view summary,
                                     const nlohmann::json& body, std::optional<std::string> category = std::nullopt);
std::string inboxMessageLinkUrl(const V2vInboxMessage& message, std::string_view origin);
// The body with the three v2v texts (`v2vCiphertext`, `v2vIv`, `v2vSalt`).
nlohmann::json withV2vTexts(nlohmann::json body, const contacts::V2vCiphertext& ciphertext);

// ---- the share ----

struct V2vAssetShareInput {
  ShareRecipient recipient;
  assets::AssetItem item;
  nlohmann::json payload;
  nlohmann::json templ;
  std::vector<std::string> fieldMask;
  std::vector<InlineAttachment> inlineAttachments;
  std::string origin;
};
struct V2vAssetShare {
  std::string deepLinkUrl;
  V2vInboxMessage deepLinkPayload;
  SharePackage sharePackage;
  std::string recipientDid;
  std::string recipientHint;  // the contact's display name
  contacts::V2vCiphertext encrypted;
  ItemSnapshot itemSnapshot;
  nlohmann::json toJson() const;
};
// "Contact not found." for a missing contact, the one-time DID text for any other recipient kind,
// the look-up's texts for a contact without keys (core/contacts/service/v2v_lookup.h).
V2vAssetShare buildV2vAssetShare(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                 const keys::VaultKeyDidKeys& senderKeys, const V2vAssetShareInput& input,
                                 int64_t now);

// ---- nearby bulk shares ----

// The package of a share whose files follow over the nearby bulk channel: mode v2v, bulkTransport
// webrtc_v1, the session id and the references, no inline files.
SharePackage buildBulkSharePackage(const ItemSnapshot& snapshot, std::string_view senderKeyDid,
                                   std::string_view bulkSessionId, std::vector<AttachmentRef> refs, int64_t now);

struct NearbyBulkShare {
  V2vInboxMessage deepLinkPayload;
  std::string bulkSessionId;
  std::vector<InlineAttachment> attachmentSnapshots;  // the files, in reference order
  SharePackage sharePackage;                          // with attachmentRefs
  std::string recipientDid;
  std::string recipientHint;
};
// The input of buildV2vAssetShare whose inline attachments are the files to send: "Bulk nearby share
// requires attachments." without any, then the nearby size checks; references cut the files into
// codec::kNearbyBulkChunkSize chunks under a random bulk session id. The package is signed and
// encrypted as the in-band share is; the message carries no file bytes.
NearbyBulkShare sendNearbyBulkShare(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                    const keys::VaultKeyDidKeys& senderKeys, const V2vAssetShareInput& input,
                                    int64_t now);

// ---- relay delivery ----

struct V2vRelayDelivery {
  bool deliveredViaRelay = false;
  std::optional<std::string> relayShareId;
  std::optional<int64_t> relayExpiresAt;
  nlohmann::json toJson() const;
};
// The /v1/shares request of a message: kind v2v, the recipient's Key DID, expiry now + 7 days.
RelayRequest v2vRelayShareRequest(std::string_view recipientKeyDid, std::string_view messageType,
                                  const contacts::V2vCiphertext& ciphertext, std::string_view titleHint,
                                  std::string_view threadId, const nlohmann::json& envelopeBody, int64_t now);
// Sends it with `send`; without one (no relay configured) the message is not delivered.
V2vRelayDelivery deliverV2vViaRelay(const RelayTransport& send, std::string_view recipientKeyDid,
                                    std::string_view messageType, const contacts::V2vCiphertext& ciphertext,
                                    std::string_view titleHint, std::string_view threadId,
                                    const nlohmann::json& envelopeBody, int64_t now);

// ---- contact profile messages ----

// Signs and encrypts a profile push or revoke for the contact (the profile subsystem's work).
using ContactProfileSealer = std::function<contacts::V2vCiphertext(
    const contacts::OutboundV2vCrypto& keys, std::string_view messageType, const nlohmann::json& pushOrRevoke)>;
struct ContactProfileMessageInput {
  ShareRecipient recipient;
  std::string messageType;  // contact_profile_push_v1 or contact_profile_revoke_v1
  std::optional<nlohmann::json> push;
  std::optional<nlohmann::json> revoke;
  std::string threadId;
  std::optional<std::string> titleHint;
  std::string summary;
  nlohmann::json extraEnvelopeFields = nlohmann::json::object();
  std::string origin;
};
struct ContactProfileMessage {
  std::string deepLinkUrl;
  V2vInboxMessage message;
  std::string recipientDid;
  std::string recipientHint;
  contacts::V2vCiphertext encrypted;
  nlohmann::json body;
  bool deliveredViaRelay = false;
};
// Without a sealer the message type is unsupported here ("unsupported_type").
ContactProfileMessage buildContactProfileInboxCandidate(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                        const keys::VaultKeyDidKeys& senderKeys,
                                                        const ContactProfileMessageInput& input,
                                                        const ContactProfileSealer& seal);

// ---- nearby planning ----

bool fitsNearbyInline(std::string_view packageText);
// Attachments present: the bulk channel; else inline when the package fits, else
// "Share is too large for nearby transfer. Use a file export or share link instead.".
std::string_view chooseNearbyShareProfile(bool hasAttachments, std::size_t packageBytes);
std::string_view fitsInlineShare(const std::vector<InlineAttachment>& attachments, std::string_view packageText);
// Each above 0 and at most 10 MB ("Each attachment must be 10 MB or smaller."), together at most 25 MB
// ("Total attachment size exceeds the 25 MB nearby bulk limit.").
void assertNearbyBulkAttachments(const std::vector<InlineAttachment>& attachments);
int64_t attachmentChunkCount(int64_t sizeBytes, int64_t chunkSize);
std::vector<AttachmentRef> buildAttachmentRefs(const std::vector<InlineAttachment>& attachments, int64_t chunkSize);
int64_t totalAttachmentChunks(const std::vector<AttachmentRef>& refs);

}  // namespace obx::core::sharing

// Hosted share links: the sealed share lives on the share relay for a limited time and number of
// views, the link carries only its reference. A record's stored files (and, when the field mask holds
// every stored field, its whole stored payload) can stay on the relay as separately encrypted blobs,
// named by a delegated manifest inside the share; only passphrase delivery can carry them.
//
// The work is cut at every relay request so that the caller sends them without holding the engine:
//   planHostedShare    checks, snapshot, package, the blobs to upload (no request, nothing written)
//   (caller)           uploads each planned blob: parseUploadedRelayBlob
//   sealHostedShare    delegation rows, manifest, seal, share file; the create request's Base64
//   (caller)           posts the share: parseCreatedRelayShare
//   recordHostedShare  the link and the outbox entry (then the caller publishes and logs it)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/assets/attachments.h"
#include "core/crypto/secret_bytes.h"
#include "core/keys/key_derivation.h"
#include "core/sharing/delegated_manifest.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/share_box.h"

namespace obx::core::sharing {

inline constexpr const char* kHostedShareNeedsPassphraseCode = "delegated_share_needs_passphrase";
inline constexpr const char* kHostedShareNeedsPassphraseText =
    "Delegated attachment shares require passphrase delivery in v1.";
inline constexpr const char* kHostedShareTooLargeCode = "hosted_share_too_large";
inline constexpr const char* kHostedShareTooLargeText = "Share is too large for the share relay.";
inline constexpr const char* kAttachmentCiphertextMissingCode = "attachment_ciphertext_missing";
inline constexpr const char* kBlobUploadFailedText = "Blob relay upload failed.";
inline constexpr const char* kBlobRevokeFailedText = "Blob relay revoke failed.";
inline constexpr std::string_view kDelegationLayerLinkPassphrase = "link_passphrase";

struct HostedShareInput {
  std::string vaultId;
  assets::AssetItem item;
  nlohmann::json payload;                     // the record's decrypted payload
  nlohmann::json templ;                       // its category's template (null when none)
  std::vector<std::string> fieldMask;
  KeyDelivery delivery = KeyDelivery::Passphrase;  // passphrase or fragment
  std::optional<std::string> passphrase;
  std::string origin;
  std::optional<int64_t> maxViews;
  std::optional<int64_t> ttlDays;
  std::vector<InlineAttachment> inlineAttachments;
  // The record's stored files go with the share only when the user included them.
  bool includeStoredAttachments = false;
};

// One blob to upload: a chunk of a stored file, or the record's stored payload.
struct PlannedBlob {
  Bytes bytes;
  std::string sha256Hex;
  std::optional<AttachmentDelegation> chunk;  // blob id and wraps filled when sealed
  std::string attachmentId;
};

struct HostedSharePlan {
  std::string vaultId;
  std::string itemId;
  std::string category;
  std::string title;
  std::vector<std::string> fieldMask;
  KeyDelivery delivery = KeyDelivery::Passphrase;
  std::optional<std::string> passphrase;
  std::string origin;
  std::optional<int64_t> maxViews;
  int64_t expiresAt = 0;
  int64_t maxBytes = 0;
  SharePackage package;
  // Delegated parts (passphrase delivery with included stored files).
  bool delegated = false;
  Bytes salt;
  std::vector<PlannedBlob> blobs;            // in upload order; the payload sidecar last
  std::optional<ItemPayloadDelegation> payloadDelegation;  // sidecar id filled when sealed
  bool payloadSidecarPlanned = false;
};

// What the relay answered for each planned blob, in the plan's order.
struct SealedHostedShare {
  std::string ciphertextBase64;
  std::optional<std::string> fragmentKeyBase64Url;
  std::vector<std::string> blobRelayIds;
  std::vector<std::string> delegationIds;
  nlohmann::json manifest;  // null when nothing was delegated
};

struct HostedShareResult {
  std::string deepLinkUrl;
  std::string shareId;
  int64_t expiresAt = 0;
  SharePackage sharePackage;
  ShareOutboxEntry outboxEntry;
  std::optional<std::string> fragmentKeyBase64Url;
  nlohmann::json toJson() const;
};

// Whether the record's stored payload may replace the snapshot at the recipient: only when the mask
// holds every field the payload stores (a value other than null or "") and none of them is blocked
// from sharing.
bool payloadDelegationAllowed(const nlohmann::json& templ, const nlohmann::json& payload,
                              const std::vector<std::string>& fieldMask);

// `vaultKey` is needed only when stored files are delegated ("Vault is locked." when absent).
HostedSharePlan planHostedShare(const data::VaultDbSession& s, const data::BlobStore& blobs,
                                const HostedShareInput& input, const RelayLimits& limits,
                                const keys::AesKey* vaultKey, const TemplateLookup& lookup, int64_t now);
SealedHostedShare sealHostedShare(const data::VaultDbSession& s, HostedSharePlan& plan,
                                  const std::vector<UploadedRelayBlob>& uploaded, const TemplateLookup& lookup,
                                  const std::function<std::string()>& newId, int64_t now);
// The create request of a sealed share.
RelayRequest hostedShareCreateRequest(const HostedSharePlan& plan, const SealedHostedShare& sealed);
HostedShareResult recordHostedShare(const data::VaultDbSession& s, const HostedSharePlan& plan,
                                    const SealedHostedShare& sealed, const CreatedRelayShare& created,
                                    const std::function<std::string()>& newId, int64_t now);

// The whole flow with a transport that answers at once (tests, tools).
HostedShareResult createHostedShareLink(const data::VaultDbSession& s, const data::BlobStore& blobs,
                                        const HostedShareInput& input, const keys::AesKey* vaultKey,
                                        const TemplateLookup& lookup, const RelayTransport& send,
                                        const std::function<std::string()>& newId, int64_t now);

// Blob relay answers: a failed upload is the answer's `error` text, else "Blob relay upload failed.".
UploadedRelayBlob readBlobUploadAnswer(const RelayAnswer& answer);

}  // namespace obx::core::sharing

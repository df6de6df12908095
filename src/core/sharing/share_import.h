// Bringing a received share into the unlocked vault: the share package of an inbox message, obtained
// by the message's share mode (share file, inline link, hosted link, signed vault-to-vault share) and
// opened by its key delivery, then made into a new record with its attachments (inline ones sealed
// under fresh content keys, delegated ones fetched from the blob relay and re-sealed under the new
// attachment's id). Also the reverse step, a record's attachments in the inline form of a package,
// and the check of a signed sealed box's sender.
//
// Nothing here waits on the network: the caller downloads the hosted share and the relay blobs first
// (`hostedRelayShareId`, `delegatedBlobIds`) and hands their bytes in. Failures are core::Error with
// the system's English text; checks that fail before the record exists leave the vault unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"
#include "core/assets/attachments.h"
#include "core/contacts/signed_payload.h"
#include "core/contacts/v2v_crypto.h"
#include "core/crypto/secret_bytes.h"
#include "core/data/blob_store.h"
#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/keys/key_derivation.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_links.h"
#include "core/sharing/share_package.h"
#include "core/sharing/share_secrets.h"
#include "core/sync/sync_recorder.h"
#include "core/templates/category_template_store.h"

namespace obx::core::sharing {

inline constexpr const char* kShareImportFailedCode = "share_import_failed";
inline constexpr const char* kShareKeyRequiredCode = "share_key_required";
inline constexpr const char* kBlobDownloadFailedCode = "blob_relay_download_failed";
inline constexpr const char* kSharePayloadIntegrityCode = "share_payload_integrity";

inline constexpr const char* kShareFileMissingText = "Share file data is missing from this message.";
inline constexpr const char* kShareEnvelopeMissingText = "Share envelope data is missing from this message.";
inline constexpr const char* kNoSenderKeyDidText = "Message has no sender Key DID.";
inline constexpr const char* kMissingPayloadText = "This share cannot be imported yet. Missing encrypted payload.";
inline constexpr const char* kEnterKeyText = "Enter the decryption key to import this share.";
inline constexpr const char* kEnterPassphraseText = "Enter the share passphrase to accept this share.";
inline constexpr const char* kPayloadIntegrityText = "Shared item payload failed integrity check.";
inline constexpr const char* kUnknownShareCategoryText = "Unknown share category.";
inline constexpr const char* kSharedItemTitle = "Shared item";

// The value of `name` ("k" or "sp") in a kept link fragment ("#k=…", "sp=…&…"), percent-decoded.
std::optional<std::string> shareFragmentValue(std::string_view fragment, std::string_view name);

// The relay share a hosted-mode body needs fetched (none when the body carries its envelope).
std::optional<std::string> hostedRelayShareId(const nlohmann::json& body);

// Opens the signed package of a vault-to-vault body for the named sender: decryption with this
// vault's key material and the check of the sender's signature (contacts::decryptSignedSharePackage
// with the look-up of the keys); the parsed package JSON.
using SignedShareOpener =
    std::function<nlohmann::json(const std::string& senderKeyDid, const contacts::V2vCiphertext& message)>;

struct ShareImportRequest {
  const nlohmann::json* body = nullptr;  // the envelope's payload
  std::optional<std::string> senderKeyDid;
  std::optional<std::string> passphrase;  // what the user typed
  std::optional<std::string> fragment;    // the kept fragment of the delivering link
  std::optional<Bytes> hostedShareBytes;  // the relay share of a hosted body, fetched by the caller
  int64_t nowMs = 0;
};

struct ObtainedShare {
  SharePackage package;
  std::optional<crypto::SecretBytes> shareKey;  // passphrase delivery: unwraps delegated keys
  // The package came signed and its signature checked against the sender's Key DID document.
  bool senderVerified = false;
};

// The package of an asset share body (file, inline, hosted or v2v form; see the .cpp for the order
// of the checks). Passphrase and key attempts go through `throttle`.
ObtainedShare importSharedAssetMessage(const ShareImportRequest& request, PassphraseAttemptThrottle& throttle,
                                       const TemplateLookup& templates, const SignedShareOpener& openSigned);

// The relay blobs a package's delegated parts need (sidecar first, then each chunk), once each.
std::vector<std::string> delegatedBlobIds(const SharePackage& package);

// Fetched relay blobs by id; a missing one is "Blob relay download failed.".
using RelayBlobSource = std::function<Bytes(const std::string& blobRelayId)>;

struct ShareImportContext {
  assets::AssetItemService& items;
  data::VaultSqlClient& sql;
  const data::BlobStore& blobs;
  events::VaultEventBus& bus;
  const sync::SyncRecorder& sync;
  templates::CategoryTemplateStore& templates;
  std::string vaultId;
  const keys::AesKey& vaultKey;
  std::function<int64_t()> now;
  std::function<std::string()> newId;
};

// What became of one attachment that could not be brought in (the record keeps the others).
struct SkippedAttachment {
  std::string fileName;
  std::string error;
};
struct ImportedShare {
  assets::AssetItem item;
  std::vector<assets::AssetAttachment> attachments;
  std::vector<SkippedAttachment> skipped;
};

// The new record of a package: its payload (or the delegated one when a share key is known), its
// title trimmed or "Shared item", the origin (default "share_import"), then its attachments.
ImportedShare importSharePackageAsItem(const ShareImportContext& context, const SharePackage& package,
                                       const std::optional<crypto::SecretBytes>& shareKey,
                                       const std::optional<assets::ItemOrigin>& origin, const RelayBlobSource& relayBlobs);

// A delegated chunk as fetched (sealed under the sender's attachment id) sealed again under
// `attachmentId` with a fresh IV, after checking its place; `plaintextOut` receives the chunk's bytes.
// "Attachment chunk index mismatch." when the frame names another place.
Bytes resealDelegatedChunk(ByteView contentKey, ByteView fetchedFrame, std::string_view attachmentId,
                           std::uint32_t chunkIndex, std::uint32_t chunkCount, Bytes& plaintextOut);

// The record's live attachments decrypted into the inline form (an attachment whose stored chunks do
// not match its count is skipped).
std::vector<InlineAttachment> readAttachmentsForShare(data::VaultSqlClient& sql, const data::BlobStore& blobs,
                                                      const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      std::string_view itemId);

// The sender check of a signed sealed box (see core/contacts/signed_payload.h).
using contacts::SignedBoxSender;
using contacts::verifySignedBoxSender;

}  // namespace obx::core::sharing

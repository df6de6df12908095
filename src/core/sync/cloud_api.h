// The cloud sync service's client, without a network of its own: every route as a request (method,
// path under the service's base address or a storage address, headers, body) and every answer read
// back with the failure texts the screens show, plus the change-notice channel's address and frames.
// Readers never trust an answer: what they cannot use is refused with a coded error.
//
// Routes (the JSON headers: Content-Type JSON, X-Vault-Key-Did, X-Session-Token when held; the batch
// headers add X-Origin-Device-Id and use "application/vnd.obx.backup"):
//   GET  /api/cloud/check?keyDid=            none        -> {registered}
//   POST /api/register                       JSON        {keyDid, the four public key fields}
//   GET  /api/sync/status                    JSON        -> an object ({itemCount, …})
//   PUT  /api/sync/batch                     batch       signed batch -> {serverTime, accepted, watermark}
//   GET  /api/sync/batch?afterSeq=&excludeOriginDeviceId=  JSON + Accept -> 204, or 200 bytes + X-Outbox-Seq
//   POST /api/sync/attachments/upload-url    JSON        {meta, chunkIndex, frameSizeBytes} -> {uploadUrl}
//   PUT  <uploadUrl>                         octet-stream frame
//   PUT  /api/sync/attachments               JSON        {meta, originDeviceId}
//   GET  /api/sync/attachments?since=        JSON        -> {attachments: [meta + deletedAt?], serverTime}
//   GET  /api/sync/attachments/download?id=&chunkIndex=  JSON -> {downloadUrl}
//   GET  <downloadUrl>                       none        -> frame bytes (at most 1,048,631)
//   POST /api/sync/attachments/tombstone     JSON        {id, deletedAt, originDeviceId}
//   (sign-in: /api/auth/challenge and /api/auth/verify, core/sharing/relay_client.h)
//   WS   /api/vault/ws?deviceId=&sessionToken=&keyDid=   change notices
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::sync {

inline constexpr const char* kCloudRequestFailedCode = "cloud_request_failed";
inline constexpr const char* kCloudAnswerInvalidCode = "cloud_answer_invalid";
inline constexpr const char* kCloudUnavailableCode = "cloud_unavailable";

inline constexpr std::int64_t kAttachmentSyncMaxBytes = 10'485'760;
inline constexpr std::int64_t kAttachmentSyncMaxEncryptedBytes = 10'485'776;
inline constexpr std::int64_t kAttachmentFrameMaxBytes = 1'048'631;
inline constexpr std::int64_t kAttachmentFrameOverheadBytes = 55;
inline constexpr const char* kBatchContentType = "application/vnd.obx.backup";

struct CloudRequest {
  std::string method;
  std::string target;     // a path under the base address (beginning "/"), or an absolute storage address
  bool absolute = false;  // `target` is a storage address the service handed out
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t maxBytes = 64u << 20;
};

struct CloudAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CloudIdentity {
  std::string keyDid;
  std::optional<std::string> sessionToken;
  std::string deviceId;
};

// An attachment as the service lists it: the row's readable parts, `deletedAt` on a listed deletion.
struct CloudAttachmentMeta {
  std::string id;
  std::string assetItemId;
  std::string fileName;
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string blobIv;
  std::string cekWrapCiphertext;
  std::string cekWrapIv;
  std::int64_t chunkSize = 0;
  std::int64_t chunkCount = 0;
  std::string plaintextSha256;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::string> fieldTypeId;
  std::optional<std::int64_t> deletedAt;
  nlohmann::json toJson() const;  // without deletedAt
  bool operator==(const CloudAttachmentMeta&) const = default;
};

// Requests.
CloudRequest cloudCheckRequest(std::string_view keyDid);
CloudRequest cloudRegisterRequest(const CloudIdentity& identity, const nlohmann::json& publicFields);
CloudRequest cloudStatusRequest(const CloudIdentity& identity);
CloudRequest cloudPushBatchRequest(const CloudIdentity& identity, ByteView signedBatch);
CloudRequest cloudPullBatchRequest(const CloudIdentity& identity, std::int64_t afterSeq);
CloudRequest cloudUploadUrlRequest(const CloudIdentity& identity, const CloudAttachmentMeta& meta,
                                   std::int64_t chunkIndex, std::int64_t frameSizeBytes);
CloudRequest cloudFrameUploadRequest(const std::string& uploadUrl, ByteView frame);
CloudRequest cloudCommitAttachmentRequest(const CloudIdentity& identity, const CloudAttachmentMeta& meta);
CloudRequest cloudListAttachmentsRequest(const CloudIdentity& identity, std::int64_t since);
CloudRequest cloudDownloadUrlRequest(const CloudIdentity& identity, std::string_view id, std::int64_t chunkIndex);
CloudRequest cloudFrameDownloadRequest(const std::string& downloadUrl);
CloudRequest cloudTombstoneRequest(const CloudIdentity& identity, std::string_view id, std::int64_t deletedAt);

// Answers. A status outside 2xx fails with the body's JSON `error` text when it has one, else with
// `fallback` (code "cloud_request_failed").
void requireCloudSuccess(const CloudAnswer& answer, std::string_view fallback);
// Any failure counts as not registered.
bool parseCloudRegistered(const CloudAnswer& answer);
nlohmann::json parseCloudStatus(const CloudAnswer& answer);  // "Sync status failed."

struct CloudPushAnswer {
  std::int64_t serverTime = 0;
  std::int64_t accepted = 0;
  std::int64_t watermark = 0;
  bool operator==(const CloudPushAnswer&) const = default;
};
CloudPushAnswer parseCloudPushAnswer(const CloudAnswer& answer);  // "Sync batch push failed."

struct CloudPulledBatch {
  std::int64_t outboxSeq = 0;
  std::string bytes;
};
// Nothing for 204; else the batch and its sequence ("Sync batch pull failed.", "Sync batch pull missing
// X-Outbox-Seq header.", "Sync batch pull returned an invalid X-Outbox-Seq.").
std::optional<CloudPulledBatch> parseCloudPullAnswer(const CloudAnswer& answer);

std::string parseCloudUploadUrl(const CloudAnswer& answer);    // "Attachment upload URL request failed."
std::string parseCloudDownloadUrl(const CloudAnswer& answer);  // "Attachment download failed."
struct CloudAttachmentList {
  std::vector<CloudAttachmentMeta> attachments;
  std::int64_t serverTime = 0;
};
// Entries that do not carry a whole meta are left out.
CloudAttachmentList parseCloudAttachmentList(const CloudAnswer& answer);  // "Attachment pull failed."
// "Attachment frame download failed."; above 1,048,631 bytes "Downloaded attachment frame exceeds size limit."
Bytes parseCloudFrameDownload(const CloudAnswer& answer);

// The upload checks of one attachment's frames, with their texts.
void checkCloudAttachmentFrames(const CloudAttachmentMeta& meta, const std::vector<std::optional<Bytes>>& frames);

// --- change notices ----------------------------------------------------------------------------------

// The base address with "http:" -> "ws:", "https:" -> "wss:", path "/api/vault/ws" and the query.
std::string cloudNoticeSocketUrl(std::string_view baseUrl, std::string_view deviceId, std::string_view sessionToken,
                                 std::string_view keyDid);
std::string cloudRegisterFrame(std::string_view deviceId);

struct CloudChangeNotice {
  std::int64_t revision = 0;
  std::int64_t serverTime = 0;
  std::optional<std::vector<std::string>> aggregates;
  bool operator==(const CloudChangeNotice&) const = default;
};
// A nearby-relay message of the channel (handed to the nearby exchange; kept as its JSON).
struct CloudRelayFrame {
  nlohmann::json message;
};
// A "sync_changed" notice, a nearby-relay message, or nothing for every other frame (not JSON, not an
// object, no text `type`, or not exactly one of the shapes).
std::variant<std::monostate, CloudChangeNotice, CloudRelayFrame> parseCloudNoticeFrame(std::string_view text);

}  // namespace obx::core::sync

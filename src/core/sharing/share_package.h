// The share package: what one vault gives another when it shares a record (a snapshot of the
// record's category, title and chosen fields, optionally with files), its JSON form, the ordered
// check of a package read from outside, its size, and the packages of the quick send.
//
// Failures are core::Error with a code of kShare*Code and the system's English text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"

namespace obx::core::sharing {

inline constexpr const char* kInvalidSharePackageCode = "invalid_share_package";
inline constexpr const char* kQuickSendInvalidCode = "quick_send_invalid";
inline constexpr const char* kQuickSendFilesRequiredCode = "quick_send_files_required";
inline constexpr const char* kQuickSendPerFileTooLargeCode = "quick_send_file_too_large";
inline constexpr const char* kQuickSendTotalTooLargeCode = "quick_send_total_too_large";

inline constexpr int kSharePackageSchemaVersion = 1;
inline constexpr std::string_view kBulkTransportWebrtc = "webrtc_v1";
inline constexpr std::uint64_t kQuickSendMaxFileBytes = 5242880;    // 5 MB
inline constexpr std::uint64_t kQuickSendMaxTotalBytes = 10485760;  // 10 MB

// Field values are texts; values of object-kind field types travel as their JSON text.
struct ItemSnapshot {
  std::string category;
  std::string title;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order they were chosen
  bool operator==(const ItemSnapshot&) const = default;
};

struct InlineAttachment {
  std::string fileName;
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string dataBase64;  // standard Base64 of the plain bytes
  bool operator==(const InlineAttachment&) const = default;
};

// A file that travels separately over the nearby bulk channel.
struct AttachmentRef {
  std::string refId;
  std::string fileName;
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string plaintextSha256;
  std::int64_t chunkSize = 0;
  std::int64_t chunkCount = 0;
  bool operator==(const AttachmentRef&) const = default;
};

struct SharePackage {
  int schemaVersion = kSharePackageSchemaVersion;
  std::string mode;  // "link", "file" or "v2v"
  std::int64_t createdAt = 0;
  std::optional<std::string> senderKeyDid;
  ItemSnapshot itemSnapshot;
  std::optional<std::vector<InlineAttachment>> attachments;
  std::optional<std::vector<AttachmentRef>> attachmentRefs;
  std::optional<std::string> bulkTransport;
  std::optional<std::string> bulkSessionId;
  std::optional<std::int64_t> expiresAt;
  std::optional<nlohmann::json> delegatedManifest;
  bool operator==(const SharePackage&) const = default;
};

bool isShareMode(std::string_view mode);

nlohmann::json itemSnapshotToJson(const ItemSnapshot& snapshot);
nlohmann::json sharePackageToJson(const SharePackage& package);

// Checks a parsed package in this order: an object ("Invalid share package."), schemaVersion 1
// ("Unsupported share package version."), the mode ("Invalid share mode."), a numeric createdAt
// ("Invalid share package timestamp."), an itemSnapshot object ("Share package is missing item
// snapshot."), text category and title ("Invalid item snapshot."), a fields object ("Invalid item
// snapshot fields."). Then drops what does not fit: non-text field values, attachments and
// references missing a field of the right type, empty lists, a bulkTransport other than webrtc_v1,
// unknown keys. Last the bulk rules: webrtc_v1 needs bulkSessionId and attachmentRefs and no inline
// attachments; without it, references and a bulk session id are refused.
SharePackage validateSharePackage(const nlohmann::json& value);

// Joins the files received over the bulk channel (in reference order) to a bulk package: inline
// attachments, no bulk fields. "Assembled attachments do not match the bulk manifest." when the
// counts differ.
SharePackage assembleBulkSharePackage(const SharePackage& package, std::vector<InlineAttachment> files);

// UTF-8 byte size of the package's JSON text with schemaVersion 1 and createdAt `nowMs`
// (attachments only when there are any).
std::size_t sharePackageByteSize(const ItemSnapshot& snapshot, const std::vector<InlineAttachment>& attachments,
                                 std::string_view mode, std::int64_t nowMs);
// "512 B", "1.5 KB", "10.0 MB".
std::string formatByteSize(std::uint64_t bytes);

struct QuickSendFile {
  std::string name;
  std::string mimeType;  // empty: application/octet-stream
  Bytes bytes;
};

// Mode link, category note, the trimmed title or "Shared note", the trimmed body as `body`
// ("Text is required." when blank).
SharePackage buildQuickSendTextPackage(std::string_view title, std::string_view body, std::int64_t nowMs);
// Mode file, category note, `body` empty, every file inline. Refusals: no file ("At least one file
// is required."), a file over 5 MB ("File \"<name>\" is too large. Maximum size is 5 MB."), more
// than 10 MB together ("Selected files exceed the 10 MB total limit.").
SharePackage buildQuickSendFilesPackage(std::string_view title, const std::vector<QuickSendFile>& files,
                                        std::int64_t nowMs);

}  // namespace obx::core::sharing

/*
 * Turns share packages into JSON and back, and builds the small packages of a quick send. Reading
 * from outside has three steps whose order matters: required parts are checked and refused,
 * optional parts that do not fit are dropped, and the bulk rules are then applied to what is left.
 * A package is either inline, with its files as Base64, or bulk, with references to files that
 * travel separately; assembling turns the second form into the first. The functions keep no state
 * and report a refusal by throwing Error.
 */
#include "core/sharing/share_package.h"

#include <fmt/format.h>

#include <cmath>

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

using Json = nlohmann::json;

// Never returns, so the code after a failed check can rely on what was checked.
[[noreturn]] void invalid(const char* message) { throw Error(kInvalidSharePackageCode, message); }

// JSON numbers as the page's numbers: integers as they are, others rounded toward zero.
std::int64_t numberValue(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const double d = value.get<double>();
  // Beyond 2^53 - 1 a double no longer holds every whole number, and casting one too large for 64
  // bits is undefined. Such values become 0: 1e20 gives 0, while -2.7 passes and is cut to -2.
  if (!std::isfinite(d) || std::fabs(d) > 9007199254740991.0) return 0;
  return static_cast<std::int64_t>(d);
}

// Also guards the later reads with operator[], which on a const JSON object must not be given an
// absent key.
bool isText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}
bool isNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number();
}

// A single absent or wrongly typed field rejects the entry, but as nullopt and not as an error, so
// that readList can pass over it.
std::optional<InlineAttachment> readAttachment(const Json& entry) {
  if (!entry.is_object() || !isText(entry, "fileName") || !isText(entry, "mimeType") ||
      !isNumber(entry, "sizeBytes") || !isText(entry, "dataBase64"))
    return std::nullopt;
  return InlineAttachment{entry["fileName"], entry["mimeType"], numberValue(entry["sizeBytes"]), entry["dataBase64"]};
}

std::optional<AttachmentRef> readRef(const Json& entry) {
  if (!entry.is_object() || !isText(entry, "refId") || !isText(entry, "fileName") || !isText(entry, "mimeType") ||
      !isNumber(entry, "sizeBytes") || !isText(entry, "plaintextSha256") || !isNumber(entry, "chunkSize") ||
      !isNumber(entry, "chunkCount"))
    return std::nullopt;
  return AttachmentRef{entry["refId"],           entry["fileName"],
                       entry["mimeType"],        numberValue(entry["sizeBytes"]),
                       entry["plaintextSha256"], numberValue(entry["chunkSize"]),
                       numberValue(entry["chunkCount"])};
}

// The entries that read; none at all is no list.
template <typename T, typename Read>
std::optional<std::vector<T>> readList(const Json& object, const char* key, Read read) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<T> out;
  // Bad entries are left out and the rest keep their order: of three files, one without a mimeType
  // leaves two.
  for (const auto& entry : *it)
    if (auto item = read(entry)) out.push_back(std::move(*item));
  // An empty result becomes nullopt, so the bulk rules can test for presence alone and need not
  // look at the length.
  if (out.empty()) return std::nullopt;
  return out;
}

Json attachmentJson(const InlineAttachment& a) {
  return {{"fileName", a.fileName}, {"mimeType", a.mimeType}, {"sizeBytes", a.sizeBytes}, {"dataBase64", a.dataBase64}};
}

}  // namespace

// The match is exact and case-sensitive. Message bodies also use shareMode values such as "inline"
// and "hosted", which are not package modes and are refused here.
bool isShareMode(std::string_view mode) { return mode == "link" || mode == "file" || mode == "v2v"; }

Json itemSnapshotToJson(const ItemSnapshot& snapshot) {
  Json fields = Json::object();
  // The JSON object sorts its keys, so the chosen order of the fields is lost in the text, and of
  // two fields with the same key the later one wins. A snapshot with unsorted fields therefore
  // does not compare equal after a round trip.
  for (const auto& [key, value] : snapshot.fields) fields[key] = value;
  return {{"category", snapshot.category}, {"title", snapshot.title}, {"fields", std::move(fields)}};
}

// Optional parts that are not set are left out entirely and not written as null.
Json sharePackageToJson(const SharePackage& p) {
  Json out = {{"schemaVersion", p.schemaVersion},
              {"mode", p.mode},
              {"createdAt", p.createdAt},
              {"itemSnapshot", itemSnapshotToJson(p.itemSnapshot)}};
  if (p.senderKeyDid) out["senderKeyDid"] = *p.senderKeyDid;
  // An empty list is not written, which matches the reader, where an empty list counts as none.
  if (p.attachments && !p.attachments->empty()) {
    Json list = Json::array();
    for (const auto& a : *p.attachments) list.push_back(attachmentJson(a));
    out["attachments"] = std::move(list);
  }
  if (p.attachmentRefs && !p.attachmentRefs->empty()) {
    Json list = Json::array();
    for (const auto& r : *p.attachmentRefs)
      list.push_back({{"refId", r.refId},
                      {"fileName", r.fileName},
                      {"mimeType", r.mimeType},
                      {"sizeBytes", r.sizeBytes},
                      {"plaintextSha256", r.plaintextSha256},
                      {"chunkSize", r.chunkSize},
                      {"chunkCount", r.chunkCount}});
    out["attachmentRefs"] = std::move(list);
  }
  if (p.bulkTransport) out["bulkTransport"] = *p.bulkTransport;
  if (p.bulkSessionId) out["bulkSessionId"] = *p.bulkSessionId;
  if (p.expiresAt) out["expiresAt"] = *p.expiresAt;
  if (p.delegatedManifest) out["delegatedManifest"] = *p.delegatedManifest;
  return out;
}

SharePackage validateSharePackage(const Json& value) {
  if (!value.is_object()) invalid("Invalid share package.");
  // The comparison is numeric: 1 and 1.0 pass, while the text "1" fails the type check before it.
  if (!isNumber(value, "schemaVersion") || value["schemaVersion"] != kSharePackageSchemaVersion)
    invalid("Unsupported share package version.");
  // The type test must come first, because get_ref throws the JSON library's own exception when
  // the value is not text.
  if (!isText(value, "mode") || !isShareMode(value["mode"].get_ref<const std::string&>())) invalid("Invalid share mode.");
  if (!isNumber(value, "createdAt")) invalid("Invalid share package timestamp.");
  auto snapshot = value.find("itemSnapshot");
  if (snapshot == value.end() || !snapshot->is_object()) invalid("Share package is missing item snapshot.");
  if (!isText(*snapshot, "category") || !isText(*snapshot, "title")) invalid("Invalid item snapshot.");
  auto fields = snapshot->find("fields");
  if (fields == snapshot->end() || !fields->is_object()) invalid("Invalid item snapshot fields.");

  // schemaVersion is not copied, since its default is the one version that got past the check
  // above.
  SharePackage p;
  p.mode = value["mode"].get<std::string>();
  p.createdAt = numberValue(value["createdAt"]);
  p.itemSnapshot.category = (*snapshot)["category"].get<std::string>();
  p.itemSnapshot.title = (*snapshot)["title"].get<std::string>();
  // Fields arrive in key order, and a value that is not text is skipped without an error:
  // {"body":"b","n":1} keeps only body.
  for (const auto& [key, field] : fields->items())
    if (field.is_string()) p.itemSnapshot.fields.emplace_back(key, field.get<std::string>());
  if (isText(value, "senderKeyDid")) p.senderKeyDid = value["senderKeyDid"].get<std::string>();
  p.attachments = readList<InlineAttachment>(value, "attachments", readAttachment);
  p.attachmentRefs = readList<AttachmentRef>(value, "attachmentRefs", readRef);
  // An unknown transport is dropped, not refused, but the package then counts as inline. With
  // "webrtc_v2" and references it fails below with the message about bulk fields.
  if (isText(value, "bulkTransport") && value["bulkTransport"] == kBulkTransportWebrtc)
    p.bulkTransport = std::string(kBulkTransportWebrtc);
  if (isText(value, "bulkSessionId")) p.bulkSessionId = value["bulkSessionId"].get<std::string>();
  if (isNumber(value, "expiresAt")) p.expiresAt = numberValue(value["expiresAt"]);
  if (auto manifest = value.find("delegatedManifest"); manifest != value.end() && manifest->is_object())
    p.delegatedManifest = *manifest;

  // These rules look at the filtered package and not at the raw JSON. A bulk package whose
  // references are all unreadable is therefore reported as having none.
  if (p.bulkTransport) {
    if (!p.bulkSessionId) invalid("Bulk share package is missing bulkSessionId.");
    if (!p.attachmentRefs) invalid("Bulk share package is missing attachmentRefs.");
    if (p.attachments) invalid("Bulk share package must not include inline attachments.");
  } else if (p.attachmentRefs || p.bulkSessionId) {
    invalid("Inline share package must not include bulk fields.");
  }
  return p;
}

SharePackage assembleBulkSharePackage(const SharePackage& package, std::vector<InlineAttachment> files) {
  // A package without references expects no files, so an empty vector is then accepted.
  const std::size_t expected = package.attachmentRefs ? package.attachmentRefs->size() : 0;
  // Only the number is compared, so the caller must supply the files in reference order.
  if (files.size() != expected) invalid("Assembled attachments do not match the bulk manifest.");
  SharePackage out = package;
  // All three bulk fields have to go together: validateSharePackage refuses inline files beside a
  // transport, and references or a session id without one.
  out.attachmentRefs.reset();
  out.bulkTransport.reset();
  out.bulkSessionId.reset();
  if (files.empty())
    out.attachments.reset();
  else
    out.attachments = std::move(files);
  return out;
}

std::size_t sharePackageByteSize(const ItemSnapshot& snapshot, const std::vector<InlineAttachment>& attachments,
                                 std::string_view mode, std::int64_t nowMs) {
  SharePackage p;
  p.mode = std::string(mode);
  p.createdAt = nowMs;
  p.itemSnapshot = snapshot;
  if (!attachments.empty()) p.attachments = attachments;
  // Measures by building the full text, so the Base64 growth of files is counted: 3 bytes take 4
  // characters. dump throws if a text is not valid UTF-8.
  return sharePackageToJson(p).dump().size();
}

// The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048575 gives
// "1024.0 KB" because it is still below the MB limit.
std::string formatByteSize(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

SharePackage buildQuickSendTextPackage(std::string_view title, std::string_view body, std::int64_t nowMs) {
  // The trimmed text is a view into the caller's `body`, so it is copied into a string before it
  // goes into the package.
  const std::string_view trimmedBody = util::trimJsWhiteSpace(body);
  if (trimmedBody.empty()) throw Error(kQuickSendInvalidCode, "Text is required.");
  const std::string_view trimmedTitle = util::trimJsWhiteSpace(title);
  SharePackage p;
  p.mode = "link";
  p.createdAt = nowMs;
  p.itemSnapshot.category = "note";
  p.itemSnapshot.title = trimmedTitle.empty() ? "Shared note" : std::string(trimmedTitle);
  p.itemSnapshot.fields = {{"body", std::string(trimmedBody)}};
  return p;
}

SharePackage buildQuickSendFilesPackage(std::string_view title, const std::vector<QuickSendFile>& files,
                                        std::int64_t nowMs) {
  if (files.empty()) throw Error(kQuickSendFilesRequiredCode, "At least one file is required.");
  std::uint64_t total = 0;
  // All sizes are checked before the first file is encoded, so a refused selection costs no Base64
  // work. The first file that is too large ends the check and is named in the message.
  for (const auto& f : files) {
    if (f.bytes.size() > kQuickSendMaxFileBytes)
      throw Error(kQuickSendPerFileTooLargeCode,
                  "File \"" + f.name + "\" is too large. Maximum size is 5 MB.");
    total += f.bytes.size();
  }
  // Both limits are inclusive: two files of 5,242,880 bytes each add up to exactly 10,485,760 and
  // pass, and one further byte is refused.
  if (total > kQuickSendMaxTotalBytes)
    throw Error(kQuickSendTotalTooLargeCode, "Selected files exceed the 10 MB total limit.");

  SharePackage p;
  p.mode = "file";
  p.createdAt = nowMs;
  p.itemSnapshot.category = "note";
  p.itemSnapshot.fields = {{"body", ""}};
  std::vector<InlineAttachment> inlineFiles;
  // Files keep the order of the selection, and sizeBytes is the length of the plain bytes, not of
  // their Base64 text.
  for (const auto& f : files)
    inlineFiles.push_back({f.name, f.mimeType.empty() ? "application/octet-stream" : f.mimeType,
                           static_cast<std::int64_t>(f.bytes.size()), util::base64Encode(f.bytes)});
  p.attachments = std::move(inlineFiles);
  const std::string_view trimmedTitle = util::trimJsWhiteSpace(title);
  // A title that is blank after trimming counts as none. One file then lends its name, or "Shared
  // file" if it has no name, and three files give "3 files".
  if (!trimmedTitle.empty())
    p.itemSnapshot.title = std::string(trimmedTitle);
  else if (files.size() == 1)
    p.itemSnapshot.title = files[0].name.empty() ? "Shared file" : files[0].name;
  else
    p.itemSnapshot.title = fmt::format("{} files", files.size());
  return p;
}

}  // namespace obx::core::sharing

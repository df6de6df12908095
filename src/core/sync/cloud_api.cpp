/*
 * Translates sync operations into CloudRequest values and CloudAnswer values back into typed
 * results, keeping no state between calls. Routes with JSON headers go through jsonRequest, while
 * batch pushes and storage transfers assemble their own. Apart from the registration check, answer
 * readers test the status first, then the shape of the body or header, and throw Error with one
 * code for a failed request and another for an unusable answer. An address read from an upload or
 * download answer becomes the absolute target of the matching frame request. Notice frames follow
 * a gentler path: an unrecognised one gives an empty variant.
 */
#include "core/sync/cloud_api.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/util/bounded_json.h"

namespace obx::core::sync {

namespace {

using Json = nlohmann::json;

constexpr const char* kInvalidAnswer = "Invalid cloud sync response.";

// Works byte by byte, so a multi-byte UTF-8 character becomes one percent triple per byte, and a
// space becomes %20 rather than a plus sign.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make the shift and the kHex index below go
  // out of range.
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                       ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: ':' is 0x3A, so it gives '3' and 'A', written as
      // %3A.
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

void addJsonHeaders(CloudRequest& request, const CloudIdentity& identity) {
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Vault-Key-Did", identity.keyDid);
  // Without a session the header is left out entirely, not sent empty.
  if (identity.sessionToken) request.headers.emplace_back("X-Session-Token", *identity.sessionToken);
}

// A null body leaves the request body empty, though the JSON Content-Type header is still added.
// The pointer is read before returning, so callers can pass the address of a local.
CloudRequest jsonRequest(std::string method, std::string path, const CloudIdentity& identity, const Json* body) {
  CloudRequest request;
  request.method = std::move(method);
  request.target = std::move(path);
  addJsonHeaders(request, identity);
  // dump() throws on strings that are not valid UTF-8, so such text in an identity or meta fails
  // here, before a request exists.
  if (body) request.body = body->dump();
  return request;
}

// Ignores the status, which lets requireCloudSuccess use it on error bodies too. Valid JSON that
// is an array or a scalar counts as no object.
std::optional<Json> jsonObject(const CloudAnswer& answer) {
  const util::JsonParse parsed = util::parseBoundedJson(answer.body);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  return parsed.value;
}

// The status is checked before the body so that the service's own error text can surface. A 2xx
// answer without a JSON object throws the same fallback text, but under the invalid-answer code.
Json requireObject(const CloudAnswer& answer, std::string_view fallback) {
  requireCloudSuccess(answer, fallback);
  auto body = jsonObject(answer);
  if (!body) throw Error(kCloudAnswerInvalidCode, std::string(fallback));
  return std::move(*body);
}

// Accepts whole numbers written as floating point, such as 1e3, and cuts fractions toward zero:
// 12.9 gives 12. A missing key, null or numeric string gives nothing.
std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double value = it->get<double>();
  // Converting a double outside the int64 range is undefined, so the range is tested before the
  // cast. The bound of 9.0e18 lies just under the type's limit of about 9.22e18.
  if (!std::isfinite(value) || value < -9.0e18 || value > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// An empty string counts as present; callers that need content must test for it, as metaOf does
// for the id.
std::optional<std::string> textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id, item, size, chunk count and update time are required. The other fields fall back to
// empty, zero or absent, so one missing there does not discard the row.
std::optional<CloudAttachmentMeta> metaOf(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  CloudAttachmentMeta meta;
  const auto id = textOf(value, "id");
  const auto item = textOf(value, "assetItemId");
  const auto size = integerOf(value, "sizeBytes");
  const auto chunkCount = integerOf(value, "chunkCount");
  const auto updatedAt = integerOf(value, "updatedAt");
  if (!id || id->empty() || !item || !size || !chunkCount || !updatedAt) return std::nullopt;
  // Zero chunks and a zero size are still accepted in a listed row; checkCloudAttachmentFrames is
  // stricter before an upload.
  if (*chunkCount < 0 || *chunkCount > 64 || *size < 0) return std::nullopt;
  meta.id = *id;
  meta.assetItemId = *item;
  meta.fileName = textOf(value, "fileName").value_or("");
  meta.mimeType = textOf(value, "mimeType").value_or("");
  meta.sizeBytes = *size;
  meta.blobIv = textOf(value, "blobIv").value_or("");
  meta.cekWrapCiphertext = textOf(value, "cekWrapCiphertext").value_or("");
  meta.cekWrapIv = textOf(value, "cekWrapIv").value_or("");
  meta.chunkSize = integerOf(value, "chunkSize").value_or(0);
  meta.chunkCount = *chunkCount;
  meta.plaintextSha256 = textOf(value, "plaintextSha256").value_or("");
  // A row without a creation time takes its update time, so the field does not drop to zero.
  meta.createdAt = integerOf(value, "createdAt").value_or(*updatedAt);
  meta.updatedAt = *updatedAt;
  // Stays optional so that an absent value differs from an empty one; toJson writes the absent
  // case as null.
  meta.fieldTypeId = textOf(value, "fieldTypeId");
  if (const auto deleted = integerOf(value, "deletedAt")) meta.deletedAt = *deleted;
  return meta;
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test. It is
// case-sensitive, and relative paths fail it.
bool isAbsoluteHttpUrl(std::string_view url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

}  // namespace

// Sent as "meta" by the upload-address and commit requests. The keys are the ones metaOf reads, so
// a renamed key must change in both places.
Json CloudAttachmentMeta::toJson() const {
  return Json{{"id", id},
              {"assetItemId", assetItemId},
              {"fileName", fileName},
              {"mimeType", mimeType},
              {"sizeBytes", sizeBytes},
              {"blobIv", blobIv},
              {"cekWrapCiphertext", cekWrapCiphertext},
              {"cekWrapIv", cekWrapIv},
              {"chunkSize", chunkSize},
              {"chunkCount", chunkCount},
              {"plaintextSha256", plaintextSha256},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt},
              {"fieldTypeId", fieldTypeId ? Json(*fieldTypeId) : Json(nullptr)}};
}

// Takes only the key identifier and sends no identity headers, so it can be built without a
// CloudIdentity.
CloudRequest cloudCheckRequest(std::string_view keyDid) {
  CloudRequest request;
  request.method = "GET";
  request.target = "/api/cloud/check?keyDid=" + queryEscape(keyDid);
  return request;
}

CloudRequest cloudRegisterRequest(const CloudIdentity& identity, const Json& publicFields) {
  Json body = {{"keyDid", identity.keyDid}};
  for (const char* key : {"keyDidSignPublicKeyJwkJson", "keyDidSignPublicKeyMultibase", "keyDidAgreePublicKeyMultibase",
                          "keyDidAgreePublicKeyJwkJson"}) {
    // A key missing from publicFields is sent as null, so the body has the same set of keys each
    // time. value() throws if publicFields is not a JSON object.
    body[key] = publicFields.value(key, Json(nullptr));
  }
  return jsonRequest("POST", "/api/register", identity, &body);
}

CloudRequest cloudStatusRequest(const CloudIdentity& identity) {
  return jsonRequest("GET", "/api/sync/status", identity, nullptr);
}

// Built by hand because jsonRequest would add the JSON content type. The device id goes in a
// header here, since the body is the signed batch itself.
CloudRequest cloudPushBatchRequest(const CloudIdentity& identity, ByteView signedBatch) {
  CloudRequest request;
  request.method = "PUT";
  request.target = "/api/sync/batch";
  request.headers.emplace_back("Content-Type", kBatchContentType);
  request.headers.emplace_back("X-Vault-Key-Did", identity.keyDid);
  if (identity.sessionToken) request.headers.emplace_back("X-Session-Token", *identity.sessionToken);
  request.headers.emplace_back("X-Origin-Device-Id", identity.deviceId);
  // The explicit length keeps zero bytes inside the batch intact.
  request.body.assign(reinterpret_cast<const char*>(signedBatch.data()), signedBatch.size());
  return request;
}

// The excluded device id is the same one cloudPushBatchRequest sends as the origin, so both must
// come from the same identity for the exclusion to match.
CloudRequest cloudPullBatchRequest(const CloudIdentity& identity, std::int64_t afterSeq) {
  CloudRequest request = jsonRequest("GET",
                                     "/api/sync/batch?afterSeq=" + std::to_string(afterSeq) +
                                         "&excludeOriginDeviceId=" + queryEscape(identity.deviceId),
                                     identity, nullptr);
  request.headers.emplace_back("Accept", kBatchContentType);
  return request;
}

// Covers one chunk per call, with the full meta repeated each time, so a three-chunk attachment
// needs three of these requests.
CloudRequest cloudUploadUrlRequest(const CloudIdentity& identity, const CloudAttachmentMeta& meta,
                                   std::int64_t chunkIndex, std::int64_t frameSizeBytes) {
  const Json body = {{"meta", meta.toJson()}, {"chunkIndex", chunkIndex}, {"frameSizeBytes", frameSizeBytes}};
  return jsonRequest("POST", "/api/sync/attachments/upload-url", identity, &body);
}

// Takes no identity on purpose of its target: the address leads to storage, and the key identifier
// and session token are not sent there.
CloudRequest cloudFrameUploadRequest(const std::string& uploadUrl, ByteView frame) {
  CloudRequest request;
  request.method = "PUT";
  request.target = uploadUrl;
  request.absolute = true;
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
  return request;
}

CloudRequest cloudCommitAttachmentRequest(const CloudIdentity& identity, const CloudAttachmentMeta& meta) {
  const Json body = {{"meta", meta.toJson()}, {"originDeviceId", identity.deviceId}};
  return jsonRequest("PUT", "/api/sync/attachments", identity, &body);
}

CloudRequest cloudListAttachmentsRequest(const CloudIdentity& identity, std::int64_t since) {
  return jsonRequest("GET", "/api/sync/attachments?since=" + std::to_string(since), identity, nullptr);
}

CloudRequest cloudDownloadUrlRequest(const CloudIdentity& identity, std::string_view id, std::int64_t chunkIndex) {
  return jsonRequest("GET",
                     "/api/sync/attachments/download?id=" + queryEscape(id) + "&chunkIndex=" + std::to_string(chunkIndex),
                     identity, nullptr);
}

// Like the frame upload, this carries no identity headers.
CloudRequest cloudFrameDownloadRequest(const std::string& downloadUrl) {
  CloudRequest request;
  request.method = "GET";
  request.target = downloadUrl;
  request.absolute = true;
  // One byte more than a frame may hold, so that a larger answer is seen and refused by its size.
  request.maxBytes = kAttachmentFrameMaxBytes + 1;
  return request;
}

// The deletion time comes from the caller; no clock is read here.
CloudRequest cloudTombstoneRequest(const CloudIdentity& identity, std::string_view id, std::int64_t deletedAt) {
  const Json body = {{"id", id}, {"deletedAt", deletedAt}, {"originDeviceId", identity.deviceId}};
  return jsonRequest("POST", "/api/sync/attachments/tombstone", identity, &body);
}

void requireCloudSuccess(const CloudAnswer& answer, std::string_view fallback) {
  if (answer.status >= 200 && answer.status < 300) return;
  std::string text(fallback);
  if (const auto body = jsonObject(answer)) {
    // Only a non-empty error of at most 500 bytes replaces the fallback. A 403 with
    // {"error":"Quota reached"} throws that text, while an HTML error page or an overlong message
    // throws the fallback.
    if (const auto error = textOf(*body, "error"); error && !error->empty() && error->size() <= 500) text = *error;
  }
  throw Error(kCloudRequestFailedCode, text);
}

bool parseCloudRegistered(const CloudAnswer& answer) {
  if (answer.status < 200 || answer.status >= 300) return false;
  const auto body = jsonObject(answer);
  if (!body) return false;
  const auto it = body->find("registered");
  // Only the JSON literal true counts; 1 and "true" do not. The type test must come first because
  // get<bool>() throws on other types.
  return it != body->end() && it->is_boolean() && it->get<bool>();
}

Json parseCloudStatus(const CloudAnswer& answer) { return requireObject(answer, "Sync status failed."); }

// All three numbers must be present and readable; a partial answer is refused rather than filled
// with zeros.
CloudPushAnswer parseCloudPushAnswer(const CloudAnswer& answer) {
  constexpr const char* kFailed = "Sync batch push failed.";
  const Json body = requireObject(answer, kFailed);
  const auto serverTime = integerOf(body, "serverTime");
  const auto accepted = integerOf(body, "accepted");
  const auto watermark = integerOf(body, "watermark");
  if (!serverTime || !accepted || !watermark) throw Error(kCloudAnswerInvalidCode, kFailed);
  // Filled by position in the order the struct declares them. All three share one type, so a swap
  // would still compile.
  return {*serverTime, *accepted, *watermark};
}

std::optional<CloudPulledBatch> parseCloudPullAnswer(const CloudAnswer& answer) {
  // Must come before the other checks: 204 is also a success status, and without this an answer
  // with nothing to pull would fail for its missing sequence header.
  if (answer.status == 204) return std::nullopt;
  requireCloudSuccess(answer, "Sync batch pull failed.");
  // The lookup is exact, so it relies on header names already being in lower case.
  const auto header = answer.headers.find("x-outbox-seq");
  std::string text = header == answer.headers.end() ? std::string() : header->second;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(text.begin());
  if (text.empty()) throw Error(kCloudAnswerInvalidCode, "Sync batch pull missing X-Outbox-Seq header.");
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // The text is not empty here, so zero cannot equal its length and the check below refuses it.
    used = 0;
  }
  // Comparing the consumed length refuses trailing characters: "12abc" stops at 2 of 5. The finite
  // test catches "nan" and "inf", which stod accepts. The cap of 9.0e15 stays below 2^53, so whole
  // sequence numbers within it are exact as doubles.
  if (used != text.size() || !std::isfinite(value) || !(value > 0) || value > 9.0e15) {
    throw Error(kCloudAnswerInvalidCode, "Sync batch pull returned an invalid X-Outbox-Seq.");
  }
  return CloudPulledBatch{static_cast<std::int64_t>(value), answer.body};
}

std::string parseCloudUploadUrl(const CloudAnswer& answer) {
  constexpr const char* kFailed = "Attachment upload URL request failed.";
  // textOf copies the string out, so the temporary object can end with this statement.
  const auto url = textOf(requireObject(answer, kFailed), "uploadUrl");
  if (!url || !isAbsoluteHttpUrl(*url)) throw Error(kCloudAnswerInvalidCode, kFailed);
  return *url;
}

std::string parseCloudDownloadUrl(const CloudAnswer& answer) {
  constexpr const char* kFailed = "Attachment download failed.";
  const auto url = textOf(requireObject(answer, kFailed), "downloadUrl");
  if (!url || !isAbsoluteHttpUrl(*url)) throw Error(kCloudAnswerInvalidCode, kFailed);
  return *url;
}

CloudAttachmentList parseCloudAttachmentList(const CloudAnswer& answer) {
  constexpr const char* kFailed = "Attachment pull failed.";
  const Json body = requireObject(answer, kFailed);
  const auto list = body.find("attachments");
  if (list == body.end() || !list->is_array()) throw Error(kCloudAnswerInvalidCode, kFailed);
  CloudAttachmentList out;
  // A missing server time gives 0 instead of failing the list, unlike a missing "attachments"
  // array, which is refused above.
  out.serverTime = integerOf(body, "serverTime").value_or(0);
  for (const auto& entry : *list) {
    if (auto meta = metaOf(entry)) out.attachments.push_back(std::move(*meta));
  }
  return out;
}

Bytes parseCloudFrameDownload(const CloudAnswer& answer) {
  requireCloudSuccess(answer, "Attachment frame download failed.");
  // A frame of exactly 1,048,631 bytes passes; one more is refused. The download request allows
  // that extra byte to arrive, which is how an oversized frame becomes visible here.
  if (answer.body.size() > static_cast<std::size_t>(kAttachmentFrameMaxBytes)) {
    throw Error(kCloudAnswerInvalidCode, "Downloaded attachment frame exceeds size limit.");
  }
  return Bytes(answer.body.begin(), answer.body.end());
}

// An empty optional stands for a frame that is not there. The first failed check decides the text,
// so the order of the checks is visible to callers.
void checkCloudAttachmentFrames(const CloudAttachmentMeta& meta, const std::vector<std::optional<Bytes>>& frames) {
  // Throws on each call, so the lines after a refusal can rely on the condition it tested.
  const auto refuse = [](const char* text) { throw Error("cloud_attachment_invalid", text); };
  if (static_cast<std::int64_t>(frames.size()) != meta.chunkCount) refuse("Attachment frame count mismatch.");
  if (meta.sizeBytes <= 0) refuse("Invalid attachment size.");
  if (meta.sizeBytes > kAttachmentSyncMaxBytes) refuse("File must be 10 MB or smaller.");
  std::int64_t total = 0;
  for (const auto& frame : frames) total += frame ? static_cast<std::int64_t>(frame->size()) : 0;
  // A missing frame counts as zero in the total, so it may be reported here as a bad payload
  // before the loop below names it. Encrypted data cannot be shorter than its plaintext: a
  // 1,000-byte file with 900 bytes of frames is refused.
  if (total <= 0 || total < meta.sizeBytes) refuse("Invalid encrypted attachment payload.");
  // Each chunk frame adds its header and tag (55 bytes) to the plaintext: a file at the limit cut into
  // frames is larger than the single-blob limit, and still passes.
  const std::int64_t encryptedLimit =
      std::max(kAttachmentSyncMaxEncryptedBytes, kAttachmentSyncMaxBytes + meta.chunkCount * kAttachmentFrameOverheadBytes);
  // With 10 chunks the limit is 10,485,760 + 10 × 55 = 10,486,310 bytes, above the single-blob
  // limit of 10,485,776.
  if (total > encryptedLimit) refuse("Encrypted attachment exceeds the sync size limit.");
  for (const auto& frame : frames) {
    if (!frame) refuse("Attachment frame missing.");
    if (frame->empty()) refuse("Invalid attachment frame payload.");
    if (static_cast<std::int64_t>(frame->size()) > kAttachmentFrameMaxBytes) {
      refuse("Attachment frame exceeds the sync size limit.");
    }
  }
}

std::string cloudNoticeSocketUrl(std::string_view baseUrl, std::string_view deviceId, std::string_view sessionToken,
                                 std::string_view keyDid) {
  std::string base(baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only the scheme is replaced; everything from "//" on is kept. A base with another scheme,
  // including one already using "wss:", passes unchanged.
  if (base.rfind("https:", 0) == 0) base = "wss:" + base.substr(6);
  else if (base.rfind("http:", 0) == 0) base = "ws:" + base.substr(5);
  return base + "/api/vault/ws?deviceId=" + queryEscape(deviceId) + "&sessionToken=" + queryEscape(sessionToken) +
         "&keyDid=" + queryEscape(keyDid);
}

std::string cloudRegisterFrame(std::string_view deviceId) {
  return Json{{"v", 1}, {"type", "register"}, {"deviceId", deviceId}}.dump();
}

namespace {

// Refuses unexpected keys but not missing ones, so callers test the required keys separately.
bool onlyKeys(const Json& object, const std::set<std::string>& allowed) {
  for (const auto& [key, value] : object.items()) {
    if (!allowed.count(key)) return false;
  }
  return true;
}

// Stricter than integerOf: a version written as 1.0 is a float and does not match.
bool isVersion(const Json& object, std::int64_t v) {
  const auto it = object.find("v");
  return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == v;
}

bool isText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool isFiniteNumber(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() && std::isfinite(it->get<double>());
}

}  // namespace

std::variant<std::monostate, CloudChangeNotice, CloudRelayFrame> parseCloudNoticeFrame(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed || !parsed.value.is_object()) return {};
  const Json& message = parsed.value;
  if (!isText(message, "type")) return {};
  // Indexing a const object needs an existing key, and the conversion needs a string; the isText
  // test above guarantees both.
  const std::string type = message["type"];
  if (type == "sync_changed") {
    if (!(isVersion(message, 1) || isVersion(message, 2))) return {};
    if (!onlyKeys(message, {"v", "type", "revision", "serverTime", "aggregates"})) return {};
    if (!isFiniteNumber(message, "revision") || !isFiniteNumber(message, "serverTime")) return {};
    CloudChangeNotice notice;
    const auto revision = integerOf(message, "revision");
    const auto serverTime = integerOf(message, "serverTime");
    // A number can be finite and still not fit: 1e19 passes the test above but integerOf returns
    // nothing for it.
    if (!revision || !serverTime) return {};
    notice.revision = *revision;
    notice.serverTime = *serverTime;
    // An absent list stays unset, while an empty array becomes an empty list, so the receiver can
    // tell them apart. A null value is refused because it is not an array.
    if (const auto it = message.find("aggregates"); it != message.end()) {
      if (!it->is_array()) return {};
      std::vector<std::string> names;
      for (const auto& name : *it) {
        // One entry that is not text discards the whole notice, not just that entry.
        if (!name.is_string()) return {};
        names.push_back(name.get<std::string>());
      }
      notice.aggregates = std::move(names);
    }
    return notice;
  }
  if (type == "pxp_subscribed") {
    // Relay messages need version 2, whereas a change notice may also have version 1.
    if (!isVersion(message, 2) || !onlyKeys(message, {"v", "type", "sid"}) || !isText(message, "sid")) return {};
    return CloudRelayFrame{message};
  }
  if (type == "deliver") {
    if (!isVersion(message, 2) ||
        !onlyKeys(message, {"v", "type", "channel", "sid", "msgId", "from", "payloadB64url", "serverTime"})) {
      return {};
    }
    if (!isText(message, "channel") || message["channel"] != "pxp") return {};
    for (const char* key : {"sid", "msgId", "payloadB64url"}) {
      if (!isText(message, key)) return {};
    }
    // Only these two exact sender names are accepted, and the isText test must run first for the
    // indexing to be valid.
    if (!isText(message, "from") || (message["from"] != "initiator" && message["from"] != "responder")) return {};
    if (!isFiniteNumber(message, "serverTime")) return {};
    // The message is copied whole. Its payload was checked only for being text; it is not decoded
    // here.
    return CloudRelayFrame{message};
  }
  return {};
}

}  // namespace obx::core::sync

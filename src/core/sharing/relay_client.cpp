/*
 * Builds the relay's requests as plain values and turns its answers into typed results, without
 * sending anything. Requests come from two small builders, one with a JSON body and one without;
 * ids placed in a path or query are checked first. Most readers follow one order: the status is
 * checked, the body must be a JSON object, then each member is read by type and a missing required
 * one throws. The sign-in readers report their failures under the authentication code instead.
 */
#include "core/sharing/relay_client.h"

#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::sharing {

namespace {

using Json = nlohmann::json;

constexpr const char* kInvalidAnswer = "Invalid share relay response.";

// `session` only marks the request as needing the session headers; they are added by
// addSessionHeaders, which the sender has to call.
RelayRequest jsonRequest(std::string method, std::string path, const Json& body, bool session) {
  RelayRequest r{std::move(method), std::move(path), {}, body.dump(), session};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

RelayRequest bareRequest(std::string method, std::string path, bool session) {
  return RelayRequest{std::move(method), std::move(path), {}, {}, session};
}

// Ids go into the path: anything but the characters of a plain id is refused rather than escaped.
std::string pathId(std::string_view id) {
  // 1 to 200 characters. Slash, question mark, ampersand and percent are outside the set, so an id
  // cannot add a path segment or a query parameter.
  if (id.empty() || id.size() > 200) throw Error(kRelayAnswerInvalidCode, "Invalid share relay id.");
  for (char ch : id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_' || ch == '.';
    if (!plain) throw Error(kRelayAnswerInvalidCode, "Invalid share relay id.");
  }
  return std::string(id);
}

// Text that does not parse and JSON that is not an object both give nullopt, so each caller picks
// its own error.
std::optional<Json> jsonBody(const RelayAnswer& answer) {
  const util::JsonParse parsed = util::parseBoundedJson(answer.body);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  return parsed.value;
}

Json requireObject(const RelayAnswer& answer, std::string_view failure = kInvalidAnswer) {
  auto body = jsonBody(answer);
  if (!body) throw Error(kRelayAnswerInvalidCode, std::string(failure));
  return std::move(*body);
}

// Reads a whole number however the relay wrote it: 1e3 arrives as a floating value and gives 1000,
// and 12.7 is cut to 12. A missing member, null or a number in quotes gives nullopt.
std::optional<int64_t> integerOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double value = it->get<double>();
  // Converting a double outside the int64 range is undefined, so the range is tested before the
  // cast. Written as a negated "inside" test, it refuses NaN as well.
  if (!(value >= -9.2e18 && value <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<std::string> textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Appends without looking for existing headers, so call it once per request. An empty token leaves
// its header out, and the key id is sent alone.
void addSessionHeaders(RelayRequest& request, const RelaySession& session) {
  request.headers.emplace_back("X-Vault-Key-Did", session.keyDid);
  if (!session.sessionToken.empty()) request.headers.emplace_back("X-Session-Token", session.sessionToken);
}

RelayRequest relayLimitsRequest() { return bareRequest("GET", "/v1/shares/limits", true); }

RelayRequest relayCreateShareRequest(const CreateRelayShare& share) {
  Json body = {{"kind", share.kind}, {"expiresAt", share.expiresAt}, {"ciphertextBase64", share.ciphertextBase64}};
  // Unset options are left out of the body rather than sent as null.
  if (share.maxViews) body["maxViews"] = *share.maxViews;
  if (share.recipientKeyDid) body["recipientKeyDid"] = *share.recipientKeyDid;
  if (share.threadId) body["threadId"] = *share.threadId;
  return jsonRequest("POST", "/v1/shares", body, true);
}

RelayRequest relayFetchShareRequest(std::string_view id, bool authenticated) {
  return bareRequest("GET", "/v1/shares/" + pathId(id), authenticated);
}
RelayRequest relayDeleteShareRequest(std::string_view id) {
  return bareRequest("DELETE", "/v1/shares/" + pathId(id), true);
}
RelayRequest relayInboxRequest() { return bareRequest("GET", "/v1/shares/inbox", true); }
RelayRequest relayAckRequest(std::string_view id, std::string_view disposition) {
  // Only the id needs the character check; the disposition travels inside the JSON body, where it
  // is escaped.
  return jsonRequest("POST", "/v1/shares/" + pathId(id) + "/ack", Json{{"disposition", disposition}}, true);
}
RelayRequest relayStatusRequest(std::string_view id) {
  return bareRequest("GET", "/v1/shares/" + pathId(id) + "/status", true);
}
RelayRequest relayBlobUploadRequest(ByteView bytes, std::string_view sha256Hex) {
  // The digest goes through the id check because it lands in the query. That tests its characters
  // and length, not that it is hex or matches `bytes`; the caller must pass the digest of these
  // same bytes.
  RelayRequest r = bareRequest("POST",
                               "/v1/shares/blobs?contentSha256=" + pathId(sha256Hex) +
                                   "&byteSize=" + std::to_string(bytes.size()),
                               true);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  // Copied with an explicit length, so zero bytes inside the blob are kept and the body is as long
  // as the announced byteSize.
  r.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return r;
}
RelayRequest relayBlobDownloadRequest(std::string_view id) {
  return bareRequest("GET", "/v1/shares/blobs/" + pathId(id), false);
}
RelayRequest relayBlobDeleteRequest(std::string_view id) {
  return bareRequest("DELETE", "/v1/shares/blobs/" + pathId(id), true);
}
RelayRequest cloudChallengeRequest(std::string_view keyDid) {
  return jsonRequest("POST", "/api/auth/challenge", Json{{"keyDid", keyDid}}, false);
}
RelayRequest cloudVerifyRequest(std::string_view keyDid, std::string_view signatureBase64,
                                std::string_view signPublicKeyJwkJson) {
  return jsonRequest("POST", "/api/auth/verify",
                     Json{{"keyDid", keyDid},
                          {"signature", signatureBase64},
                          {"keyDidSignPublicKeyJwkJson", signPublicKeyJwkJson}},
                     false);
}

void requireRelaySuccess(const RelayAnswer& answer, std::string_view fallback) {
  if (answer.status >= 200 && answer.status < 300) return;
  std::string text(fallback);
  // The relay's own text wins only when it is non-empty and at most 500 bytes; an HTML error page
  // or a longer text leaves the fallback in place.
  if (const auto body = jsonBody(answer)) {
    if (const auto error = textOf(*body, "error"); error && !error->empty() && error->size() <= 500) text = *error;
  }
  throw Error(kRelayRequestFailedCode, text);
}

RelayLimits parseRelayLimits(const RelayAnswer& answer) {
  requireRelaySuccess(answer);
  const Json body = requireObject(answer);
  const auto days = integerOf(body, "ttlMaxDays");
  const auto bytes = integerOf(body, "maxBytes");
  // Zero is refused too: planHostedShare takes its longest lifetime from the days, and
  // sealHostedShare skips its size check when the byte limit is not positive.
  if (!days || !bytes || *days <= 0 || *bytes <= 0) throw Error(kRelayAnswerInvalidCode, kInvalidAnswer);
  return {*days, *bytes};
}

CreatedRelayShare parseCreatedRelayShare(const RelayAnswer& answer) {
  requireRelaySuccess(answer);
  const Json body = requireObject(answer);
  const auto id = textOf(body, "shareId");
  const auto expiresAt = integerOf(body, "expiresAt");
  if (!id || id->empty() || !expiresAt) throw Error(kRelayAnswerInvalidCode, kInvalidAnswer);
  return {*id, *expiresAt};
}

std::vector<RelayInboxEntry> parseRelayInbox(const RelayAnswer& answer) {
  requireRelaySuccess(answer);
  const Json body = requireObject(answer);
  const auto shares = body.find("shares");
  // An empty array is a valid, empty inbox; a missing `shares` is an error.
  if (shares == body.end() || !shares->is_array()) throw Error(kRelayAnswerInvalidCode, kInvalidAnswer);
  std::vector<RelayInboxEntry> out;
  for (const auto& item : *shares) {
    // One unusable entry is skipped so that it does not hide the others.
    if (!item.is_object()) continue;
    const auto id = textOf(item, "id");
    if (!id || id->empty()) continue;
    out.push_back({*id, textOf(item, "senderKeyDid"), integerOf(item, "expiresAt")});
  }
  return out;
}

// Every member is optional: `{}` gives a status with nothing set. A null, a missing member and one
// of the wrong type look the same to the caller.
RelayShareStatus parseRelayShareStatus(const RelayAnswer& answer) {
  requireRelaySuccess(answer);
  const Json body = requireObject(answer);
  RelayShareStatus s;
  s.revokedAt = integerOf(body, "revokedAt");
  s.expiresAt = integerOf(body, "expiresAt");
  s.recipientAck = textOf(body, "recipientAck");
  s.viewCount = integerOf(body, "viewCount");
  s.maxViews = integerOf(body, "maxViews");
  return s;
}

UploadedRelayBlob parseUploadedRelayBlob(const RelayAnswer& answer) {
  // This fallback replaces the general one when the relay gives no usable error text.
  requireRelaySuccess(answer, "Blob relay upload failed.");
  const Json body = requireObject(answer);
  const auto id = textOf(body, "blobRelayId");
  const auto expiresAt = integerOf(body, "expiresAt");
  if (!id || id->empty() || !expiresAt) throw Error(kRelayAnswerInvalidCode, kInvalidAnswer);
  return {*id, *expiresAt};
}

std::string parseCloudChallengeNonce(const RelayAnswer& answer) {
  constexpr const char* kFailed = "Could not start cloud authentication.";
  // Keeps the message but changes the code from relay_request_failed to relay_auth_failed, so
  // callers can handle every failure of this reader under one code.
  try {
    requireRelaySuccess(answer, kFailed);
  } catch (const Error& e) {
    throw Error(kRelayAuthFailedCode, e.what());
  }
  const auto body = jsonBody(answer);
  const auto nonce = body ? textOf(*body, "nonce") : std::nullopt;
  if (!nonce || nonce->empty()) throw Error(kRelayAuthFailedCode, kFailed);
  // The vault's signing key also signs batches and transcripts: a "nonce" that could be one of them
  // (any text outside the short token alphabet) is never signed.
  if (!isSignableCloudNonce(*nonce)) throw Error(kRelayAuthFailedCode, "Cloud authentication failed.");
  return *nonce;
}

// Quotes, braces, colons, commas, spaces and line breaks are outside the alphabet, so the text of
// a JSON object fails here. Widening the set or the length range widens what the vault's key can
// be made to sign.
bool isSignableCloudNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 256) return false;
  for (char ch : nonce) {
    const bool allowed = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '_' || ch == '~' || ch == '+' || ch == '/' || ch == '=' || ch == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string parseCloudSessionToken(const RelayAnswer& answer) {
  constexpr const char* kFailed = "Cloud authentication failed.";
  // The code is changed as in parseCloudChallengeNonce, so both sign-in steps fail alike.
  try {
    requireRelaySuccess(answer, kFailed);
  } catch (const Error& e) {
    throw Error(kRelayAuthFailedCode, e.what());
  }
  const auto body = jsonBody(answer);
  const auto token = body ? textOf(*body, "sessionToken") : std::nullopt;
  if (!token || token->empty()) throw Error(kRelayAuthFailedCode, kFailed);
  return *token;
}

// Gives nullopt instead of throwing on text it cannot use. It looks for `shareId`; the reference
// recordHostedShare stores names its id `relayShareId`, so a hosted link yields nothing here.
std::optional<std::string> relayShareIdOfTransportRef(std::string_view transportRefJson) {
  const util::JsonParse parsed = util::parseBoundedJson(transportRefJson);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  auto id = textOf(parsed.value, "shareId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::string v2vRelayMessageText(std::string_view ciphertext, std::string_view iv, std::string_view salt,
                                std::string_view messageType, std::string_view titleHint,
                                const Json& envelopePayload) {
  // The envelope payload is nested as JSON, not as a quoted string. Members are written in the
  // JSON library's sorted key order, not in the order listed here.
  return Json{{"ciphertext", ciphertext},
              {"iv", iv},
              {"salt", salt},
              {"messageType", messageType},
              {"titleHint", titleHint},
              {"envelopePayload", envelopePayload}}
      .dump();
}

}  // namespace obx::core::sharing

// The share relay's client: its routes as requests (method, path under the relay's base address,
// headers, body) and its answers read back, plus the cloud sign-in that gives the session token.
// Reading never trusts the answer: every reader refuses what it cannot use with a coded error. The
// requests go out through a `RelayTransport` that the caller supplies (the program's HTTP client on a
// worker, a fake in tests), so nothing here waits on the network by itself.
//
// Routes (JSON unless stated; "session" = the headers X-Vault-Key-Did and X-Session-Token):
//   GET    /v1/shares/limits           session  -> {ttlMaxDays, maxBytes}
//   POST   /v1/shares                  session  {kind link|v2v, expiresAt, ciphertextBase64, maxViews? |
//                                                recipientKeyDid, threadId} -> {shareId, expiresAt}
//   GET    /v1/shares/{id}             none (hosted link) or session (relay messages) -> the stored bytes
//   DELETE /v1/shares/{id}             session
//   GET    /v1/shares/inbox            session  -> {shares: [{id, senderKeyDid, expiresAt}]}
//   POST   /v1/shares/{id}/ack         session  {disposition}
//   GET    /v1/shares/{id}/status      session  -> {revokedAt, expiresAt, recipientAck, viewCount, maxViews}
//   POST   /v1/shares/blobs?contentSha256=<hex>&byteSize=<n>  session, raw bytes -> {blobRelayId, expiresAt}
//   GET    /v1/shares/blobs/{id}       none     -> the blob bytes
//   DELETE /v1/shares/blobs/{id}       session
//   POST   /api/auth/challenge         {keyDid} -> {nonce}
//   POST   /api/auth/verify            {keyDid, signature, keyDidSignPublicKeyJwkJson} -> {sessionToken}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::sharing {

inline constexpr const char* kRelayRequestFailedCode = "relay_request_failed";
inline constexpr const char* kRelayAnswerInvalidCode = "relay_answer_invalid";
inline constexpr const char* kRelayUnavailableCode = "relay_unavailable";
inline constexpr const char* kRelayAuthFailedCode = "relay_auth_failed";
inline constexpr const char* kRelayNotConfiguredText = "Hosted share links require network and a configured API.";
inline constexpr const char* kRelayRequestFailedText = "Share relay request failed.";
inline constexpr const char* kBlobDownloadFailedText = "Blob relay download failed.";
inline constexpr int64_t kV2vRelayLifetimeMs = 7LL * 24 * 60 * 60 * 1000;

struct RelayRequest {
  std::string method;
  std::string path;  // beginning "/", with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool session = false;  // needs the session headers
};

struct RelayAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends one request to the relay; a request that never got an answer throws an `Error` (code
// "relay_unavailable").
using RelayTransport = std::function<RelayAnswer(const RelayRequest&)>;

struct RelaySession {
  std::string keyDid;
  std::string sessionToken;
};
void addSessionHeaders(RelayRequest& request, const RelaySession& session);

// Requests.
RelayRequest relayLimitsRequest();
struct CreateRelayShare {
  std::string kind;  // "link" or "v2v"
  int64_t expiresAt = 0;
  std::string ciphertextBase64;
  std::optional<int64_t> maxViews;         // link
  std::optional<std::string> recipientKeyDid;  // v2v
  std::optional<std::string> threadId;         // v2v
};
RelayRequest relayCreateShareRequest(const CreateRelayShare& share);
RelayRequest relayFetchShareRequest(std::string_view id, bool authenticated);
RelayRequest relayDeleteShareRequest(std::string_view id);
RelayRequest relayInboxRequest();
RelayRequest relayAckRequest(std::string_view id, std::string_view disposition);
RelayRequest relayStatusRequest(std::string_view id);
RelayRequest relayBlobUploadRequest(ByteView bytes, std::string_view sha256Hex);
RelayRequest relayBlobDownloadRequest(std::string_view id);
RelayRequest relayBlobDeleteRequest(std::string_view id);
RelayRequest cloudChallengeRequest(std::string_view keyDid);
RelayRequest cloudVerifyRequest(std::string_view keyDid, std::string_view signatureBase64,
                                std::string_view signPublicKeyJwkJson);

// Answers. A status outside 2xx fails with the answer's JSON `error` text when it has one, else
// `fallback` (code "relay_request_failed"); a 2xx answer that does not hold what the route gives is
// "Invalid share relay response." (code "relay_answer_invalid").
void requireRelaySuccess(const RelayAnswer& answer, std::string_view fallback = kRelayRequestFailedText);

struct RelayLimits {
  int64_t ttlMaxDays = 0;
  int64_t maxBytes = 0;
  bool operator==(const RelayLimits&) const = default;
};
RelayLimits parseRelayLimits(const RelayAnswer& answer);

struct CreatedRelayShare {
  std::string shareId;
  int64_t expiresAt = 0;
  bool operator==(const CreatedRelayShare&) const = default;
};
CreatedRelayShare parseCreatedRelayShare(const RelayAnswer& answer);

struct RelayInboxEntry {
  std::string id;
  std::optional<std::string> senderKeyDid;
  std::optional<int64_t> expiresAt;
  bool operator==(const RelayInboxEntry&) const = default;
};
// Entries without a text `id` are left out (they cannot be fetched or acknowledged).
std::vector<RelayInboxEntry> parseRelayInbox(const RelayAnswer& answer);

struct RelayShareStatus {
  std::optional<int64_t> revokedAt;
  std::optional<int64_t> expiresAt;
  std::optional<std::string> recipientAck;
  std::optional<int64_t> viewCount;
  std::optional<int64_t> maxViews;
  bool operator==(const RelayShareStatus&) const = default;
};
RelayShareStatus parseRelayShareStatus(const RelayAnswer& answer);

struct UploadedRelayBlob {
  std::string blobRelayId;
  int64_t expiresAt = 0;
  bool operator==(const UploadedRelayBlob&) const = default;
};
UploadedRelayBlob parseUploadedRelayBlob(const RelayAnswer& answer);

// "Could not start cloud authentication." without a nonce; "Cloud authentication failed." for a nonce
// that is not signable.
std::string parseCloudChallengeNonce(const RelayAnswer& answer);
// A challenge the vault's key may sign: 16 to 256 characters of A-Z a-z 0-9 . _ ~ + / = - (no batch,
// manifest or transcript has that form).
bool isSignableCloudNonce(std::string_view nonce);
std::string parseCloudSessionToken(const RelayAnswer& answer);    // "Cloud authentication failed."

// The share id of a transport reference ({"shareId"} of a relay message), if any.
std::optional<std::string> relayShareIdOfTransportRef(std::string_view transportRefJson);

// The body of a vault-to-vault relay message: the UTF-8 JSON of {ciphertext, iv, salt, messageType,
// titleHint, envelopePayload}.
std::string v2vRelayMessageText(std::string_view ciphertext, std::string_view iv, std::string_view salt,
                                std::string_view messageType, std::string_view titleHint,
                                const nlohmann::json& envelopePayload);

}  // namespace obx::core::sharing

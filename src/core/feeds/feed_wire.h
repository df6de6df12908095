// Feeds on the wire, without storage: the entry payload under a feed's content key, the content key
// and relay channel records kept in the vault metadata, the content key wrapped for one subscriber,
// the signed feed box and its vault-to-vault wrapper, and the feed relay's four routes with their
// answers read back. Pure: the fuzz preset builds it, and every reader of outside input refuses what
// it cannot use with a coded `core::Error`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/v2v_crypto.h"
#include "core/crypto/keys.h"
#include "core/crypto/secret_bytes.h"
#include "core/sharing/relay_client.h"
#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::feeds {

using Json = nlohmann::json;

// ---- message types ------------------------------------------------------------------------------

inline constexpr const char* kFeedSubscribeRequest = "feed_subscribe_request_v1";
inline constexpr const char* kFeedSubscribeAck = "feed_subscribe_ack_v1";
inline constexpr const char* kFeedEntry = "feed_entry_v1";
inline constexpr const char* kFeedEntryRevoke = "feed_entry_revoke_v1";
inline constexpr const char* kFeedKeyRotation = "feed_key_rotation_v1";
inline constexpr const char* kFeedArchive = "feed_archive_v1";
inline constexpr const char* kFeedSubscriptionRevoke = "feed_subscription_revoke_v1";

// The message type a relay posting of this box payload kind stands for (14, 15, 17), else nothing.
std::optional<std::string> relayMessageTypeOfKind(std::uint8_t payloadKind);

// ---- codes and texts ----------------------------------------------------------------------------

inline constexpr const char* kFeedDecryptFailedCode = "feed_entry_decrypt_failed";
inline constexpr const char* kFeedWireInvalidCode = "feed_wire_invalid";
inline constexpr const char* kFeedWireVerifyFailedCode = "feed_wire_verify_failed";
inline constexpr const char* kFeedKindMismatchCode = "feed_kind_mismatch";
inline constexpr const char* kFeedRelayRequestFailedCode = "feed_relay_request_failed";

inline constexpr const char* kFeedEntryDecryptFailed = "Could not decrypt feed entry. Wrong key or corrupted data.";
inline constexpr const char* kInvalidWrappedKey = "Invalid wrapped feed content key payload.";
inline constexpr const char* kFeedPayloadMissingV2v = "Feed payload is missing encrypted data.";
inline constexpr const char* kFeedMessageDecryptFailed = "Could not decrypt feed message. Wrong keys or corrupted data.";
inline constexpr const char* kInvalidDecryptedFeedWire = "Invalid decrypted feed wire format.";
inline constexpr const char* kInvalidSignedFeed = "Invalid signed feed structure.";
inline constexpr const char* kFeedWireSignatureFailed = "Feed wire signature verification failed.";
inline constexpr const char* kFeedRelaySignatureFailed = "Feed relay signature verification failed.";
inline constexpr const char* kFeedPayloadKindMismatch = "Feed payload kind mismatch.";
inline constexpr const char* kFeedRelayKindMismatch = "Feed relay artifact kind does not match index metadata.";
inline constexpr const char* kFeedRelayRequestFailed = "Feed relay request failed.";
inline constexpr const char* kInvalidFeedRelayAnswer = "Invalid feed relay response.";

// ---- entry payloads -----------------------------------------------------------------------------

inline constexpr std::size_t kFeedContentKeyBytes = 32;

// Standard Base64 of a fresh 12-byte IV, the AES-256-GCM ciphertext and its 16-byte tag.
std::string encryptFeedEntryPayload(ByteView contentKey, ByteView plaintext);
// kFeedEntryDecryptFailed (code kFeedDecryptFailedCode) for text that is not Base64, a payload under
// 13 bytes, a wrong key or damaged data.
Bytes decryptFeedEntryPayload(ByteView contentKey, std::string_view payload);

// ---- metadata records -----------------------------------------------------------------------------

// The stored value of a content key record: the key encrypted under the vault key as {ciphertext, iv},
// serialised to JSON text, and that text stored as a JSON string (no `v` member).
struct SealedFeedKey {
  std::string ciphertext;
  std::string iv;
};
Json feedKeyRecordValue(const SealedFeedKey& sealed);
// The record as read back (the row's JSON parsed once); nothing when it is not that shape.
std::optional<SealedFeedKey> parseFeedKeyRecord(const Json& stored);
// The relay channel record: the channel id as JSON text, stored as a JSON string.
Json feedRelayChannelRecordValue(std::string_view channelId);
std::optional<std::string> parseFeedRelayChannelRecord(const Json& stored);

// ---- wrapped content keys -----------------------------------------------------------------------

// Base64 of the UTF-8 JSON {ciphertext, iv, salt}: the key's Base64 text encrypted vault to vault.
std::string wrapFeedContentKey(const crypto::PrivateKey& senderPeerAgreePrivateKey, const Json& recipientPeerDoc,
                               ByteView contentKey);
// kInvalidWrappedKey (code kFeedWireInvalidCode) for anything but that shape.
contacts::V2vCiphertext parseWrappedFeedContentKey(std::string_view wrapped);
// The 32 key bytes. Decryption failures pass through (code "decrypt_failed"); a plaintext that is
// not the Base64 text of 32 bytes is kInvalidWrappedKey.
crypto::SecretBytes unwrapFeedContentKey(const crypto::PrivateKey& recipientPeerAgreePrivateKey,
                                         const Json& senderPeerDoc, std::string_view wrapped);

// ---- boxes and the vault-to-vault wrapper --------------------------------------------------------

// A plain (key kind 0) box of `payloadKind` holding the artifact, signed by the vault's key.
Bytes sealFeedBox(std::uint8_t payloadKind, ByteView artifact, const crypto::PrivateKey& signingKey,
                  std::string_view senderKeyDid);

struct OpenedFeedBox {
  std::uint8_t payloadKind = 0;
  Bytes artifact;
  std::string senderKeyDid;
};
// The box must name a sender and carry a signature that verifies under the signing key of
// `senderKeyDocument`; else `signatureFailedText` (code kFeedWireVerifyFailedCode). Format faults of
// the box pass through.
OpenedFeedBox openVerifiedFeedBox(ByteView box, const Json& senderKeyDocument, const char* signatureFailedText);

// {"cbfBoxBase64": ...} as JSON text.
std::string feedWrapperText(ByteView box);
// The box of a decrypted wrapper: kInvalidDecryptedFeedWire for text that is not JSON,
// kInvalidSignedFeed without a Base64 text `cbfBoxBase64` (code kFeedWireInvalidCode).
Bytes parseFeedWrapper(std::string_view decrypted);

// The three vault-to-vault texts of an envelope payload; kFeedPayloadMissingV2v without them.
contacts::V2vCiphertext feedV2vFromEnvelopePayload(const Json& payload);

// ---- signed texts ------------------------------------------------------------------------------

std::string signFeedText(const crypto::PrivateKey& signingKey, std::string_view text);

// ---- the feed relay ------------------------------------------------------------------------------

// Channel and posting ids from an answer go into paths: 1 to 128 of A-Z a-z 0-9 . _ ~ -, no "." or "..".
bool isFeedRelayIdSafe(std::string_view id);

sharing::RelayRequest feedRelayCreateChannelRequest(std::string_view feedId);
struct FeedRelayPosting {
  std::string entryId;
  std::string artifactKind;
  std::int64_t publishedAt = 0;
  std::string ciphertextBase64;
};
sharing::RelayRequest feedRelayPostEntryRequest(std::string_view channelId, const FeedRelayPosting& posting);
struct FeedRelayListQuery {
  std::optional<std::int64_t> sincePublishedAt;
  std::optional<std::int64_t> limit;
  std::optional<std::string> cursor;
};
sharing::RelayRequest feedRelayListRequest(std::string_view channelId, const FeedRelayListQuery& query);
sharing::RelayRequest feedRelayFetchRequest(std::string_view entryRelayId);

// A status outside 2xx fails with the answer's `error` text, else kFeedRelayRequestFailed (code
// kFeedRelayRequestFailedCode); a 2xx answer without what the route gives is kInvalidFeedRelayAnswer
// (code "relay_answer_invalid").
void requireFeedRelaySuccess(const sharing::RelayAnswer& answer);
// The channel id must be a UUID (acknowledgements carry it as one).
std::string parseFeedRelayChannelCreated(const sharing::RelayAnswer& answer);

struct FeedRelayItem {
  std::string entryRelayId;
  std::string entryId;
  std::string artifactKind;
  std::int64_t publishedAt = 0;
  bool operator==(const FeedRelayItem&) const = default;
};
struct FeedRelayPage {
  std::vector<FeedRelayItem> items;
  std::optional<std::string> nextCursor;
  bool operator==(const FeedRelayPage&) const = default;
};
// Every item must carry the four members (texts, a non-negative whole `publishedAt`) and an id safe
// for a path; one that does not makes the whole page invalid.
FeedRelayPage parseFeedRelayPage(const sharing::RelayAnswer& answer);
Bytes parseFeedRelayFetched(const sharing::RelayAnswer& answer);

// The high-water mark of one channel in one poll. It rises to each item applied or already held,
// but never to or past an item that failed in this run, so the next poll lists that item again.
class FeedRelayMark {
 public:
  explicit FeedRelayMark(std::int64_t stored) : stored_(stored), mark_(stored) {}
  void passed(std::int64_t publishedAt);
  void failed(std::int64_t publishedAt);
  // The mark to store, or nothing when it does not rise above the stored one.
  std::optional<std::int64_t> toStore() const;

 private:
  std::int64_t stored_;
  std::int64_t mark_;
  std::optional<std::int64_t> earliestFailure_;
};

}  // namespace obx::core::feeds

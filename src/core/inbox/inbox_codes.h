// The inbox's vocabularies and the readers of what a row keeps as text: message types with their
// labels and ingest dispositions, statuses, transport kinds, error codes, the preview shown before a
// message is decrypted, the bulk-transfer progress, the classification of failures into error codes
// and the titles the list shows. Pure: no storage, no platform (the fuzz preset builds it).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace obx::core::inbox {

using Json = nlohmann::json;

// The text without leading and trailing ASCII white space.
std::string trimInboxText(std::string_view text);

// Statuses. A new row is "pending"; the four last are finished.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusOpened = "opened";
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusDeclined = "declined";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kInboxTerminalStatuses[] = {kStatusAccepted, kStatusDeclined, kStatusExpired,
                                                              kStatusFailed};
bool isInboxTerminalStatus(std::string_view status);
bool isInboxStatus(std::string_view status);

// Transport kinds (the first half of the dedupe key).
inline constexpr std::string_view kTransportQrPayload = "qr_payload";
inline constexpr std::string_view kTransportInBand = "in_band";
inline constexpr std::string_view kTransportShareFile = "share_file";
inline constexpr std::string_view kTransportHostedLink = "hosted_link";
inline constexpr std::string_view kTransportInlineBlob = "inline_blob";
inline constexpr std::string_view kTransportRelayV2v = "relay_v2v";
inline constexpr std::string_view kTransportRelayFeed = "relay_feed";
inline constexpr std::string_view kTransportRelayLegacy = "relay_legacy";
inline constexpr std::string_view kTransportPxp = "pxp";
inline constexpr std::string_view kTransportPxpBulk = "pxp_bulk";
inline constexpr std::string_view kTransportLocalVaultSend = "local_vault_send";
inline constexpr std::string_view kTransportPreUnlockWire = "pre_unlock_wire_v1";
inline constexpr std::string_view kTransportLocalMock = "local_mock";
// Rows that replica sync never carries.
bool isDeviceLocalInboxTransport(std::string_view kind);

// Message types.
inline constexpr std::string_view kTypeAssetShare = "asset_share_pending";
inline constexpr std::string_view kTypeSignRequest = "presentation_sign_request";
inline constexpr std::string_view kTypeLegacyRelease = "legacy_release_available";
inline constexpr std::string_view kTypeIssuance = "issuance_issue_v1";
inline constexpr std::string_view kTypeProgramSliceSync = "program_slice_sync_v1";
inline constexpr std::string_view kTypeProgramRedeem = "program_redeem_v1";
inline constexpr std::string_view kTypeProgramRedeemAck = "program_redeem_ack_v1";
inline constexpr std::string_view kTypeFeedSubscribeRequest = "feed_subscribe_request_v1";
inline constexpr std::string_view kTypeFeedSubscribeAck = "feed_subscribe_ack_v1";
inline constexpr std::string_view kTypeFeedEntry = "feed_entry_v1";
inline constexpr std::string_view kTypeFeedEntryRevoke = "feed_entry_revoke_v1";
inline constexpr std::string_view kTypeFeedKeyRotation = "feed_key_rotation_v1";
inline constexpr std::string_view kTypeFeedArchive = "feed_archive_v1";
inline constexpr std::string_view kTypeFeedSubscriptionRevoke = "feed_subscription_revoke_v1";
inline constexpr std::string_view kTypeContactProfilePush = "contact_profile_push_v1";
inline constexpr std::string_view kTypeContactProfileRevoke = "contact_profile_revoke_v1";

inline constexpr std::string_view kDispositionNormal = "normal";
inline constexpr std::string_view kDispositionAutoApply = "auto_apply";

// The type's ingest disposition: "auto_apply" for the types a handler applies at once, else "normal"
// (an unknown type too).
std::string_view inboxIngestDispositionFor(std::string_view messageType);
// The catalogue key of the type's label ("inbox.type.assetShare"), or nothing for a type not listed
// (shown as itself).
std::optional<std::string_view> inboxMessageTypeLabelKey(std::string_view messageType);
// The English label of a listed type; the type itself otherwise.
std::string inboxMessageTypeLabel(std::string_view messageType);
// The five feed types that reach the inbox only without an active subscription.
bool isFeedDeliveryType(std::string_view messageType);
// The summary that the relay source puts into the preview of a message of this type.
std::string_view relaySummaryForType(std::string_view messageType);

// Error codes of a row (`error_code`) and of a failed handler.
inline constexpr std::string_view kErrDecryptFailed = "decrypt_failed";
inline constexpr std::string_view kErrVerifyFailed = "verify_failed";
inline constexpr std::string_view kErrUnsupportedType = "unsupported_type";
inline constexpr std::string_view kErrBlockedSender = "blocked_sender";
inline constexpr std::string_view kErrExpired = "expired";
inline constexpr std::string_view kErrImportFailed = "import_failed";
inline constexpr std::string_view kErrRelayFetchFailed = "relay_fetch_failed";
inline constexpr std::string_view kErrBulkIncomplete = "bulk_incomplete";
inline constexpr std::string_view kErrBulkHashMismatch = "bulk_hash_mismatch";
inline constexpr std::string_view kErrWebrtcFailed = "webrtc_failed";
inline constexpr std::string_view kErrFeedSubscriptionInactive = "feed_subscription_inactive";
// A listed code; anything else (a code a later build stored, a damaged cell) reads as none.
std::optional<std::string> normalizeInboxErrorCode(std::optional<std::string_view> code);
// The English text of a code ("Problem: {code}" shows it); the inactive subscription shares the
// text of "import_failed".
std::string_view inboxErrorCodeText(std::string_view code);

// What the list and the detail show before decryption; what the text filter matches.
struct InboxMessagePreview {
  std::optional<std::string> category;
  std::optional<std::string> titleHint;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> fieldLabels;  // text items only; absent when none
  std::optional<std::string> feedId;
  std::optional<std::string> publisherKeyDid;

  bool operator==(const InboxMessagePreview&) const = default;
  bool empty() const;
  Json toJson() const;
};
// Absent unless `value` is an object that yields at least one member.
std::optional<InboxMessagePreview> parseInboxPreview(const Json& value);
// Absent for text that is not JSON (or nests too deep) and for any value that yields nothing.
std::optional<InboxMessagePreview> parseInboxPreviewText(std::string_view text);

inline constexpr std::string_view kBulkAwaitingChunks = "awaiting_chunks";
inline constexpr std::string_view kBulkComplete = "complete";
inline constexpr std::string_view kBulkFailed = "failed";
bool isInboxBulkState(std::string_view state);

struct InboxBulkProgress {
  double receivedChunks = 0;
  double totalChunks = 0;
  double attachmentCount = 0;
  bool operator==(const InboxBulkProgress&) const = default;
  Json toJson() const;
};
// Absent unless all three members are numbers.
std::optional<InboxBulkProgress> parseInboxBulkProgress(const Json& value);
std::optional<InboxBulkProgress> parseInboxBulkProgressText(std::string_view text);

// A handler's refusal, carrying the inbox error code the row will show.
class InboxHandlerError : public Error {
 public:
  InboxHandlerError(std::string_view inboxCode, const std::string& message)
      : Error(std::string(inboxCode), message) {}
};

// The pipeline's refusals (misaddressed, expired, nothing to import, no such transport).
inline constexpr const char* kIngestRefusedCode = "inbox_ingest_refused";
inline constexpr const char* kIngestExpiredCode = "inbox_message_expired";
inline constexpr const char* kIngestWrongRecipientCode = "inbox_wrong_recipient";
class InboxIngestError : public Error {
 public:
  InboxIngestError(std::string code, const std::string& message) : Error(std::move(code), message) {}
};

// The phase in which a failure happened: reading the envelope, handling an accept, signing.
enum class InboxErrorPhase { decrypt, accept, sign };
std::optional<InboxErrorPhase> parseInboxErrorPhase(std::string_view text);
// The inbox error code of a failure, told apart by the failure's code (never by its text): an inbox
// code as itself, the codes of the readers and the relay by a fixed table, anything else
// "decrypt_failed" while decrypting and "import_failed" otherwise. A failure that is not an `Error`
// is classified by the phase alone.
std::string classifyInboxError(const std::exception_ptr& failure, InboxErrorPhase phase);
std::string classifyInboxErrorCode(std::string_view code, InboxErrorPhase phase);

// The title of a message in the list (every text trimmed; see the rules per type in the .cpp).
// `categoryLabel` names a category; without it the raw category is used where the rules allow.
struct InboxPreviewTitleInput {
  std::string_view messageType;
  const InboxMessagePreview* preview = nullptr;
  std::string (*categoryLabel)(std::string_view category) = nullptr;
  std::optional<std::string> typeLabel;  // default: `inboxMessageTypeLabel`
};
std::string inboxPreviewTitle(const InboxPreviewTitleInput& input);
// One of the placeholder summaries transports put into previews, after trimming.
bool isGenericInboxSummary(std::string_view summary);

}  // namespace obx::core::inbox

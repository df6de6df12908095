/*
 * Answers fixed questions about inbox messages from constant tables and turns stored or received
 * JSON into typed previews and progress counts. One row per message type supplies its label, label
 * key, ingest disposition and relay summary, so those answers cannot drift apart. Failure codes
 * pass through two tables, the inbox's own codes and then the codes raised elsewhere, and the
 * phase decides whatever neither table lists. Readers report unusable input as an absent value,
 * and lookups of unlisted names fall back to a neutral answer. The title builder combines the
 * preview readers' result with the type labels, trimming each text first. Apart from the constant
 * tables and one empty preview, nothing is shared between calls.
 */
#include "core/inbox/inbox_codes.h"

#include <algorithm>
#include <array>

#include "core/util/bounded_json.h"

namespace obx::core::inbox {

namespace {

struct TypeRow {
  std::string_view type;
  std::string_view labelKey;
  std::string_view label;
  std::string_view disposition;
  std::string_view relaySummary;
};

constexpr std::string_view kAutoApply = kDispositionAutoApply;
constexpr std::string_view kNormal = kDispositionNormal;
// Serves both as the summary of several rows and as the fallback for unlisted types in
// `relaySummaryForType`.
constexpr std::string_view kAssetRelaySummary = "Encrypted asset share (cloud relay)";

// The size must match the number of rows: a missing row would leave an entry with an empty `type`,
// which `findType` would match for an empty message type. Several types may share a label and key,
// as the issuance and program rows do, so a label does not identify a type.
constexpr std::array<TypeRow, 16> kTypes{{
    {kTypeAssetShare, "inbox.type.assetShare", "Asset share", kNormal, kAssetRelaySummary},
    {kTypeSignRequest, "inbox.type.signRequest", "Sign request", kNormal, kAssetRelaySummary},
    {kTypeLegacyRelease, "inbox.type.legacyRelease", "Legacy release", kNormal, kAssetRelaySummary},
    {kTypeIssuance, "inbox.type.issuanceIssue", "Program issuance", kNormal, kAssetRelaySummary},
    {kTypeProgramSliceSync, "inbox.type.issuanceIssue", "Program issuance", kAutoApply,
     "Encrypted program slice sync (cloud relay)"},
    {kTypeProgramRedeem, "inbox.type.issuanceIssue", "Program issuance", kAutoApply,
     "Encrypted program redeem (cloud relay)"},
    {kTypeProgramRedeemAck, "inbox.type.issuanceIssue", "Program issuance", kAutoApply,
     "Encrypted program redeem ack (cloud relay)"},
    {kTypeFeedSubscribeRequest, "inbox.type.feedSubscribeRequest", "Feed subscription request", kNormal,
     "Encrypted feed subscribe request (cloud relay)"},
    {kTypeFeedSubscribeAck, "inbox.type.feedSubscribeAck", "Feed subscription key", kNormal,
     "Encrypted feed subscribe ack (cloud relay)"},
    {kTypeFeedEntry, "inbox.type.feedEntry", "Feed entry", kAutoApply, "Encrypted feed entry (cloud relay)"},
    {kTypeFeedEntryRevoke, "inbox.type.feedEntryRevoke", "Feed entry revoked", kAutoApply,
     "Encrypted feed entry revoke (cloud relay)"},
    {kTypeFeedKeyRotation, "inbox.type.feedKeyRotation", "Feed key rotation", kAutoApply,
     "Encrypted feed key rotation (cloud relay)"},
    {kTypeFeedArchive, "inbox.type.feedArchive", "Feed archived", kAutoApply, "Encrypted feed archive (cloud relay)"},
    {kTypeFeedSubscriptionRevoke, "inbox.type.feedSubscriptionRevoke", "Feed subscription revoked", kAutoApply,
     "Encrypted feed subscription revoke (cloud relay)"},
    {kTypeContactProfilePush, "inbox.type.contactProfilePush", "Profile shared", kNormal,
     "Profile shared (cloud relay)"},
    {kTypeContactProfileRevoke, "inbox.type.contactProfileRevoke", "Profile access revoked", kAutoApply,
     "Profile access revoked (cloud relay)"},
}};

// Exact, case-sensitive match. The pointer refers to the constant table, so it stays valid for the
// whole run; null means the type is not listed, and each caller picks its own fallback.
const TypeRow* findType(std::string_view type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

struct CodeRow {
  std::string_view code;
  std::string_view text;
};
// Must keep a row for `kErrImportFailed`, because `inboxErrorCodeText` falls back to it.
constexpr std::array<CodeRow, 11> kErrorCodes{{
    {kErrDecryptFailed, "Could not decrypt this message."},
    {kErrVerifyFailed, "Sender signature verification failed."},
    {kErrUnsupportedType, "This message type is not supported."},
    {kErrBlockedSender, "Sender is blocked."},
    {kErrExpired, "This message has expired."},
    {kErrImportFailed, "Could not import or sign this message."},
    {kErrRelayFetchFailed, "Could not fetch from cloud relay."},
    {kErrBulkIncomplete, "Attachment transfer did not finish."},
    {kErrBulkHashMismatch, "Received attachments failed verification."},
    {kErrWebrtcFailed, "Nearby attachment transfer failed."},
    {kErrFeedSubscriptionInactive, "Could not import or sign this message."},
}};

// Codes raised elsewhere in the engine that name an inbox error code. Failures are told apart by
// code here, never by their text, so a reworded message cannot move a row to another code.
struct CodeMapping {
  std::string_view from;
  std::string_view to;
};
// Each `to` must be a code listed in `kErrorCodes`; otherwise `inboxErrorCodeText` would show the
// import text for it and `normalizeInboxErrorCode` would drop it.
constexpr std::array<CodeMapping, 14> kCodeMappings{{
    {"inbox_message_expired", kErrExpired},
    {"share_expired", kErrExpired},
    {"signature_invalid", kErrVerifyFailed},
    {"batch_signature_verify_failed", kErrVerifyFailed},
    {"unsupported_message_type", kErrUnsupportedType},
    {"invalid_presentation", kErrUnsupportedType},
    {"field_not_presentable", kErrUnsupportedType},
    {"decryption_failed", kErrDecryptFailed},
    {"inbox_envelope_unreadable", kErrDecryptFailed},
    {"share_key_unreadable", kErrDecryptFailed},
    {"relay_request_failed", kErrRelayFetchFailed},
    {"relay_unavailable", kErrRelayFetchFailed},
    {"relay_offline", kErrRelayFetchFailed},
    {"relay_share_invalid", kErrRelayFetchFailed},
}};

// Compared whole and byte for byte, so a summary reworded where it is produced must be reworded
// here too. The third entry repeats `kAssetRelaySummary` and has to stay equal to it.
constexpr std::array<std::string_view, 8> kGenericSummaries{{
    "Encrypted quick share",
    "Encrypted asset share",
    "Encrypted asset share (cloud relay)",
    "Encrypted share link \xE2\x80\x94 accept to store in your vault",
    "Inline share \xE2\x80\x94 accept to store in your vault",
    "Encrypted .obxshare file \xE2\x80\x94 enter passphrase on accept",
    "Encrypted .obxshare file \xE2\x80\x94 enter decryption key on accept",
    "Shared .obxshare file \xE2\x80\x94 preview on open",
}};

// A missing member, null or any other non-text value reads as absent. An empty string still counts
// as present.
std::optional<std::string> textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts integers and fractions alike; integers beyond 2^53 may lose precision in the conversion
// to double.
std::optional<double> numberMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Folds absent and blank into one empty string, so the title rules need only test `empty()`.
std::string nonBlank(const std::optional<std::string>& text) { return text ? trimInboxText(*text) : std::string(); }

}  // namespace

// Uses a fixed character set, independent of the locale, and leaves inner spaces alone. For "  a
// b\n" the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string trimInboxText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank or empty input has to leave here, since the length below would otherwise be computed
  // from `npos`.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

bool isInboxTerminalStatus(std::string_view status) {
  return std::find(std::begin(kInboxTerminalStatuses), std::end(kInboxTerminalStatuses), status) !=
         std::end(kInboxTerminalStatuses);
}

bool isInboxStatus(std::string_view status) {
  return status == kStatusPending || status == kStatusOpened || isInboxTerminalStatus(status);
}

bool isDeviceLocalInboxTransport(std::string_view kind) {
  return kind == kTransportLocalVaultSend || kind == kTransportRelayFeed || kind == kTransportPreUnlockWire;
}

// An unlisted type gets "normal", so a type this build does not know is never marked for automatic
// application.
std::string_view inboxIngestDispositionFor(std::string_view messageType) {
  const TypeRow* row = findType(messageType);
  return row ? row->disposition : kDispositionNormal;
}

std::optional<std::string_view> inboxMessageTypeLabelKey(std::string_view messageType) {
  const TypeRow* row = findType(messageType);
  if (!row) return std::nullopt;
  return row->labelKey;
}

// Returns a copy because the fallback is the caller's own view, which may not outlive the call.
std::string inboxMessageTypeLabel(std::string_view messageType) {
  const TypeRow* row = findType(messageType);
  return std::string(row ? row->label : messageType);
}

// The subscribe request and its acknowledgement are left out on purpose of the set: both carry the
// "normal" disposition, while the five listed here are all "auto_apply".
bool isFeedDeliveryType(std::string_view messageType) {
  return messageType == kTypeFeedEntry || messageType == kTypeFeedEntryRevoke ||
         messageType == kTypeFeedKeyRotation || messageType == kTypeFeedArchive ||
         messageType == kTypeFeedSubscriptionRevoke;
}

std::string_view relaySummaryForType(std::string_view messageType) {
  const TypeRow* row = findType(messageType);
  return row ? row->relaySummary : kAssetRelaySummary;
}

// Only the inbox's own codes pass. A code from `kCodeMappings` such as "share_expired" yields
// nothing here, which lets `classifyInboxErrorCode` go on to translate it.
std::optional<std::string> normalizeInboxErrorCode(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  for (const auto& row : kErrorCodes) {
    if (row.code == *code) return std::string(row.code);
  }
  return std::nullopt;
}

std::string_view inboxErrorCodeText(std::string_view code) {
  for (const auto& row : kErrorCodes) {
    if (row.code == code) return row.text;
  }
  // Recurses once at most, because the import code has a row in the table; without that row this
  // call would never end.
  return inboxErrorCodeText(kErrImportFailed);
}

// Tests presence, not content: a preview whose only member is an empty `titleHint` is not empty.
bool InboxMessagePreview::empty() const {
  return !category && !titleHint && !summary && !fieldLabels && !feedId && !publisherKeyDid;
}

// Absent members are left out rather than written as null, so `parseInboxPreview` reads them back
// as absent.
Json InboxMessagePreview::toJson() const {
  Json out = Json::object();
  if (category) out["category"] = *category;
  if (titleHint) out["titleHint"] = *titleHint;
  if (summary) out["summary"] = *summary;
  if (fieldLabels) out["fieldLabels"] = *fieldLabels;
  if (feedId) out["feedId"] = *feedId;
  if (publisherKeyDid) out["publisherKeyDid"] = *publisherKeyDid;
  return out;
}

// Each member is judged alone, so one bad value does not discard the rest. From {"category": 5,
// "titleHint": "Trip", "fieldLabels": ["A", 3]} come the title hint "Trip" and the single label
// "A".
std::optional<InboxMessagePreview> parseInboxPreview(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  InboxMessagePreview preview;
  preview.category = textMember(value, "category");
  preview.titleHint = textMember(value, "titleHint");
  preview.summary = textMember(value, "summary");
  preview.feedId = textMember(value, "feedId");
  preview.publisherKeyDid = textMember(value, "publisherKeyDid");
  const auto labels = value.find("fieldLabels");
  if (labels != value.end() && labels->is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : *labels) {
      if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    // A list without any text item leaves the member absent; storing an empty list would make
    // `empty()` report false.
    if (!texts.empty()) preview.fieldLabels = std::move(texts);
  }
  if (preview.empty()) return std::nullopt;
  return preview;
}

std::optional<InboxMessagePreview> parseInboxPreviewText(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) return std::nullopt;
  return parseInboxPreview(parsed.value);
}

bool isInboxBulkState(std::string_view state) {
  return state == kBulkAwaitingChunks || state == kBulkComplete || state == kBulkFailed;
}

// Pairs that each start with a string make nlohmann build an object here, not an array of arrays.
Json InboxBulkProgress::toJson() const {
  return Json{{"receivedChunks", receivedChunks}, {"totalChunks", totalChunks}, {"attachmentCount", attachmentCount}};
}

// All or nothing, unlike the preview: a progress with one count missing could not be told from a
// real zero.
std::optional<InboxBulkProgress> parseInboxBulkProgress(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto received = numberMember(value, "receivedChunks");
  const auto total = numberMember(value, "totalChunks");
  const auto count = numberMember(value, "attachmentCount");
  if (!received || !total || !count) return std::nullopt;
  return InboxBulkProgress{*received, *total, *count};
}

std::optional<InboxBulkProgress> parseInboxBulkProgressText(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) return std::nullopt;
  return parseInboxBulkProgress(parsed.value);
}

std::optional<InboxErrorPhase> parseInboxErrorPhase(std::string_view text) {
  if (text == "decrypt") return InboxErrorPhase::decrypt;
  if (text == "accept") return InboxErrorPhase::accept;
  if (text == "sign") return InboxErrorPhase::sign;
  return std::nullopt;
}

// The order matters: an inbox code keeps its meaning, then the mapping applies, and only then the
// phase. "share_expired" becomes "expired" in every phase, while the unlisted
// "inbox_ingest_refused" becomes "import_failed" when signing and "decrypt_failed" when
// decrypting.
std::string classifyInboxErrorCode(std::string_view code, InboxErrorPhase phase) {
  if (auto own = normalizeInboxErrorCode(code)) return *own;
  for (const auto& row : kCodeMappings) {
    if (row.from == code) return std::string(row.to);
  }
  return std::string(phase == InboxErrorPhase::decrypt ? kErrDecryptFailed : kErrImportFailed);
}

// An exception pointer can only be inspected by rethrowing it. Catching `Error` by reference also
// covers `InboxHandlerError` and `InboxIngestError`, whose codes are then classified. A null
// pointer or a foreign exception falls through to the phase's default.
std::string classifyInboxError(const std::exception_ptr& failure, InboxErrorPhase phase) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error& e) {
    return classifyInboxErrorCode(e.code(), phase);
  } catch (...) {
  }
  return std::string(phase == InboxErrorPhase::decrypt ? kErrDecryptFailed : kErrImportFailed);
}

bool isGenericInboxSummary(std::string_view summary) {
  const std::string text = trimInboxText(summary);
  return std::find(kGenericSummaries.begin(), kGenericSummaries.end(), text) != kGenericSummaries.end();
}

// Picks the first non-blank text in an order that depends on the message type.
std::string inboxPreviewTitle(const InboxPreviewTitleInput& input) {
  // Stands in for a missing preview, so the lines below can read members without a null check.
  static const InboxMessagePreview kNone;
  const InboxMessagePreview& p = input.preview ? *input.preview : kNone;
  // A label given by the caller replaces the built-in one even when it is blank; the type's own
  // label is used only when none was given.
  const std::string typeLabel = trimInboxText(input.typeLabel ? *input.typeLabel : inboxMessageTypeLabel(input.messageType));
  const std::string title = nonBlank(p.titleHint);
  const std::string category = nonBlank(p.category);
  const std::string summary = nonBlank(p.summary);
  // The labeller is never called for a blank category, and its answer is final: a blank one does
  // not bring back the raw category. Without a labeller, the flag decides whether the raw category
  // may be shown.
  auto labelled = [&](bool rawWithoutLabeller) -> std::string {
    if (category.empty()) return {};
    if (input.categoryLabel) return trimInboxText(input.categoryLabel(category));
    return rawWithoutLabeller ? category : std::string();
  };
  auto first = [](std::initializer_list<std::string> texts) {
    for (const auto& t : texts) {
      if (!t.empty()) return t;
    }
    return std::string();
  };

  if (input.messageType == kTypeAssetShare) {
    const std::string label = labelled(true);
    // With the title "Passport" and a category labelled "Identity" the result is "Identity ·
    // Passport"; if either is blank, the other stands alone.
    if (!title.empty() && !label.empty()) return label + " \xC2\xB7 " + title;
    return first({title, label, summary, typeLabel});
  }
  // Title hint and category are ignored here. The last literal shows only if the caller passed a
  // blank type label, as the built-in one is not blank.
  if (input.messageType == kTypeLegacyRelease) return first({summary, typeLabel, "Digital legacy release"});
  if (input.messageType == kTypeFeedSubscribeRequest || input.messageType == kTypeFeedSubscribeAck) {
    return first({title, summary, typeLabel});
  }
  // Here the summary outranks the title, the reverse of the subscribe types above. A category
  // counts only through a labeller, so a feed entry with nothing but a raw category is titled
  // "Feed entry".
  return first({summary, title, labelled(false), typeLabel});
}

}  // namespace obx::core::inbox

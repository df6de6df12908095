// The `vault_inbox_messages` table of an open vault: one row per message that another vault (or this
// device) delivered, its list rows and queries (text and tag filters always bound as parameters, the
// text's LIKE wildcards matching only themselves), status changes, the kept share fragment, expiry and
// history pruning. Every function runs one statement (or one small group) on the session it is given,
// inside or outside the caller's transaction; none checks permissions or the writer role (its callers
// do). Times are milliseconds since the epoch and come from the caller, so tests run on a fixed clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/inbox/inbox_codes.h"

namespace obx::core::inbox {

inline constexpr int64_t kMaxInboxHistoryRows = 200;
inline constexpr int64_t kPruneTerminalOlderThanMs = 365LL * 24 * 60 * 60 * 1000;

struct VaultInboxMessage {
  std::string id;
  std::string messageType;
  std::string status = std::string(kStatusPending);
  std::optional<std::string> senderDid;
  std::string recipientDid;
  int64_t receivedAt = 0;
  std::optional<int64_t> expiresAt;
  std::optional<int64_t> openedAt;
  std::optional<int64_t> dispositionAt;
  std::string transportKind;
  std::optional<std::string> transportRefJson;
  std::optional<std::string> envelopeCiphertext;
  std::optional<std::string> envelopeIv;
  std::optional<InboxMessagePreview> preview;
  std::optional<std::string> errorCode;
  std::optional<std::string> bulkState;
  std::optional<InboxBulkProgress> bulkProgress;
  std::optional<std::string> shareFragmentCiphertext;
  std::optional<std::string> shareFragmentIv;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  bool operator==(const VaultInboxMessage&) const = default;
  // Every field by its record name, absent values as null; the share fragment is never included.
  Json toJson() const;
};

struct VaultInboxMessageListRow {
  std::string id;
  std::string messageType;
  std::string status;
  std::optional<std::string> senderDid;
  int64_t receivedAt = 0;
  std::optional<InboxMessagePreview> preview;

  bool operator==(const VaultInboxMessageListRow&) const = default;
  Json toJson() const;
};
VaultInboxMessageListRow vaultInboxMessageToListRow(const VaultInboxMessage& message);

// What an insert writes. `status` defaults to "pending".
struct NewInboxMessage {
  std::string id;
  std::string messageType;
  std::optional<std::string> status;
  std::optional<std::string> senderDid;
  std::string recipientDid;
  int64_t receivedAt = 0;
  std::optional<int64_t> expiresAt;
  std::string transportKind;
  std::optional<std::string> transportRefJson;
  std::optional<std::string> envelopeCiphertext;
  std::optional<std::string> envelopeIv;
  std::optional<InboxMessagePreview> preview;
  std::optional<std::string> bulkState;
  std::optional<InboxBulkProgress> bulkProgress;
};

// "all", "pending", "asset_share", "sign_request", "legacy_release" or "history".
bool isInboxListFilter(std::string_view filter);
struct InboxListFilters {
  std::string filter = "all";
  std::string textQuery;
  std::vector<std::string> tagIds;
  std::string tagMatch = "any";
};

// "Failed to save inbox message." when the row cannot be read back.
VaultInboxMessage insertInboxMessage(const data::VaultDbSession& s, const NewInboxMessage& message, int64_t now);
// Insert, or on a conflicting id overwrite every written column except `created_at`; the bulk
// columns and the share fragment are never written (sync import).
void upsertInboxMessage(const data::VaultDbSession& s, const VaultInboxMessage& message, int64_t now);
std::optional<VaultInboxMessage> getInboxMessageById(const data::VaultDbSession& s, std::string_view id);
std::optional<VaultInboxMessage> findInboxMessageByTransportRef(const data::VaultDbSession& s, std::string_view kind,
                                                                std::string_view transportRefJson);

std::vector<VaultInboxMessageListRow> listInboxMessagesPage(const data::VaultDbSession& s,
                                                            const InboxListFilters& filters, int64_t limit,
                                                            int64_t offset);
int64_t countInboxMessages(const data::VaultDbSession& s, const InboxListFilters& filters);
std::vector<VaultInboxMessage> listInboxMessages(const data::VaultDbSession& s, std::string_view filter = "all",
                                                 const std::vector<std::string>& tagIds = {}, int64_t limit = 100);
int64_t countPendingInboxMessages(const data::VaultDbSession& s);
std::vector<VaultInboxMessage> searchInboxMessages(const data::VaultDbSession& s, std::string_view text,
                                                   const std::vector<std::string>& tagIds, int64_t limit = 8);
int64_t countInboxMessagesSearch(const data::VaultDbSession& s, std::string_view text,
                                 const std::vector<std::string>& tagIds);
std::vector<VaultInboxMessage> listInboxMessagesByTag(const data::VaultDbSession& s,
                                                      const std::vector<std::string>& tagIds, int64_t limit = 8);
int64_t countInboxMessagesByTag(const data::VaultDbSession& s, const std::vector<std::string>& tagIds);

// A finished status also sets `disposition_at` and clears the share fragment; `openedAt` and
// `errorCode` are written only when given.
void updateInboxMessageStatus(const data::VaultDbSession& s, std::string_view id, std::string_view status, int64_t now,
                              std::optional<int64_t> openedAt = std::nullopt,
                              std::optional<std::string> errorCode = std::nullopt);
// Only a "pending" row becomes "opened"; anything else is left alone.
void markInboxMessageOpened(const data::VaultDbSession& s, std::string_view id, int64_t now);
void updateInboxMessagePreview(const data::VaultDbSession& s, std::string_view id,
                               const std::optional<InboxMessagePreview>& preview, int64_t now);
void updateInboxBulkState(const data::VaultDbSession& s, std::string_view id, std::string_view bulkState,
                          const std::optional<InboxBulkProgress>& progress, int64_t now,
                          std::optional<std::string> errorCode = std::nullopt);

struct StoredShareFragment {
  std::string ciphertext;
  std::string iv;
  bool operator==(const StoredShareFragment&) const = default;
};
void storeInboxShareFragmentAtRest(const data::VaultDbSession& s, std::string_view id,
                                   const StoredShareFragment& fragment, int64_t now);
std::optional<StoredShareFragment> loadInboxShareFragmentAtRest(const data::VaultDbSession& s, std::string_view id);
void clearInboxShareFragmentAtRest(const data::VaultDbSession& s, std::string_view id, int64_t now);

// Pending and opened rows whose expiry lies before `now` become "expired"; their ids.
std::vector<std::string> expireStaleInboxMessages(const data::VaultDbSession& s, int64_t now);
// Finished rows older than 365 days, then the oldest beyond 200, aged by `disposition_at` (else
// `updated_at`); the deleted ids.
std::vector<std::string> pruneInboxHistory(const data::VaultDbSession& s, int64_t now);
// "Inbox message not found." / "Only finished inbox messages can be removed.".
void removeInboxMessageFromHistory(const data::VaultDbSession& s, std::string_view id);
void deleteInboxMessage(const data::VaultDbSession& s, std::string_view id);
// Oldest change first.
std::vector<VaultInboxMessage> listInboxMessagesUpdatedSince(const data::VaultDbSession& s, int64_t watermark);

}  // namespace obx::core::inbox

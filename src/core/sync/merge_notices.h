// Merge notices: which of the records edited on this device were overwritten or deleted by a merge,
// one row per record in `merge_notices`, until the user dismisses it. The merge turns each record's
// outcome into a notice kind; recording upserts them with one time, counts them and prunes the
// table (dismissed rows older than 30 days go; beyond the newest 50 active ones, the older are
// marked dismissed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"

namespace obx::core::sync {

inline constexpr std::string_view kOutcomeLocalWon = "local_won";
inline constexpr std::string_view kOutcomeRemoteWon = "remote_won";
inline constexpr std::string_view kOutcomeImportWon = "import_won";
inline constexpr std::string_view kOutcomeRemoteTombstone = "remote_tombstone";

inline constexpr int64_t kDismissedNoticeKeepMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kActiveNoticeLimit = 50;

// What a merge did to one record of this device.
struct ItemMergeOutcome {
  std::string kind = std::string(kOutcomeLocalWon);
  std::string itemId;
  int64_t remoteUpdatedAt = 0;
  std::string title;
  std::string category;
  bool remoteTrashed = false;   // the remote is in the trash, the local was not
  bool remoteArchived = false;  // the remote is archived, the local was not
};

// "remote_updated", "remote_deleted", "remote_archived", "import_updated", or none (local_won).
std::optional<std::string> noticeKindOf(const ItemMergeOutcome& outcome);

struct MergeNoticeCounts {
  int64_t updated = 0;
  int64_t deleted = 0;
  int64_t archived = 0;
  int64_t importUpdated = 0;
  int64_t total() const { return updated + deleted + archived + importUpdated; }
  events::SyncMergeCounts forActivity() const;
  nlohmann::json toJson() const;
  bool operator==(const MergeNoticeCounts&) const = default;
};

struct MergeNotice {
  std::string itemId;
  std::string kind;
  int64_t noticedAt = 0;
  int64_t remoteUpdatedAt = 0;
  std::optional<int64_t> dismissedAt;
  std::string title;
  std::string category;
  nlohmann::json toJson() const;
};

// Upserts the notice of every mapped outcome with `now` (a new notice for a record replaces its row
// and clears its dismissal), then prunes. Runs in the caller's transaction when one is open.
MergeNoticeCounts recordMergeNotices(const data::VaultDbSession& session, const std::vector<ItemMergeOutcome>& outcomes,
                                     int64_t now);
// Active notices, newest first.
std::vector<MergeNotice> listActiveMergeNotices(const data::VaultDbSession& session);
// The active notices of the given records (the item screen's banner; a reload after a merge).
std::vector<MergeNotice> activeMergeNoticesFor(const data::VaultDbSession& session,
                                               const std::vector<std::string>& itemIds);
// Sets `dismissed_at` where still null; false when the record has no active notice.
bool dismissMergeNotice(const data::VaultDbSession& session, std::string_view itemId, int64_t now);

}  // namespace obx::core::sync

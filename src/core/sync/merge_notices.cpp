/*
 * Turns merge outcomes into rows of `merge_notices` and reads, lists and dismisses them. Recording
 * passes each outcome through the kind mapping, and an outcome without a kind leaves neither a row
 * nor a count. The table itself is the only state, with a null `dismissed_at` marking a notice as
 * active. Both readers share one column list and one row decoder, so these two must change
 * together.
 */
#include "core/sync/merge_notices.h"

#include "core/data/row_readers.h"

namespace obx::core::sync {

// Trashed is tested before archived, so a remote win with both flags gives "remote_deleted".
// "import_updated" is left for an import win with neither flag. The flags of a local win are
// ignored.
std::optional<std::string> noticeKindOf(const ItemMergeOutcome& outcome) {
  if (outcome.kind == kOutcomeRemoteTombstone) return "remote_deleted";
  const bool remote = outcome.kind == kOutcomeRemoteWon;
  if (!remote && outcome.kind != kOutcomeImportWon) return std::nullopt;
  if (outcome.remoteTrashed) return "remote_deleted";
  if (outcome.remoteArchived) return "remote_archived";
  return remote ? "remote_updated" : "import_updated";
}

// Filled by position, so the order must match the fields of `SyncMergeCounts`; the casts are
// explicit because braces reject narrowing to double.
events::SyncMergeCounts MergeNoticeCounts::forActivity() const {
  return {static_cast<double>(updated), static_cast<double>(deleted), static_cast<double>(archived),
          static_cast<double>(importUpdated)};
}

nlohmann::json MergeNoticeCounts::toJson() const {
  return {{"updated", updated}, {"deleted", deleted}, {"archived", archived}, {"importUpdated", importUpdated}};
}

nlohmann::json MergeNotice::toJson() const {
  return {{"itemId", itemId},
          {"kind", kind},
          {"noticedAt", noticedAt},
          {"remoteUpdatedAt", remoteUpdatedAt},
          {"dismissedAt", dismissedAt ? nlohmann::json(*dismissedAt) : nlohmann::json(nullptr)},
          {"title", title},
          {"category", category}};
}

namespace {

constexpr const char* kNoticeColumns =
    "SELECT item_id, kind, noticed_at, remote_updated_at, dismissed_at, title, category FROM merge_notices";

std::vector<MergeNotice> readNotices(const data::SqlRows& rows) {
  std::vector<MergeNotice> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Column indexes follow the SELECT order in `kNoticeColumns`, and the values fill
    // `MergeNotice` in its declared order.
    out.push_back({data::rowString(row, 0), data::rowString(row, 1), data::rowInteger(row, 2),
                   data::rowInteger(row, 3), data::rowNullableInteger(row, 4), data::rowString(row, 5),
                   data::rowString(row, 6)});
  }
  return out;
}

}  // namespace

MergeNoticeCounts recordMergeNotices(const data::VaultDbSession& session, const std::vector<ItemMergeOutcome>& outcomes,
                                     int64_t now) {
  MergeNoticeCounts counts;
  for (const auto& outcome : outcomes) {
    const auto kind = noticeKindOf(outcome);
    if (!kind) continue;
    // Two outcomes for one record in the same call both count, but only the later one remains as
    // the row.
    session.execute(
        "INSERT INTO merge_notices (item_id, kind, noticed_at, remote_updated_at, dismissed_at, title, category) "
        "VALUES (?, ?, ?, ?, NULL, ?, ?) ON CONFLICT (item_id) DO UPDATE SET kind = excluded.kind, "
        "noticed_at = excluded.noticed_at, remote_updated_at = excluded.remote_updated_at, dismissed_at = NULL, "
        "title = excluded.title, category = excluded.category",
        {outcome.itemId, *kind, now, outcome.remoteUpdatedAt, outcome.title, outcome.category});
    if (*kind == "remote_updated")
      ++counts.updated;
    else if (*kind == "remote_deleted")
      ++counts.deleted;
    else if (*kind == "remote_archived")
      ++counts.archived;
    else
      ++counts.importUpdated;
  }
  // Runs even when there are no outcomes, so an empty call still prunes.
  session.execute("DELETE FROM merge_notices WHERE dismissed_at IS NOT NULL AND dismissed_at < ?",
                  {now - kDismissedNoticeKeepMs});
  // Rows from one call share `noticed_at`, so rowid breaks the tie. Rows marked here get `now` as
  // their dismissal time and stay for the full keep period.
  session.execute(
      "UPDATE merge_notices SET dismissed_at = ? WHERE dismissed_at IS NULL AND item_id NOT IN "
      "(SELECT item_id FROM merge_notices WHERE dismissed_at IS NULL ORDER BY noticed_at DESC, rowid DESC LIMIT ?)",
      {now, static_cast<int64_t>(kActiveNoticeLimit)});
  return counts;
}

std::vector<MergeNotice> listActiveMergeNotices(const data::VaultDbSession& session) {
  return readNotices(
      session.query(std::string(kNoticeColumns) + " WHERE dismissed_at IS NULL ORDER BY noticed_at DESC, rowid DESC"));
}

// Results follow the order of `itemIds`, not age; an id without an active notice adds nothing.
std::vector<MergeNotice> activeMergeNoticesFor(const data::VaultDbSession& session,
                                               const std::vector<std::string>& itemIds) {
  std::vector<MergeNotice> out;
  for (const auto& id : itemIds) {
    auto rows = readNotices(
        session.query(std::string(kNoticeColumns) + " WHERE item_id = ? AND dismissed_at IS NULL", {id}));
    for (auto& notice : rows) out.push_back(std::move(notice));
  }
  return out;
}

bool dismissMergeNotice(const data::VaultDbSession& session, std::string_view itemId, int64_t now) {
  session.execute("UPDATE merge_notices SET dismissed_at = ? WHERE item_id = ? AND dismissed_at IS NULL",
                  {now, itemId});
  return session.rowsAffected() > 0;
}

}  // namespace obx::core::sync

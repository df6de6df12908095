/*
 * Keeps the list of sent shares in the share_outbox table and moves each row through its
 * dispositions, from "active" or "created" to an ended one. Rows enter through one insert and come
 * back through one reader, which share a single column list. Relay answers reach a row in two
 * steps: the share ids due for a question are claimed first, then the fetched statuses are applied
 * to a freshly read list. Program redeems waiting for an acknowledgement follow their own retry
 * schedule, stored as JSON in the row's transport reference. Pruning removes ended and file
 * entries, so shares still in progress stay.
 */
#include "core/sharing/service/share_outbox.h"

#include <algorithm>

#include "core/data/row_readers.h"
#include "core/util/bounded_json.h"
#include "platform/sql/sql_value.h"

namespace obx::core::sharing {

namespace {

using data::VaultDbSession;

// The order is a contract: readEntry reads these columns by position 0 to 14, and the insert lines
// its VALUES up with them. A column added or moved here has to change in both places.
constexpr const char* kColumns =
    "id, mode, item_id, field_mask_json, created_at, expires_at, recipient_hint, transport_ref_json, revoked_at, "
    "disposition, disposition_updated_at, thread_id, recipient_did, asset_title_snapshot, last_status_sync_at";
// Has to list the same values as isShareOutboxDispositionEnded, since queries use this text and
// the code uses the function. "created" belongs to neither the ended nor the active list, so such
// entries show up only under the "all" filter.
constexpr const char* kEndedSql =
    "disposition IN ('expired', 'revoked', 'accepted', 'declined', 'burned', 'ack_applied', 'rejected', "
    "'retry_exhausted')";
// The SQL twin of isShareOutboxDispositionActive; both change together.
constexpr const char* kActiveSql = "disposition IN ('active', 'delivered', 'delivered_nearby', 'pending_ack')";
// Entries pruning may remove: ended ones and files (whose stored "pending" reads as "created").
constexpr const char* kPrunableSql =
    "(disposition IN ('expired', 'revoked', 'accepted', 'declined', 'burned', 'ack_applied', 'rejected', "
    "'retry_exhausted', 'created') OR (mode = 'file' AND (disposition IS NULL OR disposition = 'pending')))";

std::optional<std::string> optionalText(const platform::SqlRow& row, std::size_t column) {
  const auto text = row.text(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The indexes follow kColumns, so this works only on rows selected with that list.
ShareOutboxEntry readEntry(const platform::SqlRow& row) {
  ShareOutboxEntry e;
  e.id = data::rowString(row, 0, "id");
  e.mode = data::rowString(row, 1, "mode");
  e.itemId = data::rowString(row, 2, "item_id");
  e.fieldMaskJson = optionalText(row, 3);
  e.createdAt = data::rowInteger(row, 4, "created_at");
  e.expiresAt = data::rowNullableInteger(row, 5, "expires_at");
  e.recipientHint = optionalText(row, 6);
  e.transportRefJson = optionalText(row, 7);
  e.revokedAt = data::rowNullableInteger(row, 8, "revoked_at");
  const auto stored = optionalText(row, 9);
  // A row without a settled disposition (NULL, "pending" or empty) reads as its mode's starting
  // value: "created" for a file, "active" for the other modes. Callers therefore never see
  // "pending" from here.
  e.disposition = !stored || *stored == "pending" || stored->empty()
                      ? std::string(initialShareOutboxDisposition(e.mode))
                      : *stored;
  e.dispositionUpdatedAt = data::rowNullableInteger(row, 10, "disposition_updated_at").value_or(0);
  e.threadId = optionalText(row, 11);
  e.recipientDid = optionalText(row, 12);
  e.assetTitleSnapshot = optionalText(row, 13);
  e.lastStatusSyncAt = data::rowNullableInteger(row, 14, "last_status_sync_at");
  return e;
}

std::vector<ShareOutboxEntry> readEntries(const platform::SqlRows& rows) {
  std::vector<ShareOutboxEntry> out;
  for (const auto& row : rows) out.push_back(readEntry(row));
  return out;
}

// Gives a WHERE clause with a leading space, or nothing for "all" and the empty filter. The result
// is joined straight into the SQL, so it is built from fixed text only and an unknown filter
// throws instead of being passed on.
std::string filterSql(std::string_view filter) {
  if (filter.empty() || filter == "all") return "";
  if (filter == "active") return std::string(" WHERE ") + kActiveSql;
  if (filter == "ended") return std::string(" WHERE ") + kEndedSql;
  throw Error("share_outbox_filter_invalid", "Unknown share outbox filter.");
}

// A missing reference, text that does not parse and JSON that is not an object all give nullopt,
// so callers can look up keys without checking the type again.
std::optional<Json> refOf(const ShareOutboxEntry& entry) {
  if (!entry.transportRefJson) return std::nullopt;
  const util::JsonParse parsed = util::parseBoundedJson(*entry.transportRefJson);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  return parsed.value;
}

// A missing or non-numeric value counts as 0. For the redeem schedule this means no retries yet
// and due at once. Fractions are cut off, so 2.9 gives 2.
int64_t numberIn(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

}  // namespace

// Absent values become an explicit JSON null, so toJson writes every key whatever the entry holds.
template <typename T>
static Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json ShareOutboxEntry::toJson() const {
  return Json{{"id", id},
              {"mode", mode},
              {"itemId", itemId},
              {"fieldMaskJson", orNull(fieldMaskJson)},
              {"createdAt", createdAt},
              {"expiresAt", orNull(expiresAt)},
              {"recipientHint", orNull(recipientHint)},
              {"transportRefJson", orNull(transportRefJson)},
              {"revokedAt", orNull(revokedAt)},
              {"disposition", disposition},
              {"dispositionUpdatedAt", dispositionUpdatedAt},
              {"threadId", orNull(threadId)},
              {"recipientDid", orNull(recipientDid)},
              {"assetTitleSnapshot", orNull(assetTitleSnapshot)},
              {"lastStatusSyncAt", orNull(lastStatusSyncAt)}};
}

// The refresh skips entries for which this is true, so a value left out here would keep being
// asked about at the relay. Keep it equal to kEndedSql.
bool isShareOutboxDispositionEnded(std::string_view d) {
  return d == "expired" || d == "revoked" || d == "accepted" || d == "declined" || d == "burned" ||
         d == "ack_applied" || d == "rejected" || d == "retry_exhausted";
}

bool isShareOutboxDispositionActive(std::string_view d) {
  return d == "active" || d == "delivered" || d == "delivered_nearby" || d == "pending_ack";
}

std::string_view initialShareOutboxDisposition(std::string_view mode) {
  return mode == kOutboxModeFile ? "created" : "active";
}

// Creation and disposition times both come from `now`, whatever the entry carries, and the revoked
// and last-sync times start as NULL. "pending" is resolved before writing, because the SQL filters
// compare the stored text and would not count it as active.
ShareOutboxEntry insertShareOutboxEntry(const VaultDbSession& s, ShareOutboxEntry e, int64_t now) {
  if (e.disposition.empty() || e.disposition == "pending") e.disposition = std::string(initialShareOutboxDisposition(e.mode));
  s.execute(std::string("INSERT INTO share_outbox (") + kColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, NULL)",
            {e.id, e.mode, e.itemId, e.fieldMaskJson, now, e.expiresAt, e.recipientHint, e.transportRefJson,
             e.disposition, now, e.threadId, e.recipientDid, e.assetTitleSnapshot});
  // The row is read back so that the caller gets what the table holds, including the times set
  // here, and not its own input.
  auto stored = getShareOutboxEntry(s, e.id);
  if (!stored) throw Error("share_outbox_insert_failed", "Share outbox row not found after insert.");
  return *stored;
}

std::optional<ShareOutboxEntry> getShareOutboxEntry(const VaultDbSession& s, std::string_view id) {
  const auto rows = s.query(std::string("SELECT ") + kColumns + " FROM share_outbox WHERE id = ? LIMIT 1", {id});
  if (rows.empty()) return std::nullopt;
  return readEntry(rows[0]);
}

// The id breaks ties between entries created at the same moment; without it, paging by offset
// could repeat or skip rows.
std::vector<ShareOutboxEntry> listShareOutbox(const VaultDbSession& s, std::string_view filter, int64_t offset,
                                              int64_t limit) {
  return readEntries(s.query(std::string("SELECT ") + kColumns + " FROM share_outbox" + filterSql(filter) +
                                 " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                             {limit, offset}));
}

int64_t countShareOutbox(const VaultDbSession& s, std::string_view filter) {
  const auto rows = s.query("SELECT COUNT(*) FROM share_outbox" + filterSql(filter));
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

int64_t countActiveShareOutbox(const VaultDbSession& s) { return countShareOutbox(s, "active"); }

// The window is open at the start and closed at the end: an entry expiring exactly at `now` is
// already over and not counted, one expiring exactly at the end of the window is. Entries without
// an expiry are left out.
int64_t countShareOutboxExpiringSoon(const VaultDbSession& s, int64_t now) {
  const auto rows = s.query(std::string("SELECT COUNT(*) FROM share_outbox WHERE ") + kActiveSql +
                                " AND expires_at IS NOT NULL AND expires_at > ? AND expires_at <= ?",
                            {now, now + kShareOutboxExpiringSoonMs});
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

std::vector<ShareOutboxEntry> listShareOutboxForItem(const VaultDbSession& s, std::string_view itemId, int64_t limit) {
  return readEntries(s.query(std::string("SELECT ") + kColumns +
                                 " FROM share_outbox WHERE item_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                             {itemId, limit}));
}

std::vector<ShareOutboxEntry> listShareOutboxForThread(const VaultDbSession& s, std::string_view threadId) {
  return readEntries(s.query(std::string("SELECT ") + kColumns +
                                 " FROM share_outbox WHERE thread_id = ? ORDER BY created_at DESC, id DESC",
                             {threadId}));
}

// Oldest first, unlike the other lists, so the redeems that have waited longest are resent first.
std::vector<ShareOutboxEntry> listShareOutboxPendingAck(const VaultDbSession& s) {
  return readEntries(s.query(std::string("SELECT ") + kColumns +
                             " FROM share_outbox WHERE disposition = 'pending_ack' ORDER BY created_at ASC, id ASC"));
}

// Takes the first non-empty text of the current title, the title saved when sharing and the
// recipient hint. The id is the last resort, so an entry with an id never shows up blank.
std::string shareOutboxEntryTitle(const ShareOutboxEntry& e, const std::optional<std::string>& currentTitle) {
  for (const auto* text : {&currentTitle, &e.assetTitleSnapshot, &e.recipientHint}) {
    if (*text && !(*text)->empty()) return **text;
  }
  return e.id;
}

// Changes the local row only and sends nothing to the relay. An id that is not in the table
// changes nothing.
void revokeShareOutboxEntry(const VaultDbSession& s, std::string_view id, int64_t now) {
  s.execute(
      "UPDATE share_outbox SET revoked_at = ?1, disposition_updated_at = ?1, disposition = 'revoked' WHERE id = ?2",
      {now, id});
}

// The mode condition keeps this from marking a relay-backed share as revoked: with the id of any
// other mode no row matches.
void forgetFileShareOutboxEntry(const VaultDbSession& s, std::string_view id, int64_t now) {
  s.execute(
      "UPDATE share_outbox SET revoked_at = ?1, disposition_updated_at = ?1, disposition = 'revoked' "
      "WHERE id = ?2 AND mode = 'file'",
      {now, id});
}

void updateShareOutboxDisposition(const VaultDbSession& s, std::string_view id, std::string_view disposition,
                                  int64_t now, const std::optional<std::string>& transportRefJson) {
  // The flag separates "leave the reference alone" from "write this one". Without it, a call that
  // only changes the disposition would overwrite the stored reference with NULL, and the relay
  // share id in it would be lost.
  const int64_t setRef = transportRefJson ? 1 : 0;
  s.execute(
      "UPDATE share_outbox SET disposition = ?1, disposition_updated_at = ?2, "
      "transport_ref_json = CASE WHEN ?3 = 1 THEN ?4 ELSE transport_ref_json END WHERE id = ?5",
      {disposition, now, setRef, transportRefJson, id});
}

// The order decides when several facts hold: revocation wins over expiry, and both win over
// acknowledgements and views. A share whose expiry equals `now` is already expired. Modes other
// than v2v and hosted link react to nothing but these first two.
std::string dispositionForRelayStatus(std::string_view current, const RelayShareStatus& status, std::string_view mode,
                                      int64_t now) {
  if (status.revokedAt) return "revoked";
  if (status.expiresAt && *status.expiresAt <= now) return "expired";
  if (mode == kOutboxModeV2v) {
    if (status.recipientAck == std::optional<std::string>("accepted")) return "accepted";
    if (status.recipientAck == std::optional<std::string>("declined")) return "declined";
    if (status.recipientAck == std::optional<std::string>("fetched")) return "delivered";
    return std::string(current);
  }
  // With maxViews 3, no views keep the current disposition, 1 or 2 views give "delivered" and the
  // third gives "burned". The limit is tested first, since otherwise a used-up link would stop at
  // "delivered". A missing view count is taken as 0.
  if (mode == kOutboxModeHostedLink) {
    const int64_t views = status.viewCount.value_or(0);
    if (status.maxViews && views >= *status.maxViews) return "burned";
    if (views >= 1) return "delivered";
  }
  return std::string(current);
}

// Every applied answer moves the sync time, but the disposition time moves only on a real change,
// so it keeps telling when the current state began. The coalesce keeps a revocation time already
// stored when the relay reports none.
std::string applyRelayStatusToOutboxEntry(const VaultDbSession& s, const ShareOutboxEntry& entry,
                                          const RelayShareStatus& status, int64_t now) {
  const std::string next = dispositionForRelayStatus(entry.disposition, status, entry.mode, now);
  const int64_t changed = next != entry.disposition ? 1 : 0;
  s.execute(
      "UPDATE share_outbox SET disposition = ?1, last_status_sync_at = ?2, "
      "disposition_updated_at = CASE WHEN ?3 = 1 THEN ?2 ELSE disposition_updated_at END, "
      "revoked_at = coalesce(?4, revoked_at) WHERE id = ?5",
      {next, now, changed, status.revokedAt, entry.id});
  return next;
}

// Returns whether the row changed. The ended check matters because a late nearby delivery must not
// reopen a share that was, say, declined or revoked; a repeated delivery leaves the first one's
// time in place.
bool markShareOutboxDeliveredNearby(const VaultDbSession& s, std::string_view id, int64_t now) {
  const auto entry = getShareOutboxEntry(s, id);
  if (!entry || entry->mode != kOutboxModeV2v || isShareOutboxDispositionEnded(entry->disposition) ||
      entry->disposition == "delivered_nearby" || entry->disposition == "accepted") {
    return false;
  }
  updateShareOutboxDisposition(s, id, "delivered_nearby", now);
  return true;
}

// Works in two passes, first by age and then by row count, and returns the ids removed by both so
// that the caller can follow up on them.
std::vector<std::string> pruneShareOutbox(const VaultDbSession& s, int64_t now) {
  std::vector<std::string> removed;
  auto idsOf = [](const platform::SqlRows& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(data::rowString(row, 0, "id"));
    return ids;
  };
  const int64_t cutoff = now - kShareOutboxPruneOlderThanMs;
  const std::string old = std::string(" WHERE ") + kPrunableSql + " AND created_at < ?";
  // The ids are collected before the delete, with the same condition and cutoff, because they
  // cannot be read afterwards.
  for (auto& id : idsOf(s.query("SELECT id FROM share_outbox" + old + " ORDER BY created_at, id", {cutoff}))) {
    removed.push_back(std::move(id));
  }
  if (!removed.empty()) s.execute("DELETE FROM share_outbox" + old, {cutoff});
  // Counted after the first pass, so rows already removed for age do not cause further ones to go.
  const auto counted = s.query("SELECT COUNT(*) FROM share_outbox");
  const int64_t total = counted.empty() ? 0 : data::rowInteger(counted[0], 0);
  if (total > kShareOutboxMaxRows) {
    // Removes just the excess, oldest first: 5 rows over the limit take out 5. Only prunable rows
    // qualify, so if 3 of them are left, 3 go and the table stays above the limit rather than
    // losing shares in progress.
    const auto oldest = idsOf(s.query(std::string("SELECT id FROM share_outbox WHERE ") + kPrunableSql +
                                          " ORDER BY created_at ASC, id ASC LIMIT ?",
                                      {total - kShareOutboxMaxRows}));
    for (const auto& id : oldest) {
      s.execute("DELETE FROM share_outbox WHERE id = ?", {id});
      removed.push_back(id);
    }
  }
  return removed;
}

// An empty or non-string id counts as none, so the refresh never asks the relay for a blank share.
std::optional<std::string> relayShareIdOfOutboxEntry(const ShareOutboxEntry& entry) {
  const auto ref = refOf(entry);
  if (!ref) return std::nullopt;
  const auto it = ref->find("relayShareId");
  if (it == ref->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// The entries the refresh looks at: v2v and hosted links neither ended nor "created" whose reference
// names a relay share, with that share id.
std::vector<std::pair<ShareOutboxEntry, std::string>> refreshableEntries(const VaultDbSession& s) {
  std::vector<std::pair<ShareOutboxEntry, std::string>> out;
  // The window applies before the filtering below: it covers the newest entries of every mode and
  // state, so fewer than that many may come out.
  for (auto& entry : listShareOutbox(s, "all", 0, kShareOutboxRefreshWindow)) {
    if (entry.mode != kOutboxModeV2v && entry.mode != kOutboxModeHostedLink) continue;
    if (isShareOutboxDispositionEnded(entry.disposition) || entry.disposition == "created") continue;
    auto shareId = relayShareIdOfOutboxEntry(entry);
    if (!shareId) continue;
    out.emplace_back(std::move(entry), std::move(*shareId));
  }
  return out;
}

}  // namespace

// Claiming stamps the time before any request is made, so a request that fails also has to wait
// out the interval. `force` skips the wait but still stamps.
std::vector<std::string> ShareOutboxStatusSync::claimDueShareIds(const VaultDbSession& s, bool force, int64_t now) {
  std::vector<std::string> due;
  for (const auto& [entry, shareId] : refreshableEntries(s)) {
    const auto last = lastAsked_.find(shareId);
    if (!force && last != lastAsked_.end() && now - last->second < kShareOutboxStatusMinIntervalMs) continue;
    // Two entries may name the same relay share. Unforced, the stamp just set already stops the
    // second one; with `force` only this check does.
    if (std::find(due.begin(), due.end(), shareId) != due.end()) continue;
    lastAsked_[shareId] = now;
    due.push_back(shareId);
  }
  return due;
}

// The entries are listed again instead of being carried over from the claim, so one that ended
// while the requests ran is no longer touched. Entries that share a relay id each get the same
// status.
OutboxStatusSyncResult ShareOutboxStatusSync::applyFetchedStatuses(const VaultDbSession& s,
                                                                   const FetchedRelayStatuses& fetched, int64_t now) {
  OutboxStatusSyncResult result;
  for (const auto& [entry, shareId] : refreshableEntries(s)) {
    const auto it = fetched.find(shareId);
    if (it == fetched.end()) continue;
    // A present key with no status means the relay could not be asked: the entry stays as it is
    // and the result is marked offline. A key that is absent was simply not asked this time.
    if (!it->second) {
      result.offline = true;
      continue;
    }
    const std::string next = applyRelayStatusToOutboxEntry(s, entry, *it->second, now);
    const bool changed = next != entry.disposition;
    // A first successful sync counts as an update even when the disposition stays the same, while
    // appliedChanges lists real transitions only.
    if (changed || !entry.lastStatusSyncAt) ++result.updated;
    if (changed) result.appliedChanges.push_back({entry.id, next, entry.disposition, now});
  }
  return result;
}

OutboxStatusSyncResult ShareOutboxStatusSync::syncShareOutboxStatuses(const VaultDbSession& s,
                                                                      const RelayStatusFetcher& fetch, bool force,
                                                                      int64_t now) {
  if (!fetch) {
    OutboxStatusSyncResult offline;
    offline.offline = true;
    return offline;
  }
  FetchedRelayStatuses fetched;
  // One failing request does not stop the others; it is kept as an empty status, which the apply
  // step reports as offline.
  for (const auto& shareId : claimDueShareIds(s, force, now)) {
    try {
      fetched[shareId] = fetch(shareId);
    } catch (const std::exception&) {
      fetched[shareId] = std::nullopt;
    }
  }
  return applyFetchedStatuses(s, fetched, now);
}

// Asks for one entry right away, without the interval check. The second value of the pair tells
// whether the relay was out of reach.
std::pair<std::string, bool> ShareOutboxStatusSync::refreshShareOutboxEntryStatus(const VaultDbSession& s,
                                                                                  const RelayStatusFetcher& fetch,
                                                                                  std::string_view entryId,
                                                                                  int64_t now) {
  const auto entry = getShareOutboxEntry(s, entryId);
  if (!entry) throw Error("share_outbox_not_found", "Share outbox entry not found.");
  const auto shareId = relayShareIdOfOutboxEntry(*entry);
  // Without a relay share id there is nothing to ask, which is not offline; without a fetcher it
  // is.
  if (!fetch || !shareId) return {entry->disposition, !fetch};
  lastAsked_[*shareId] = now;
  try {
    return {applyRelayStatusToOutboxEntry(s, *entry, fetch(*shareId), now), false};
  } catch (const std::exception&) {
    return {entry->disposition, true};
  }
}

// The starting reference of a redeem, read back by resendPendingProgramRedeems: no retries used,
// and the first one due only after the initial wait.
Json programRedeemTransportRef(std::string_view threadId, int64_t now) {
  return Json{{"threadId", threadId}, {"programRedeem", true}, {"retryCount", 0},
              {"nextRetryAt", now + kRedeemFirstRetryMs}};
}

// Walks the waiting redeems and returns how many were resent. An entry that is not due, has no
// recipient or fails to send is skipped without holding up the rest.
int64_t resendPendingProgramRedeems(const VaultDbSession& s, const RedeemResender& resend, int64_t now) {
  int64_t sent = 0;
  for (const auto& entry : listShareOutboxPendingAck(s)) {
    const Json ref = refOf(entry).value_or(Json::object());
    const int64_t count = numberIn(ref, "retryCount");
    const int64_t nextAt = numberIn(ref, "nextRetryAt");
    // Tested before the retry limit, so the last resend also gets its full wait for an answer
    // before the entry is given up.
    if (nextAt > now) continue;
    if (count >= kRedeemMaxRetries) {
      updateShareOutboxDisposition(s, entry.id, "retry_exhausted", now);
      continue;
    }
    // The thread named in the reference wins over the row's own, and the entry id stands in when
    // neither exists.
    std::string threadId = entry.threadId.value_or(entry.id);
    if (const auto it = ref.find("threadId"); it != ref.end() && it->is_string()) threadId = it->get<std::string>();
    if (!entry.recipientDid) continue;
    try {
      resend(entry, threadId);
    } catch (const std::exception&) {
      // A failed send leaves the count and the due time untouched, so it uses up no retry and the
      // entry is tried again on the next call.
      continue;
    }
    const int64_t next = count + 1;
    // The schedule moves on; what else the reference keeps (the redeem's own terms) stays.
    Json updated = ref.is_object() ? ref : Json::object();
    updated["threadId"] = threadId;
    updated["programRedeem"] = true;
    updated["retryCount"] = next;
    // The first resend (count 0, next 1) sets the following one 120 seconds later, every further
    // one 600 seconds later. With `now` at 1,000,000 the first gives 1,120,000.
    updated["nextRetryAt"] = now + (next == 1 ? 120'000 : 600'000);
    // The disposition stays "pending_ack"; the call is made to store the new schedule, and it also
    // moves the disposition time.
    updateShareOutboxDisposition(s, entry.id, "pending_ack", now, updated.dump());
    ++sent;
  }
  return sent;
}

}  // namespace obx::core::sharing

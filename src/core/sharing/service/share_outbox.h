// The share outbox of an open vault (`share_outbox`): one entry per share this vault sent (a file, a
// hosted link, a vault-to-vault message), its disposition and how it moves (the relay's status, a
// revocation, nearby delivery, program redeem resends), the list queries and pruning. Store functions
// run one statement each on the session they are given; times come from the caller. Relay requests
// are the caller's: the status refresh takes a function that asks the relay for one share's status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/sharing/relay_client.h"

namespace obx::core::sharing {

using Json = nlohmann::json;

inline constexpr int64_t kShareOutboxMaxRows = 200;
inline constexpr int64_t kShareOutboxPruneOlderThanMs = 365LL * 24 * 60 * 60 * 1000;
inline constexpr int64_t kShareOutboxExpiringSoonMs = 48LL * 86'400'000;
inline constexpr int64_t kShareOutboxStatusMinIntervalMs = 30'000;
inline constexpr int64_t kShareOutboxRefreshWindow = 500;

// Modes and dispositions.
inline constexpr std::string_view kOutboxModeFile = "file";
inline constexpr std::string_view kOutboxModeHostedLink = "hosted_link";
inline constexpr std::string_view kOutboxModeV2v = "v2v";
bool isShareOutboxDispositionEnded(std::string_view disposition);
bool isShareOutboxDispositionActive(std::string_view disposition);
// "created" for a file, "active" for the other modes.
std::string_view initialShareOutboxDisposition(std::string_view mode);

struct ShareOutboxEntry {
  std::string id;
  std::string mode;
  std::string itemId;
  std::optional<std::string> fieldMaskJson;
  int64_t createdAt = 0;
  std::optional<int64_t> expiresAt;
  std::optional<std::string> recipientHint;
  std::optional<std::string> transportRefJson;
  std::optional<int64_t> revokedAt;
  std::string disposition;  // a stored "pending" or NULL reads as the mode's initial value
  int64_t dispositionUpdatedAt = 0;
  std::optional<std::string> threadId;
  std::optional<std::string> recipientDid;
  std::optional<std::string> assetTitleSnapshot;
  std::optional<int64_t> lastStatusSyncAt;

  bool operator==(const ShareOutboxEntry&) const = default;
  Json toJson() const;
};

// "Share outbox row not found after insert." when the row cannot be read back. An empty
// disposition is the mode's initial one.
ShareOutboxEntry insertShareOutboxEntry(const data::VaultDbSession& s, ShareOutboxEntry entry, int64_t now);
std::optional<ShareOutboxEntry> getShareOutboxEntry(const data::VaultDbSession& s, std::string_view id);
// `filter` "all", "active" or "ended"; newest first.
std::vector<ShareOutboxEntry> listShareOutbox(const data::VaultDbSession& s, std::string_view filter = "all",
                                              int64_t offset = 0, int64_t limit = 50);
int64_t countShareOutbox(const data::VaultDbSession& s, std::string_view filter = "all");
int64_t countActiveShareOutbox(const data::VaultDbSession& s);
int64_t countShareOutboxExpiringSoon(const data::VaultDbSession& s, int64_t now);
std::vector<ShareOutboxEntry> listShareOutboxForItem(const data::VaultDbSession& s, std::string_view itemId,
                                                     int64_t limit = 50);
std::vector<ShareOutboxEntry> listShareOutboxForThread(const data::VaultDbSession& s, std::string_view threadId);
// Oldest first.
std::vector<ShareOutboxEntry> listShareOutboxPendingAck(const data::VaultDbSession& s);
// The record's current title, else the snapshot, else the recipient hint, else the id.
std::string shareOutboxEntryTitle(const ShareOutboxEntry& entry, const std::optional<std::string>& currentTitle);

void revokeShareOutboxEntry(const data::VaultDbSession& s, std::string_view id, int64_t now);
// Only rows of mode "file".
void forgetFileShareOutboxEntry(const data::VaultDbSession& s, std::string_view id, int64_t now);
void updateShareOutboxDisposition(const data::VaultDbSession& s, std::string_view id, std::string_view disposition,
                                  int64_t now, const std::optional<std::string>& transportRefJson = std::nullopt);

// The disposition a relay status gives (first match: revoked, expired, the v2v acknowledgement, the
// hosted link's views; else the current one).
std::string dispositionForRelayStatus(std::string_view current, const RelayShareStatus& status, std::string_view mode,
                                      int64_t now);
// Writes that disposition, the sync time and the relay's revocation time; the new disposition.
std::string applyRelayStatusToOutboxEntry(const data::VaultDbSession& s, const ShareOutboxEntry& entry,
                                          const RelayShareStatus& status, int64_t now);
// A v2v entry not ended, not already delivered nearby and not accepted becomes "delivered_nearby".
bool markShareOutboxDeliveredNearby(const data::VaultDbSession& s, std::string_view id, int64_t now);
// Ended and "created" entries older than a year, then the oldest of them beyond 200 rows; active ones
// stay. The removed ids.
std::vector<std::string> pruneShareOutbox(const data::VaultDbSession& s, int64_t now);
std::optional<std::string> relayShareIdOfOutboxEntry(const ShareOutboxEntry& entry);

// The relay status refresh. The 30-second rule is per share id, kept in memory for the running program.
struct OutboxStatusChange {
  std::string entryId;
  std::string disposition;
  std::string previousDisposition;
  int64_t updatedAt = 0;
  bool operator==(const OutboxStatusChange&) const = default;
};
struct OutboxStatusSyncResult {
  int64_t updated = 0;
  bool offline = false;
  std::vector<OutboxStatusChange> appliedChanges;
};
// Asks the relay for one share's status; throws when it cannot.
using RelayStatusFetcher = std::function<RelayShareStatus(const std::string& relayShareId)>;

// Statuses the relay gave, by share id; none where asking failed.
using FetchedRelayStatuses = std::map<std::string, std::optional<RelayShareStatus>>;

class ShareOutboxStatusSync {
 public:
  // The refresh in two halves for callers that ask the relay asynchronously: the share ids due now
  // (the 30-second rule unless `force`; the attempt time is recorded), then what the relay answered
  // for them applied (a missing status marks the run offline).
  std::vector<std::string> claimDueShareIds(const data::VaultDbSession& s, bool force, int64_t now);
  OutboxStatusSyncResult applyFetchedStatuses(const data::VaultDbSession& s, const FetchedRelayStatuses& fetched,
                                              int64_t now);

  // `fetch` absent: no relay (or cloud sync off) — offline, nothing asked.
  OutboxStatusSyncResult syncShareOutboxStatuses(const data::VaultDbSession& s, const RelayStatusFetcher& fetch,
                                                 bool force, int64_t now);
  // One entry, without the 30-second rule: its disposition and whether the relay could not be asked.
  std::pair<std::string, bool> refreshShareOutboxEntryStatus(const data::VaultDbSession& s,
                                                             const RelayStatusFetcher& fetch,
                                                             std::string_view entryId, int64_t now);

 private:
  std::map<std::string, int64_t> lastAsked_;
};

// Program redeem resends: entries "pending_ack" carry {threadId, programRedeem, retryCount,
// nextRetryAt}. Due entries are resent by `resend` (which seals and delivers the redeem again and
// throws when it cannot; such an entry is left for the next run); the count and the next time move
// on (120 s after the first resend, 600 s after the others; other members of the reference stay); an
// entry whose count reached 3 ends as "retry_exhausted" when its time comes. The number resent.
inline constexpr int64_t kRedeemFirstRetryMs = 30'000;
inline constexpr int64_t kRedeemMaxRetries = 3;
using RedeemResender = std::function<void(const ShareOutboxEntry& entry, const std::string& threadId)>;
int64_t resendPendingProgramRedeems(const data::VaultDbSession& s, const RedeemResender& resend, int64_t now);
// The transport reference of a first redeem send at `now`.
Json programRedeemTransportRef(std::string_view threadId, int64_t now);

}  // namespace obx::core::sharing

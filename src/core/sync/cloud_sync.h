// Cloud sync of a vault: once the user turns it on, every device pushes signed delta batches of its own
// changes to the cloud service and pulls, from the service's ordered outbox, the batches the vault's
// other devices pushed; attachments travel apart, frame by frame, through storage addresses the
// service hands out. The "sync" section of the vault metadata holds this device's cursors:
// `lastSyncAt` (push watermark), `syncCursor` (pull cursor, decimal text) and `lastHubOutboxSeq`.
//
// Everything runs on one executor (the core strand), as coroutines that leave it free while they wait
// for the network. Per vault at most one full sync and one notice-driven pull run at a time; a second
// caller waits for the running one. Local changes are pushed once 2 s pass without another. All work
// but the status helpers is the vault's writer's. Cursors move only at the end of a successful push or
// pull, so a failed run repeats its work next time.
//
// What the service says is never trusted with the vault's keys or data: a challenge is signed only
// when it has the form of a nonce, batches are verified before they are read, and a listed attachment
// deletion (which nothing signs) removes an attachment only when a signed batch carried its tombstone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sync/cloud_api.h"
#include "core/sync/cloud_notices.h"
#include "core/sync/replica_sync.h"
#include "platform/asio.h"

namespace obx::core::sync {

inline constexpr std::int64_t kCloudSyncDebounceMs = 2'000;
inline constexpr const char* kCloudSigningKeysRequired =
    "Cloud sync requires your master password. Lock the vault and unlock with your password (Face ID / Touch ID "
    "cannot sign cloud challenges).";
inline constexpr const char* kCloudOffline = "You are offline. Cloud sync requires a network connection.";
inline constexpr const char* kCloudNotConfigured = "Cloud sync is not configured. Set PUBLIC_API_URL.";

// One request to the service (`base` + the request's path, or its absolute storage address); throws
// an `Error` (code "cloud_unavailable") when no answer came.
using CloudTransport =
    std::function<platform::asio::awaitable<CloudAnswer>(const std::string& base, const CloudRequest& request)>;

struct CloudSyncPorts {
  SyncServices* services = nullptr;
  std::function<std::optional<std::string>()> baseUrl;
  CloudTransport send;
  // The vault's cloud session token, engine memory only.
  std::function<std::optional<std::string>(const std::string& vaultId)> sessionToken;
  std::function<void(const std::string& vaultId, const std::string& token)> setSessionToken;
  std::function<bool()> isOnline;
  std::function<bool(const std::string& vaultId)> isUnlocked;
  // The relay inboxes polled quietly and the share outbox refreshed, after a pull (failures ignored).
  std::function<platform::asio::awaitable<void>(const std::string& vaultId)> afterPull;
  // The vault's runtime (change notices, triggers) after enabling.
  std::function<void(const std::string& vaultId)> startRuntime;
  std::function<void(const std::string& vaultId)> stopRuntime;
  // This device recorded as seen in the replica device registry.
  std::function<void(const std::string& vaultId)> recordSeen;
  // The peer-to-peer live session's push, queued after a local change.
  std::function<void(const std::string& vaultId)> queueLivePush;
  // After each merge of a pulled batch (the screens' notices).
  std::function<void(const std::string& vaultId, const MergeNoticeCounts& counts)> mergeCompleted;
  // {syncing, error} whenever either changes.
  std::function<void(const nlohmann::json& state)> stateChanged;
  // What was refused without failing the run (a listed deletion no signed batch carried).
  std::function<void(const std::string& text)> warn;
  CloudScheduler schedule;
  // Starts a full sync in the background, its failure kept as the error only (the debounce's end).
  std::function<void(const std::string& vaultId)> spawnFullSync;
};

struct CloudPullOptions {
  bool includeAttachments = true;
};

struct CloudPullResult {
  std::int64_t batches = 0;
  std::int64_t upsertedItems = 0;
  std::int64_t deletedItems = 0;
  std::int64_t attachmentsStored = 0;
  std::int64_t attachmentsDeleted = 0;
  std::int64_t attachmentDeletionsIgnored = 0;
};

class CloudSync : public std::enable_shared_from_this<CloudSync> {
 public:
  explicit CloudSync(CloudSyncPorts ports) : ports_(std::move(ports)) {}

  bool isSyncApiConfigured() const;
  bool isCloudSyncEnabled(const std::string& vaultId) const;
  bool isCloudSyncing() const { return syncing_; }
  const std::optional<std::string>& cloudSyncError() const { return error_; }
  void clearCloudSyncError();
  nlohmann::json state() const;

  // The session token, signing in when none is held.
  platform::asio::awaitable<std::string> authenticateVaultForCloud(std::string vaultId);
  platform::asio::awaitable<void> enableCloudSync(std::string vaultId);
  void disableCloudSync(const std::string& vaultId);
  platform::asio::awaitable<CloudPushAnswer> pushCloudSyncDelta(std::string vaultId);
  platform::asio::awaitable<CloudPullResult> pullCloudSync(std::string vaultId, CloudPullOptions options);
  platform::asio::awaitable<std::int64_t> pushCloudAttachments(std::string vaultId, bool pushAll);
  platform::asio::awaitable<void> runCloudSyncNow(std::string vaultId);
  platform::asio::awaitable<void> pullCloudSyncOnNotify(std::string vaultId, CloudChangeNotice notice);
  platform::asio::awaitable<void> tombstoneCloudAttachment(std::string vaultId, std::string attachmentId);
  // {meta, remote}: remote is the status answer, or null on any failure; null without metadata.
  platform::asio::awaitable<nlohmann::json> getCloudSyncOverview(std::string vaultId);
  platform::asio::awaitable<bool> isVaultCloudRelayReady(std::string vaultId);

  // After a local change (writer only): the live peer-to-peer push is queued and, with cloud sync on,
  // the vault's 2 s timer restarted; at its end a full sync runs, its failure kept as the error only.
  void scheduleSyncAfterLocalChange(const std::string& vaultId);
  void scheduleSyncIfEnabled(const std::string& vaultId);
  // Cancels the vault's pending timer.
  void cancelScheduled(const std::string& vaultId);

 public:
  // A running full sync or notice-driven pull that later callers wait for.
  struct Flight;

 private:
  CloudIdentity identityOf(const std::string& vaultId, const std::string& token);
  platform::asio::awaitable<CloudAnswer> send(const CloudRequest& request);
  void setSyncing(bool syncing);
  void setError(std::optional<std::string> error);
  [[noreturn]] void report(std::exception_ptr failure, const char* fallback);
  bool isWriterOf(const std::string& vaultId) const;
  std::string requireBase() const;
  platform::asio::awaitable<void> runFull(std::string vaultId);
  platform::asio::awaitable<std::string> signIn(std::string vaultId);
  // Attachments changed after `watermark` (default: the stored `lastSyncAt`), less 1 ms.
  platform::asio::awaitable<std::int64_t> pushAttachmentsSince(std::string vaultId, bool pushAll,
                                                               std::optional<std::int64_t> watermark);
  platform::asio::awaitable<void> pullOnNotifyOnce(std::string vaultId, CloudChangeNotice notice);

  CloudSyncPorts ports_;
  bool syncing_ = false;
  std::optional<std::string> error_;
  std::map<std::string, std::shared_ptr<Flight>> fullRuns_;
  std::map<std::string, std::shared_ptr<Flight>> notifyPulls_;
  std::map<std::string, std::shared_ptr<Flight>> authFlights_;
  std::map<std::string, CloudTimerCancel> timers_;
};

}  // namespace obx::core::sync

// The live phase of peer-to-peer sync: once the initial exchange is done, both ends keep the channel
// and send each further change as a sealed "push" envelope within a second. Messages on the channel
// are JSON: "envelope" {envelope}, "sync_notify" {revision, aggregates?, sinceWatermarkHint?},
// "live_sync_state" {enabled}, "session_end" {reason}, "keepalive".
//
// Each end keeps two cursors per peer in `lan_sync_peers`: what it merged from the peer (the peer's
// key; the batch's `exportedAt`, and the hint it sends) and what it pushed to the peer (the key with
// ":pushed"; this device's clock read just before the pushed batch was built). An own edit is thus
// never skipped because the peer's last batch was exported later. Replay protection keeps, per
// direction, the last sequence received, apart from the sequences sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sync/cloud_notices.h"
#include "core/sync/lan_sync_envelope.h"
#include "core/sync/p2p_channel.h"
#include "core/sync/replica_sync.h"

namespace obx::core::sync {

inline constexpr std::int64_t kP2pLivePushDebounceMs = 500;
inline constexpr std::int64_t kP2pNotifyPullDebounceMs = 200;

// The key of the cursor of what this device pushed to `peerId`.
std::string p2pPushedCursorKey(const std::string& peerId);

struct P2pLiveOptions {
  std::string vaultId;
  std::string peerDeviceId;  // the key of the peer's cursors
  std::string role;          // "host" or "client"
  ReplicaSyncCryptoState crypto;
  std::int64_t pullSeq = 0;
  std::int64_t pushSeq = 0;
};

class P2pLiveSession : public std::enable_shared_from_this<P2pLiveSession> {
 public:
  P2pLiveSession(const SyncServices& services, P2pLiveOptions options, std::shared_ptr<DataChannel> channel,
                 CloudScheduler schedule);
  ~P2pLiveSession();

  // Takes the channel's frames (until the session ends).
  void attach();
  void enterLivePhase();
  // One message of the peer; failures inside are swallowed (the session stays open).
  void handleText(const std::string& text);
  // After a local change: the own push 500 ms after the last one (live and enabled only).
  void queuePush();
  // The own push now: nothing is sent without changes.
  void pushLiveDelta();
  // Only in the live phase: the switch, told to the peer.
  void setLiveEnabled(bool enabled);
  // "Sync once now": the own push, then the current delta sealed as "pull".
  void runManualSyncOnce();
  // A "sync_notify" with the next revision (entering the live phase if needed).
  void signalReady();
  void end(const std::string& reason);

  const std::string& phase() const { return phase_; }    // "initial_sync", "live", "ended"
  const std::string& status() const { return status_; }  // "syncing", "connected-idle", "live", "paused", "ended"
  bool liveEnabled() const { return liveEnabled_; }
  std::int64_t localRevision() const { return localRevision_; }
  std::int64_t lastRevisionFromPeer() const { return lastRevisionFromPeer_; }
  std::int64_t pushSeq() const { return options_.pushSeq; }

  // (status, phase) at every change.
  std::function<void(const std::string& status, const std::string& phase)> onStatus;
  // After each merge of the peer's envelope.
  std::function<void(const MergeNoticeCounts& counts)> onMerged;
  // Once the session ended (by either side or the channel).
  std::function<void(const std::string& reason)> onEnded;

 private:
  void setStatus(std::string status);
  void send(const nlohmann::json& message);
  void mergeEnvelope(const nlohmann::json& envelope);
  void onNotify(const nlohmann::json& message);
  nlohmann::json sealDelta(SyncDirection direction, std::int64_t seq, std::int64_t since, bool* hasChanges,
                           std::int64_t* builtAt);
  std::string idleStatus() const { return liveEnabled_ ? "connected-idle" : "paused"; }
  void cancel(CloudTimerCancel& timer);

  const SyncServices& services_;
  P2pLiveOptions options_;
  std::shared_ptr<DataChannel> channel_;
  CloudScheduler schedule_;
  std::string phase_ = "initial_sync";
  std::string status_ = "connected-idle";
  bool liveEnabled_ = true;
  std::int64_t localRevision_ = 0;
  std::int64_t lastRevisionFromPeer_ = 0;
  CloudTimerCancel pushTimer_;
  CloudTimerCancel notifyTimer_;
};

}  // namespace obx::core::sync

// Peer-to-peer sync between two devices of one vault over a direct data channel, with signalling by
// hand. The host offers (a link carrying the session seed and its complete WebRTC offer), the joining
// device answers, the user carries the answer back, and the channel opens. Then, over JSON messages:
// the joiner's "handshake_request" (the LAN sync handshake: transcript signed with the vault's key,
// ephemeral ECDH, pairing code), the host's "handshake_response" and its "pull" envelope (seq 1), the
// joiner's optional "push" (seq 1), and both ends stay on in the live phase (p2p_live.h) until either
// ends the session. Locking the vault ends hosting and the live session with "cancel".
//
// Everything runs on one executor: the connections' events and the timers arrive through `schedule`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/codec/message_wire.h"
#include "core/sync/lan_sync_vault.h"
#include "core/sync/p2p_channel.h"
#include "core/sync/p2p_live.h"

namespace obx::core::sync {

inline constexpr std::int64_t kP2pHostOfferLifetimeMs = 600'000;
inline constexpr std::int64_t kP2pHostStatusIntervalMs = 5'000;
inline constexpr std::int64_t kP2pMessageTimeoutMs = 30'000;

// Error codes; the messages are the exact texts shown.
inline constexpr const char* kP2pSyncDisabled = "p2p_sync_disabled";
inline constexpr const char* kP2pNoHostSession = "p2p_sync_host_session_inactive";
inline constexpr const char* kP2pNotEstablished = "p2p_sync_session_not_established";
inline constexpr const char* kP2pWrongVault = "p2p_sync_wrong_vault";
inline constexpr const char* kP2pOfferInvalid = "p2p_sync_offer_invalid";
inline constexpr const char* kP2pTimedOut = "p2p_sync_timed_out";
inline constexpr const char* kP2pPeerFailed = "p2p_sync_peer_failed";
inline constexpr const char* kP2pUnexpectedMessage = "p2p_sync_unexpected_message";
inline constexpr const char* kP2pSignalling = "p2p_sync_signalling_failed";

// The offer as the page keeps it ("obx:pendingP2pSyncSessionV1"): role, sessionId, keyDid, serverNonce
// (standard Base64), ephPubX, ephPubY, pairingCode?, offerSdp, deviceReplicaId?. Throws
// "p2p_sync_offer_invalid" with the codec's texts.
codec::ReplicaSyncSessionPayload readP2pSyncOffer(const nlohmann::json& value);
nlohmann::json p2pSyncOfferJson(const codec::ReplicaSyncSessionPayload& offer);

struct P2pSyncPorts {
  std::function<std::shared_ptr<PeerConnection>()> makePeer;
  CloudScheduler schedule;
  // The host sheet's status, at every change.
  std::function<void(const nlohmann::json& status)> hostStatus;
  // A live session's {vaultId, role, status, phase, liveEnabled, reason?}, at every change.
  std::function<void(const nlohmann::json& status)> liveStatus;
  // After each merge of a batch the peer sent (merge notices, the toast).
  std::function<void(const std::string& vaultId, const MergeNoticeCounts& counts)> mergeCompleted;
  // The hosting toggle `p2pReplicaSync`.
  std::function<bool()> featureEnabled;
};

class P2pSync : public std::enable_shared_from_this<P2pSync> {
 public:
  using Failure = std::exception_ptr;

  P2pSync(const SyncServices& services, P2pSyncPorts ports);
  ~P2pSync();

  // --- hosting ---
  // -> {deepLink, offerSdp, pairingCode}; the link expires after 10 minutes unless an answer came.
  void startHost(const std::string& vaultId, std::optional<std::string> pairingCode, bool usePairingCode,
                 const std::string& origin, std::function<void(nlohmann::json result, Failure failure)> done);
  // The joiner's answer; done once the channel is open (30 s at most).
  void applyHostAnswer(const std::string& answerSdp, std::function<void(Failure failure)> done);
  void stopHost(const std::string& reason = "complete");
  bool hostActive() const { return host_ != nullptr; }
  nlohmann::json hostStatus() const;

  // --- joining ---
  // The offer applied to a new answering connection: -> the answer SDP for the host.
  void acceptOffer(const std::string& vaultId, const codec::ReplicaSyncSessionPayload& offer,
                   std::function<void(std::string answerSdp, Failure failure)> done);
  // The run over the connection `acceptOffer` made: -> {pulledItems, pulledDeletes, pushedItems,
  // pushedDeletes}. `progress` gets {phase, done, total}.
  void runClient(const std::string& vaultId, const codec::ReplicaSyncSessionPayload& offer,
                 std::optional<std::string> pairingCode, bool push, bool live,
                 std::function<void(const nlohmann::json& progress)> progress,
                 std::function<void(nlohmann::json result, Failure failure)> done);

  // --- the live phase ---
  void queueLivePush(const std::string& vaultId);
  void setLiveEnabled(const std::string& vaultId, bool enabled);
  void runManualSyncOnce(const std::string& vaultId);
  void endLiveSession(const std::string& vaultId, const std::string& reason);
  // {active, role, status, phase, liveEnabled} of the vault's live session.
  nlohmann::json liveStatus(const std::string& vaultId) const;
  // The vault locked: hosting stops with "cancel", else its live session ends with "cancel".
  void teardownOnVaultLock(const std::string& vaultId);

 private:
  struct Host;
  struct Join;
  struct Live {
    std::shared_ptr<P2pLiveSession> session;
    std::shared_ptr<PeerConnection> peer;
    std::string role;
  };

  void publishHost();
  void armHostTimer();
  void onHostText(const std::string& text);
  void hostHandshake(const nlohmann::json& message);
  void failHost(const std::string& message);
  void startLive(const std::string& vaultId, const std::string& role, P2pLiveOptions options,
                 std::shared_ptr<DataChannel> channel, std::shared_ptr<PeerConnection> peer, bool enterNow);
  void publishLive(const std::string& vaultId, const std::string& reason = "");
  void forgetLive(const std::string& vaultId, const P2pLiveSession* session);

  void joinStep(const std::shared_ptr<Join>& join);
  void joinFailed(const std::shared_ptr<Join>& join, Failure failure);
  void onJoinText(const std::shared_ptr<Join>& join, const std::string& text);

  const SyncServices& services_;
  P2pSyncPorts ports_;
  std::unique_ptr<Host> host_;
  std::uint64_t hostGeneration_ = 0;
  // The answering connection made for an offer, by session id, until its run takes it.
  std::map<std::string, std::shared_ptr<PeerConnection>> answered_;
  std::map<std::string, Live> live_;
};

}  // namespace obx::core::sync

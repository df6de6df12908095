// The direct channel two devices sync over: a peer connection with no ICE servers and signalling by
// hand (complete offers and answers), and the ordered data channel "obx-replica-sync-v1" it opens.
// Peer-to-peer sync and the nearby bulk transfer speak through these interfaces only; the program's
// implementation is WebRTC, tests use the in-memory pair. Everything an implementation reports (text
// frames, the end of the channel) reaches the handlers on the executor the owner gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/sync/cloud_notices.h"
#include "core/util/bytes.h"

namespace obx::core::sync {

inline constexpr const char* kReplicaSyncChannelLabel = "obx-replica-sync-v1";
inline constexpr std::int64_t kDataChannelOpenTimeoutMs = 30'000;
inline constexpr const char* kDataChannelNotOpen = "WebRTC data channel is not open.";
inline constexpr const char* kDataChannelTimedOut = "WebRTC data channel timed out.";

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool isOpen() const = 0;
  // One text frame; throws "WebRTC data channel is not open." (code "p2p_channel_closed") when closed.
  virtual void send(const std::string& text) = 0;
  // One binary frame (the bulk transfer's chunk frames); refused as `send` is.
  virtual void sendBinary(const Bytes& bytes) = 0;
  virtual void close() = 0;

  // Text and binary frames as they arrive, and the end of the channel (once).
  std::function<void(const std::string& text)> onText;
  std::function<void(const Bytes& bytes)> onBinary;
  std::function<void()> onClose;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The offering side: creates the channel and answers with the complete offer SDP.
  virtual void createOffer(std::function<void(std::string sdp, std::string error)> done) = 0;
  // The offering side: applies the other side's answer.
  virtual void applyAnswer(const std::string& sdp, std::function<void(std::string error)> done) = 0;
  // The answering side: applies the offer and answers with the complete answer SDP.
  virtual void acceptOffer(const std::string& sdp, std::function<void(std::string answerSdp, std::string error)> done) = 0;
  // The channel once open (only one labelled "obx-replica-sync-v1" counts), or an error after 30 s.
  virtual void awaitChannel(std::function<void(std::shared_ptr<DataChannel> channel, std::string error)> done) = 0;
  virtual void close() = 0;
};

// Two open channels joined to each other: a frame sent on one is delivered to the other through
// `post` (never inside `send`), in order; closing one ends both.
std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> makeInMemoryChannelPair(CloudScheduler post);

}  // namespace obx::core::sync

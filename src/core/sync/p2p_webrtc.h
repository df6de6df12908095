// The program's peer connection: GStreamer's webrtcbin with libnice for ICE, no ICE servers (host
// candidates only, so two devices must reach each other directly), bundled into one transport. Offers
// and answers are complete: they are handed out only once ICE gathering has finished, so every
// candidate travels inside the SDP and no trickling is needed. webrtcbin reports from its own
// threads; everything reaches the owner through `post` (callable from any thread; delay 0 for an
// immediate call), never from inside a GStreamer thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/sync/p2p_channel.h"

namespace obx::core::sync {

struct WebRtcOptions {
  // The channel the offering side creates and the answering side accepts.
  std::string channelLabel = kReplicaSyncChannelLabel;
  std::int64_t openTimeoutMs = kDataChannelOpenTimeoutMs;
  // The only addresses to gather host candidates on; empty: every address of the machine but loopback
  // (libnice's choice). Tests name "127.0.0.1".
  std::vector<std::string> localAddresses;
  // A description is handed out at the latest this long after ICE gathering began, with the
  // candidates found by then (a machine without a network would otherwise gather for ever).
  std::int64_t gatheringLimitMs = 10'000;
};

// Whether webrtcbin and its plugins (nice, dtls, sctp) are installed; `why` names what is missing.
bool webRtcAvailable(std::string* why = nullptr);

// A new connection; "webrtc_unavailable" when webrtcbin cannot be made.
std::shared_ptr<PeerConnection> makeWebRtcPeerConnection(CloudScheduler post, WebRtcOptions options = {});

}  // namespace obx::core::sync

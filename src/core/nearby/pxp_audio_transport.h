// The session's frame transport over sound: the audio link (pxp_audio_link.h) coupled with the
// modem and an AudioEngine.
//
// Capture: blocks go into a ring of 96,000 samples (overwriting the oldest) unless this side is
// playing (a device does not listen to itself); one drain per executor turn feeds the modem
// receiver 4,096 samples at a time; decoded bursts are processed strictly in order. Receipts are
// played at once; delivered frames go to the first waiting receive(), else to a queue of 1 or 2
// (the oldest dropped when full).
//
// Playing: one burst at a time; then the receiver is reset and the transport waits for quiet
// (100 ms, then the in-band energy polled every 20 ms while above 0.001, at most 200 ms more).
// A burst that answers another one waits until 400 ms after that one was heard, so that the
// other side's quiet wait is over and it hears the answer from its first sample.
//
// Receipt timers: 2,000 ms (profile 1) or 3,000 ms (profile 2) counted from when the peer can have
// finished playing its receipt, i.e. after playback plus the airtime of one receipt burst.
//
// Turns: a send while the peer holds the token waits for it (a turn or a completed peer message)
// up to `turnWaitMs`; handing the turn over is skipped while a message is retained or a send is
// being prepared, since the token then passes with that message's acknowledged last fragment.
//
// Failures are PxpError (transport_closed, link_not_open, link_key_missing, timeout, audio_failed,
// decode_failed, mic_denied, resource_limit, no_transport) or the link's PxpAudioError.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/nearby/audio_engine.h"
#include "core/nearby/modem/modem.h"
#include "core/nearby/pxp_audio_link.h"
#include "core/nearby/pxp_capture.h"
#include "core/nearby/pxp_session.h"

namespace obx::core::nearby {

inline constexpr std::int64_t kPxpReceiveTimeoutMs = 20'000;
inline constexpr std::int64_t kPxpQuietWaitMs = 100;
inline constexpr std::int64_t kPxpQuietPollMs = 20;
inline constexpr std::int64_t kPxpQuietMaxExtraMs = 200;
inline constexpr double kPxpQuietEnergy = 0.001;
inline constexpr std::int64_t kPxpAnswerGapMs = 400;
inline constexpr std::int64_t kPxpCloseDrainMs = 5'000;
inline constexpr const char* kPxpWakeLockReason = "pxp-audio";

inline std::int64_t pxpReceiptTimeoutMs(int profile) { return profile == 2 ? 3000 : 2000; }

struct PxpAudioTransportOptions {
  int profile = 1;
  std::int64_t receiveTimeoutMs = kPxpReceiveTimeoutMs;
  std::optional<std::int64_t> ackTimeoutMs;  // per profile when absent
  int maxPendingFrames = 2;                  // 1 or 2
  std::int64_t turnWaitMs = kPxpDefaultRetryTimeoutMs;
  std::shared_ptr<AudioEngine> engine;
  std::shared_ptr<PxpClock> clock;  // steady time when absent
  // Holds (true) and releases (false) the screen wake lock with reason "pxp-audio".
  std::function<void(bool hold)> keepAwake;
};

class PxpAudioTransport : public PxpFrameTransport, public std::enable_shared_from_this<PxpAudioTransport> {
 public:
  struct Stats {
    std::size_t capturedSamples = 0;
    std::size_t droppedWhilePlaying = 0;
    std::size_t burstsPlayed = 0;
    std::size_t burstsHeard = 0;
    std::size_t ignoredBursts = 0;
    std::size_t framesDropped = 0;
  };

  static std::shared_ptr<PxpAudioTransport> create(asio::any_io_executor executor, PxpAudioTransportOptions options);
  ~PxpAudioTransport() override;

  const char* kind() const { return "audio"; }
  int profile() const { return profile_; }

  asio::awaitable<void> connect() override;
  asio::awaitable<void> send(Bytes frame, PxpSendOptions options) override;
  asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) override;
  asio::awaitable<void> close() override;

  bool hasAudioLink() const override { return true; }
  void openAudioLink(const PxpAudioLinkOpening& opening) override;
  void installSessionLinkKeys(const crypto::SecretBytes& tx, const crypto::SecretBytes& rx,
                              PxpDirection direction) override;
  void beginBootstrapAudioGrace(const std::string& finalRetryId, std::int64_t nowMs) override;
  void acceptReadyAsImplicitAudioReceipt() override;
  void clearBootstrapAudioGrace() override;
  asio::awaitable<void> yieldAudioToken() override;
  void releaseRetry(const std::string& retryId) override;

  // Capture blocks as the engine gives them (also the entry of the fuzzer and the benchmark).
  void onCapture(std::span<const float> samples);
  const Stats& stats() const { return stats_; }
  bool hasToken() const { return link_ && link_->hasToken(); }
  PxpAudioLink* link() { return link_.get(); }

 private:
  PxpAudioTransport(asio::any_io_executor executor, PxpAudioTransportOptions options);

  using ReceiptKey = std::tuple<int, int, int>;
  enum class ReceiptOutcome { Pending, Ack, Nack, TimedOut, Failed };
  struct ReceiptWaiter {
    std::shared_ptr<PxpSignal> signal;
    ReceiptOutcome outcome = ReceiptOutcome::Pending;
    std::exception_ptr failure;
  };
  struct ReceiveWaiter {
    std::shared_ptr<PxpSignal> signal;
    std::optional<Bytes> frame;
  };

  void checkOpen(bool needConnected) const;
  void scheduleDrain();
  void drain();
  void processBursts();
  asio::awaitable<void> processLoop();
  asio::awaitable<void> processOne(modem::PhyDecode decode);
  void deliver(Bytes frame);
  void settleReceipt(const ReceiptKey& key, ReceiptOutcome outcome);
  void failReceiptWaits(std::exception_ptr failure);
  void tokenMayHaveChanged();
  // Frames the session does not track (receipts, NACKs) are never released by it: once all their
  // fragments were acknowledged, the next message or turn takes their place.
  void releaseAcknowledged(const std::string& keep);
  asio::awaitable<void> playBurst(const PxpLinkBurst& burst);
  asio::awaitable<void> transmitUntilAcknowledged(const std::string& retryId, int fragmentIndex);

  asio::any_io_executor executor_;
  int profile_;
  std::int64_t receiveTimeoutMs_;
  std::int64_t ackTimeoutMs_;
  std::int64_t receiptAirMs_ = 0;
  std::size_t maxPendingFrames_;
  std::int64_t turnWaitMs_;
  std::shared_ptr<AudioEngine> engine_;
  std::shared_ptr<PxpClock> clock_;
  std::function<void(bool)> keepAwake_;

  std::unique_ptr<PxpAudioLink> link_;
  std::unique_ptr<PxpCaptureDecoder> capture_;
  bool drainScheduled_ = false;
  std::deque<modem::PhyDecode> decoded_;
  bool processing_ = false;
  std::map<ReceiptKey, std::shared_ptr<ReceiptWaiter>> receiptWaiters_;
  std::deque<std::shared_ptr<ReceiveWaiter>> receivers_;
  std::deque<Bytes> queued_;
  std::vector<std::shared_ptr<PxpSignal>> tokenWaiters_;
  std::deque<std::shared_ptr<PxpSignal>> playQueue_;
  bool playLocked_ = false;
  std::optional<std::int64_t> lastHeardMs_;
  int sendsActive_ = 0;
  std::string acknowledgedRetryId_;
  std::uint64_t compatCounter_ = 0;
  std::uint64_t turnCounter_ = 0;
  bool connected_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool playing_ = false;
  bool sessionKeys_ = false;
  bool wakeHeld_ = false;
  Stats stats_;
};

// The latest high-frequency self-test of this engine ("unknown" before the first run) and the
// capabilities it gives: 66, plus 32 once the latest test passed.
class PxpUltrasonicProbe {
 public:
  // A fresh engine listens, plays the profile-1 chirp at gain 0.5 and passes when the highest
  // profile-1 energy of a captured block reaches 0.001 by 100 ms after playback. Any failure counts
  // as unsupported. The engine is disposed.
  asio::awaitable<bool> probe(asio::any_io_executor executor, std::shared_ptr<AudioEngine> engine, PxpClock& clock);
  const std::string& latest() const { return latest_; }
  std::uint8_t localPxpCaps() const;

 private:
  std::string latest_ = "unknown";
};

// The transport two parties with these capabilities can share for the bootstrap's profile:
// "No compatible PXP transport." (no_transport) when none.
struct PxpTransportSelection {
  int audioProfile = 1;
};
PxpTransportSelection choosePxpAudioTransport(const PxpBootstrap& bootstrap, bool initiator, std::uint8_t localCaps);

}  // namespace obx::core::nearby

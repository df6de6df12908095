/*
 * Carries frames between two devices as sound, with only one side playing at a time. Captured
 * samples go through a decoder into a burst queue, and a single loop hands each burst to the link,
 * which yields a frame, a receipt to play back, or a verdict on one of our own fragments. Sending
 * needs the link's turn token and repeats each fragment until its receipt arrives. Playback is
 * serialised, and the microphone is ignored while it lasts. The call order is openAudioLink, then
 * connect, then send and receive, then close. A band energy meter, a speaker-to-microphone
 * self-test and the choice of profile complete it.
 */
#include "core/nearby/pxp_audio_transport.h"

#include <algorithm>
#include <cmath>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {

namespace {

[[noreturn]] void transportFail(const char* code, const std::string& message) { throw pxpError(code, message); }

// Picks out failures that say nothing about our own exchange: a burst that did not authenticate,
// had a bad header or came too late. processOne counts and drops these, while other errors end the
// pending receipt waits.
bool isIgnorableBurstFailure(const std::exception& error) {
  const auto* failure = dynamic_cast<const core::Error*>(&error);
  if (failure == nullptr) return false;
  const std::string& code = failure->code();
  return code == pxp_audio_link_code::kAuthFailed || code == pxp_audio_link_code::kHeaderInvalid ||
         code == pxp_audio_link_code::kBootstrapExpired;
}

// How long a receipt burst sounds: the receipt time-out runs from when the peer can have played
// all of it, since at this modem's rate a receipt alone lasts longer than a second.
std::int64_t receiptAirtimeMs(int profile) {
  // Encodes a dummy receipt with no payload and a zeroed tag just to count its samples, so the
  // figure follows the modem's real framing.
  modem::PhyHeaderFields fields;
  fields.profile = profile;
  fields.kind = static_cast<int>(modem::PhyKind::Ack);
  fields.flags = modem::kFlagLastFragment;
  fields.sid = Bytes(modem::kSidBytes, 0);
  fields.fragmentCount = 1;
  fields.frameLen = 1;
  const std::size_t samples =
      modem::encodePhyDataBurst(modem::encodePhyHeader(fields), {}, Bytes(modem::kAuthTagBytes, 0), profile).size();
  // Rounds up so the wait is not cut short: at a rate of 48000, 48001 samples would give 1001 ms,
  // not 1000.
  return static_cast<std::int64_t>((samples * 1000 + modem::kPxpSampleRate - 1) / modem::kPxpSampleRate);
}

}  // namespace

// ---- clock ----

namespace {

class SteadyPxpClock : public PxpClock {
 public:
  explicit SteadyPxpClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  Cancel schedule(std::int64_t delayMs, std::function<void()> fn) override {
    // The handler and the returned Cancel both own the timer, so it outlives this call. Cancelling
    // completes the wait with an error and skips fn, but a handler already queued with success
    // still runs, so callbacks must check whether they are still wanted.
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    timer->expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, delayMs)));
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& error) {
      if (!error) fn();
    });
    return [timer] { timer->cancel(); };
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<PxpClock> makeSteadyPxpClock(asio::any_io_executor executor) {
  return std::make_shared<SteadyPxpClock>(std::move(executor));
}

// Returns true if something else set the signal and false on time-out. On time-out it sets the
// signal itself, which both resumes the wait and leaves a mark: deliver() reads an already set
// signal as a receiver that has given up.
asio::awaitable<bool> pxpWaitFor(std::shared_ptr<PxpSignal> done, PxpClock& clock, std::int64_t timeoutMs) {
  auto timedOut = std::make_shared<bool>(false);
  PxpClock::Cancel cancel = clock.schedule(timeoutMs, [done, timedOut] {
    // Guards against a timer that fires just after the signal was set, which would otherwise turn
    // a success into a time-out.
    if (!done->isSet()) {
      *timedOut = true;
      done->set();
    }
  });
  co_await done->wait();
  cancel();
  co_return !*timedOut;
}

asio::awaitable<void> pxpSleep(asio::any_io_executor executor, PxpClock& clock, std::int64_t ms) {
  // Nothing else holds this signal, so only the time-out can end the wait.
  auto never = std::make_shared<PxpSignal>(executor);
  co_await pxpWaitFor(never, clock, ms);
}

// ---- analyser ----

void PxpBandAnalyser::push(std::span<const float> samples) {
  for (float s : samples) {
    // filled_ counts every sample pushed and is not wrapped, so it gives both the next write slot
    // and whether the ring has filled once.
    window_[filled_ % window_.size()] = s;
    ++filled_;
  }
}

// Returns the root mean square of the smoothed spectrum magnitudes inside the profile's band. Each
// call also advances the smoothing, so the result depends on how often it is called, not just on
// the samples.
double PxpBandAnalyser::inBandEnergy(int profile) {
  constexpr std::size_t n = 256;
  double low = 12000, high = 16000;
  if (profile == 2) low = 1200, high = 3000;
  std::array<double, n> x{};
  const std::size_t newest = filled_;
  for (std::size_t i = 0; i < n; ++i) {
    // Reads from oldest to newest, with zeros in front until the ring is full. With 100 samples
    // pushed, i below 156 gives 0 and i = 156 reads slot 0; with 300 pushed, i = 0 reads slot 44,
    // the oldest one left. This needs window_ to hold exactly n entries.
    const double sample = filled_ < n && i < n - filled_ ? 0.0 : window_[(newest + i) % n];
    // Blackman window with alpha 0.16.
    const double a = 2 * M_PI * static_cast<double>(i) / n;
    x[i] = sample * (0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a));
  }
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Taking k * i modulo n leaves the angle equivalent, since it repeats every n steps, and
      // keeps the arguments to cos and sin small.
      const double a = -2 * M_PI * static_cast<double>(k * i % n) / n;
      re += x[i] * std::cos(a);
      im += x[i] * std::sin(a);
    }
    const double magnitude = std::sqrt(re * re + im * im) / n;
    // A steady magnitude of 1 starting from zero reads 0.25 after one call and 0.4375 after two,
    // so a sudden sound takes several calls to show fully.
    smoothed_[k] = 0.75 * smoothed_[k] + 0.25 * magnitude;
  }
  const double binWidth = static_cast<double>(rate_) / n;
  // The band is widened outwards to whole bins. At a rate of 48000 a bin is 187.5 Hz wide, so
  // profile 2 covers bins 6 to 16 and the other band 64 to 86. If the band lies above half the
  // rate, first exceeds last and the result is 0.
  const auto first = static_cast<std::size_t>(std::floor(low / binWidth));
  const auto last = std::min<std::size_t>(n / 2, static_cast<std::size_t>(std::ceil(high / binWidth)));
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = first; k <= last; ++k) {
    const double db = 20 * std::log10(smoothed_[k]);
    // A bin at exactly zero gives minus infinity; it is left out of the average instead of pulling
    // it down.
    if (!std::isfinite(db)) continue;
    // Undoing the decibels with a divisor of 10 gives the squared magnitude, which is why the
    // return value takes a square root.
    sum += std::pow(10.0, db / 10);
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// ---- transport ----

std::shared_ptr<PxpAudioTransport> PxpAudioTransport::create(asio::any_io_executor executor,
                                                             PxpAudioTransportOptions options) {
  // Instances must be owned by a shared_ptr, because the capture, drain and processing paths rely
  // on weak_from_this and shared_from_this.
  return std::shared_ptr<PxpAudioTransport>(new PxpAudioTransport(std::move(executor), std::move(options)));
}

PxpAudioTransport::PxpAudioTransport(asio::any_io_executor executor, PxpAudioTransportOptions options)
    : executor_(std::move(executor)),
      profile_(options.profile),
      receiveTimeoutMs_(options.receiveTimeoutMs),
      ackTimeoutMs_(options.ackTimeoutMs.value_or(pxpReceiptTimeoutMs(options.profile))),
      maxPendingFrames_(static_cast<std::size_t>(std::max(0, options.maxPendingFrames))),
      turnWaitMs_(options.turnWaitMs),
      engine_(std::move(options.engine)),
      clock_(options.clock ? std::move(options.clock) : makeSteadyPxpClock(executor_)),
      keepAwake_(std::move(options.keepAwake)) {
  if (profile_ != 1 && profile_ != 2)
    throw modem::PxpAudioError("invalid_profile", "invalid audio profile: " + std::to_string(profile_));
  // The raw option is tested, not maxPendingFrames_, which was already raised to at least 0 so
  // that a negative number could not wrap into a huge size.
  if (options.maxPendingFrames != 1 && options.maxPendingFrames != 2)
    transportFail("resource_limit", "Invalid PXP audio frame queue bound.");
  if (!engine_) transportFail("audio_failed", "No audio engine.");
  // Encodes a burst, so it has to come after the profile check above.
  receiptAirMs_ = receiptAirtimeMs(profile_);
}

// Covers a transport dropped without close(). After close() wakeHeld_ is false, so the wake hold
// is not released twice.
PxpAudioTransport::~PxpAudioTransport() {
  if (link_) link_->close();
  if (wakeHeld_ && keepAwake_) keepAwake_(false);
}

// While close() is draining, closing_ is set but closed_ is not: calls that need a connection are
// refused, yet playBurst, which passes false, may still finish a receipt.
void PxpAudioTransport::checkOpen(bool needConnected) const {
  if (closed_ || (needConnected && closing_)) transportFail("transport_closed", "PXP audio transport is closed.");
  if (needConnected && !connected_) transportFail("link_not_open", "PXP audio transport is not connected.");
}

void PxpAudioTransport::openAudioLink(const PxpAudioLinkOpening& opening) {
  checkOpen(false);
  if (opening.bootstrapTxKey == nullptr || opening.bootstrapRxKey == nullptr)
    transportFail("link_key_missing", "Audio transport requires non-extractable link keys.");
  // Left empty when decoding throws, so malformed text and a wrong length end in the same error
  // below.
  std::optional<Bytes> sid;
  try {
    sid = util::base64UrlDecode(opening.sid);
  } catch (const std::exception&) {
  }
  if (!sid || sid->size() != modem::kSidBytes) throw modem::PxpAudioError(pxp_audio_link_code::kLinkInvalid, "Audio link SID must be 12 bytes.");
  // Any other value keeps the current profile. The receipt time-out and airtime depend on the
  // profile, so both are recomputed next.
  if (opening.profile == 1 || opening.profile == 2) profile_ = opening.profile;
  ackTimeoutMs_ = pxpReceiptTimeoutMs(profile_);
  receiptAirMs_ = receiptAirtimeMs(profile_);
  if (link_) link_->close();
  PxpAudioLinkOptions options;
  options.role = opening.role == PxpRole::Initiator ? PxpLinkRole::Initiator : PxpLinkRole::Responder;
  options.profile = profile_;
  options.sid = *sid;
  options.negotiationAttempt = opening.negotiationAttempt;
  // The link gets its own copies of the keys, so the caller keeps ownership of the ones it passed
  // in.
  options.bootstrapTx = opening.bootstrapTxKey->clone();
  options.bootstrapRx = opening.bootstrapRxKey->clone();
  link_ = std::make_unique<PxpAudioLink>(std::move(options));
  capture_ = std::make_unique<PxpCaptureDecoder>(profile_, ByteView(*sid));
  // A new link starts without session keys, so send() and yieldAudioToken() fall back to the
  // bootstrap phase until installSessionLinkKeys runs.
  sessionKeys_ = false;
}

asio::awaitable<void> PxpAudioTransport::connect() {
  checkOpen(false);
  if (connected_) co_return;
  if (!link_) transportFail("link_key_missing", "Audio transport requires non-extractable link keys.");
  engine_->enableSpeaker();
  // The transport holds the engine and the engine is given this callback, so a strong pointer here
  // could keep both alive in a cycle.
  std::weak_ptr<PxpAudioTransport> weak = weak_from_this();
  engine_->enableMic([weak](std::span<const float> samples) {
    if (auto self = weak.lock()) self->onCapture(samples);
  });
  connected_ = true;
  if (keepAwake_) {
    keepAwake_(true);
    wakeHeld_ = true;
  }
}

void PxpAudioTransport::onCapture(std::span<const float> samples) {
  // Our own bursts would otherwise be picked up and decoded. playing_ stays set through the quiet
  // wait after playback, so the echo is dropped as well.
  if (!capture_ || closed_ || playing_) {
    if (playing_) stats_.droppedWhilePlaying += samples.size();
    return;
  }
  stats_.capturedSamples += samples.size();
  capture_->write(samples);
  scheduleDrain();
}

void PxpAudioTransport::scheduleDrain() {
  if (drainScheduled_) return;
  drainScheduled_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before draining so that audio arriving from here on can post another drain; until
      // then, further chunks share the one already posted.
      self->drainScheduled_ = false;
      self->drain();
    }
  });
}

void PxpAudioTransport::drain() {
  // Checked again because the transport may have closed or begun playing since the drain was
  // posted. Samples skipped for playback are picked up by the reschedule at the end of playBurst.
  if (!capture_ || closed_ || playing_ || capture_->buffered() == 0) return;
  std::vector<modem::PhyDecode> bursts;
  try {
    bursts = capture_->drain(engine_->captureSampleRate());
  } catch (const std::exception&) {
    failReceiptWaits(std::current_exception());
    return;
  }
  if (bursts.empty()) return;
  stats_.burstsHeard += bursts.size();
  for (auto& burst : bursts) decoded_.push_back(std::move(burst));
  // playBurst measures its answer gap from this moment.
  lastHeardMs_ = clock_->nowMs();
  processBursts();
}

void PxpAudioTransport::processBursts() {
  if (processing_) return;
  processing_ = true;
  // The completion handler holds a strong reference, keeping the transport alive while the loop
  // runs, and it clears the flag even if the loop ends with an exception.
  asio::co_spawn(executor_, processLoop(), [self = shared_from_this()](std::exception_ptr) { self->processing_ = false; });
}

asio::awaitable<void> PxpAudioTransport::processLoop() {
  while (!decoded_.empty() && !closed_) {
    modem::PhyDecode next = std::move(decoded_.front());
    decoded_.pop_front();
    co_await processOne(std::move(next));
  }
  processing_ = false;
}

asio::awaitable<void> PxpAudioTransport::processOne(modem::PhyDecode decode) {
  if (!link_) co_return;
  std::exception_ptr failure;
  try {
    PxpIncomingBurst burst{std::move(decode.header), std::move(decode.parentBytes), std::move(decode.authTag)};
    const std::optional<modem::PhyKind> kind = PxpAudioLink::burstKind(burst.header);
    if (kind == modem::PhyKind::Ack || kind == modem::PhyKind::Nack) {
      const PxpReceiptKind receipt = link_->acceptReceiptInput(burst);
      // Rebuilds, low byte first, the key that transmitUntilAcknowledged registered from txSeq,
      // messageId and fragmentIndex. Bytes 0x34 and 0x12 at offsets 6 and 7 give 0x1234. Both
      // sides of this match must change together.
      const ReceiptKey key{burst.header[6] | (burst.header[7] << 8), burst.header[8] | (burst.header[9] << 8),
                           burst.header[22]};
      settleReceipt(key, receipt == PxpReceiptKind::Ack ? ReceiptOutcome::Ack : ReceiptOutcome::Nack);
      tokenMayHaveChanged();
      co_return;
    }
    PxpIncomingResult result = link_->acceptIncoming(burst, clock_->nowMs());
    tokenMayHaveChanged();
    // The frame is handed over before the receipt is played, so the receiver does not wait for the
    // sound. The loop does wait, and later bursts stay in decoded_ until the receipt is out.
    if (result.delivery) deliver(std::move(result.delivery->frame));
    if (result.receipt) co_await playBurst(*result.receipt);
  } catch (const std::exception& error) {
    if (isIgnorableBurstFailure(error)) {
      ++stats_.ignoredBursts;
      co_return;
    }
    failure = std::current_exception();
  }
  // An error that is not ignorable reaches the senders: each pending receipt wait ends and
  // rethrows it from send() or yieldAudioToken().
  if (failure) failReceiptWaits(failure);
}

void PxpAudioTransport::deliver(Bytes frame) {
  while (!receivers_.empty()) {
    auto waiter = receivers_.front();
    receivers_.pop_front();
    // A set signal means this receiver timed out but was still listed; giving it the frame would
    // lose the frame.
    if (waiter->signal->isSet()) continue;
    waiter->frame = std::move(frame);
    waiter->signal->set();
    return;
  }
  // When the queue is full the oldest frame is wiped and dropped in favour of the new one. With a
  // bound of 1, the latest frame replaces the one waiting.
  if (queued_.size() >= maxPendingFrames_) {
    crypto::wipe(queued_.front());
    queued_.pop_front();
    ++stats_.framesDropped;
  }
  queued_.push_back(std::move(frame));
}

void PxpAudioTransport::settleReceipt(const ReceiptKey& key, ReceiptOutcome outcome) {
  auto found = receiptWaiters_.find(key);
  // A late or repeated receipt finds no waiter and is ignored.
  if (found == receiptWaiters_.end()) return;
  auto waiter = found->second;
  receiptWaiters_.erase(found);
  if (waiter->outcome != ReceiptOutcome::Pending) return;
  waiter->outcome = outcome;
  waiter->signal->set();
}

void PxpAudioTransport::failReceiptWaits(std::exception_ptr failure) {
  // The map is emptied before any waiter is woken, so resumed code can register new waits without
  // disturbing this loop. The clear() is there because a moved-from map has unspecified contents.
  auto waiters = std::move(receiptWaiters_);
  receiptWaiters_.clear();
  for (auto& [key, waiter] : waiters) {
    if (waiter->outcome != ReceiptOutcome::Pending) continue;
    waiter->outcome = ReceiptOutcome::Failed;
    waiter->failure = failure;
    waiter->signal->set();
  }
}

void PxpAudioTransport::tokenMayHaveChanged() {
  if (!link_ || !link_->hasToken()) return;
  auto waiters = std::move(tokenWaiters_);
  tokenWaiters_.clear();
  for (auto& waiter : waiters) waiter->set();
}

asio::awaitable<void> PxpAudioTransport::playBurst(const PxpLinkBurst& burst) {
  auto turn = std::make_shared<PxpSignal>(executor_);
  // Waiting bursts play in order of arrival. On waking, the lock has already been passed to this
  // call.
  if (playLocked_) {
    playQueue_.push_back(turn);
    co_await turn->wait();
  }
  playLocked_ = true;
  std::exception_ptr failure;
  try {
    checkOpen(false);
    // Leaves the peer a gap between the last burst heard and our answer; if that much time has
    // already gone by, playback starts at once.
    if (lastHeardMs_) {
      const std::int64_t wait = *lastHeardMs_ + kPxpAnswerGapMs - clock_->nowMs();
      if (wait > 0) co_await pxpSleep(executor_, *clock_, wait);
    }
    // The transport may have closed during the waits above.
    checkOpen(false);
    std::vector<float> samples = modem::encodePhyDataBurst(burst.header, burst.fragment, burst.tag, profile_);
    playing_ = true;
    try {
      co_await engine_->playSamples(std::move(samples), profile_, 1.0);
    } catch (const std::exception&) {
      transportFail("audio_failed", "Playback failed.");
    }
    ++stats_.burstsPlayed;
    // Drops whatever the receiver had half decoded before playback, since the samples missed
    // meanwhile break its continuity.
    if (capture_) capture_->resetReceiver();
    co_await pxpSleep(executor_, *clock_, kPxpQuietWaitMs);
    // After the fixed wait, keeps polling until the band falls quiet, but for a bounded time so
    // that steady noise cannot hold the lock for good.
    for (std::int64_t extra = 0; extra < kPxpQuietMaxExtraMs && engine_->inBandEnergy(profile_) > kPxpQuietEnergy;
         extra += kPxpQuietPollMs)
      co_await pxpSleep(executor_, *clock_, kPxpQuietPollMs);
  } catch (...) {
    // Kept and rethrown at the end, so that the flags are reset and the next burst gets its turn
    // even when playback fails.
    failure = std::current_exception();
  }
  playing_ = false;
  playLocked_ = false;
  while (!playQueue_.empty()) {
    auto next = playQueue_.front();
    playQueue_.pop_front();
    // Taken again on behalf of the next waiter before it resumes; otherwise a new caller could
    // slip in between and two bursts would overlap.
    playLocked_ = true;
    next->set();
    break;
  }
  if (capture_ && capture_->buffered() > 0) scheduleDrain();
  if (failure) std::rethrow_exception(failure);
}

// Sends one fragment and repeats it after each nack or time-out. There is no attempt count here:
// the loop ends on an ack, on the message being released, or on an exception, such as the one
// checkOpen throws once closing begins.
asio::awaitable<void> PxpAudioTransport::transmitUntilAcknowledged(const std::string& retryId, int fragmentIndex) {
  for (;;) {
    checkOpen(true);
    // Looked up afresh on each round, because the message can be released while this coroutine is
    // suspended.
    const PxpLinkMessage* retained = link_->retained();
    // READY stood in for this message's receipt and released it.
    if (retained == nullptr || retained->retryId != retryId) co_return;
    const PxpLinkBurst burst = link_->recordAttempt(retryId, fragmentIndex);
    const ReceiptKey key{burst.fields.txSeq, burst.fields.messageId, burst.fields.fragmentIndex};
    auto waiter = std::make_shared<ReceiptWaiter>();
    waiter->signal = std::make_shared<PxpSignal>(executor_);
    // Registered before playback, since the wait can be settled while playBurst is still
    // suspended. In that case the timer below is skipped.
    receiptWaiters_[key] = waiter;
    co_await playBurst(burst);
    if (waiter->outcome == ReceiptOutcome::Pending) {
      // The clock starts only once playback and its quiet wait are over. With a time-out of 1500
      // ms and a receipt lasting 1200 ms, the wait would be 2700 ms.
      PxpClock::Cancel cancel = clock_->schedule(ackTimeoutMs_ + receiptAirMs_, [waiter] {
        if (waiter->outcome != ReceiptOutcome::Pending) return;
        waiter->outcome = ReceiptOutcome::TimedOut;
        waiter->signal->set();
      });
      co_await waiter->signal->wait();
      cancel();
    }
    // Removes the entry only if it is still this attempt's, so a newer waiter under the same key
    // is left alone.
    if (receiptWaiters_.count(key) != 0 && receiptWaiters_[key] == waiter) receiptWaiters_.erase(key);
    switch (waiter->outcome) {
      case ReceiptOutcome::Ack:
        co_return;
      case ReceiptOutcome::Failed:
        std::rethrow_exception(waiter->failure);
      default:
        break;  // a nack or a time-out: the same fragment again
    }
  }
}

asio::awaitable<void> PxpAudioTransport::send(Bytes frame, PxpSendOptions options) {
  checkOpen(true);
  // To repeat a message, the caller must pass the same retryId again; a generated one such as
  // compat-1 differs on every call.
  const std::string retryId = options.retryId.empty() ? "compat-" + std::to_string(++compatCounter_) : options.retryId;
  PxpAuthPhase phase = sessionKeys_ ? PxpAuthPhase::Session : PxpAuthPhase::Bootstrap;
  if (options.authPhase == "bootstrap") phase = PxpAuthPhase::Bootstrap;
  if (options.authPhase == "session") phase = PxpAuthPhase::Session;
  // While this is above zero, yieldAudioToken() will not give the turn away.
  ++sendsActive_;
  std::exception_ptr failure;
  try {
    const PxpLinkMessage* retained = link_->retained();
    const bool retransmission = retained != nullptr && retained->retryId == retryId;
    // A message the link still retains may be repeated without waiting for the turn.
    if (!retransmission && !link_->hasToken()) {
      // The peer holds the turn: wait for it to hand it over or to finish a message of its own.
      auto gained = std::make_shared<PxpSignal>(executor_);
      tokenWaiters_.push_back(gained);
      const bool got = co_await pxpWaitFor(gained, *clock_, turnWaitMs_);
      checkOpen(true);
      // The token is checked again because it may have arrived just as the wait ran out.
      if (!got && !link_->hasToken())
        throw modem::PxpAudioError(pxp_audio_link_code::kTokenRequired, "Local peer does not own the audio token.");
    }
    // An acknowledged message stays retained until a later call gets here with another retryId, so
    // a repeat of the same one still finds it.
    releaseAcknowledged(retryId);
    const int count = static_cast<int>(link_->prepareSend(frame, retryId, phase).fragments.size());
    // One fragment at a time: the next is not played until the previous one is settled.
    for (int i = 0; i < count; ++i) co_await transmitUntilAcknowledged(retryId, i);
    acknowledgedRetryId_ = retryId;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and on failure alike, so the frame's bytes are wiped either way.
  crypto::wipe(frame);
  --sendsActive_;
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> PxpAudioTransport::yieldAudioToken() {
  // Sends started just before this call (the ACK spawned beside the wait for READY) register first.
  co_await asio::post(executor_, asio::use_awaitable);
  if (closed_ || !link_ || !connected_ || !link_->hasToken()) co_return;
  releaseAcknowledged("");
  // An unacknowledged message or a running send still needs the turn, so it is kept and the call
  // returns quietly.
  if (link_->retained() != nullptr || sendsActive_ > 0) co_return;
  const std::string retryId = "turn-" + std::to_string(++turnCounter_);
  const PxpAuthPhase phase = sessionKeys_ ? PxpAuthPhase::Session : PxpAuthPhase::Bootstrap;
  link_->prepareTurn(retryId, phase);
  std::exception_ptr failure;
  try {
    co_await transmitUntilAcknowledged(retryId, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  // Unlike a message from send(), the turn message is released whether or not it was acknowledged.
  if (link_) link_->releaseRetry(retryId);
  if (failure) std::rethrow_exception(failure);
}

// Returns a queued frame first, otherwise waits. An empty result means time-out or close. A
// timeoutMs of 0 or less selects the configured default.
asio::awaitable<std::optional<Bytes>> PxpAudioTransport::receive(std::int64_t timeoutMs) {
  if (!queued_.empty()) {
    Bytes frame = std::move(queued_.front());
    queued_.pop_front();
    co_return frame;
  }
  if (closed_) co_return std::nullopt;
  auto waiter = std::make_shared<ReceiveWaiter>();
  waiter->signal = std::make_shared<PxpSignal>(executor_);
  receivers_.push_back(waiter);
  co_await pxpWaitFor(waiter->signal, *clock_, timeoutMs > 0 ? timeoutMs : receiveTimeoutMs_);
  co_return std::move(waiter->frame);
}

void PxpAudioTransport::releaseAcknowledged(const std::string& keep) {
  const PxpLinkMessage* retained = link_ ? link_->retained() : nullptr;
  // Releases only a message whose fragments all went through in send(), never the one the caller
  // asks to keep.
  if (retained != nullptr && retained->retryId != keep && retained->retryId == acknowledgedRetryId_)
    link_->releaseRetry(retained->retryId);
}

void PxpAudioTransport::releaseRetry(const std::string& retryId) {
  if (link_) link_->releaseRetry(retryId);
}

void PxpAudioTransport::installSessionLinkKeys(const crypto::SecretBytes& tx, const crypto::SecretBytes& rx,
                                               PxpDirection) {
  if (!link_) transportFail("link_key_missing", "Audio transport requires non-extractable link keys.");
  link_->installSessionKeys(tx.clone(), rx.clone());
  // From here on, sends that name no phase use the session keys.
  sessionKeys_ = true;
}

void PxpAudioTransport::beginBootstrapAudioGrace(const std::string& finalRetryId, std::int64_t) {
  // The grace runs on this transport's clock, whatever clock the session keeps.
  if (link_) link_->beginBootstrapGrace(finalRetryId, clock_->nowMs());
}

// Once the link accepts READY as the receipt, every pending wait counts as acknowledged, and the
// senders continue without hearing a separate ack. If the link declines, nothing changes.
void PxpAudioTransport::acceptReadyAsImplicitAudioReceipt() {
  if (!link_) return;
  if (!link_->acceptReadyAsImplicitBootstrapReceipt()) return;
  auto waiters = std::move(receiptWaiters_);
  receiptWaiters_.clear();
  for (auto& [key, waiter] : waiters) {
    if (waiter->outcome != ReceiptOutcome::Pending) continue;
    waiter->outcome = ReceiptOutcome::Ack;
    waiter->signal->set();
  }
}

void PxpAudioTransport::clearBootstrapAudioGrace() {
  if (link_) link_->clearBootstrapGraceAfterReadyReceipt();
}

asio::awaitable<void> PxpAudioTransport::close() {
  if (closed_ || closing_) co_return;
  closing_ = true;
  // A receipt being played (often the ack of the peer's last frame) finishes first: without it the
  // peer would repeat that frame until it gives up.
  for (std::int64_t waited = 0; (processing_ || playLocked_) && waited < kPxpCloseDrainMs; waited += kPxpQuietPollMs)
    co_await pxpSleep(executor_, *clock_, kPxpQuietPollMs);
  // Set before the waiters are woken, so whatever resumes sees a closed transport. Receivers
  // return empty, and sends waiting for the turn fail in checkOpen.
  closed_ = true;
  if (link_) link_->close();
  if (capture_) {
    capture_->clear();
    capture_->resetReceiver();
  }
  decoded_.clear();
  failReceiptWaits(std::make_exception_ptr(pxpError("transport_closed", "PXP audio transport is closed.")));
  auto receivers = std::move(receivers_);
  receivers_.clear();
  for (auto& waiter : receivers) waiter->signal->set();
  for (auto& waiter : tokenWaiters_) waiter->set();
  tokenWaiters_.clear();
  for (auto& frame : queued_) crypto::wipe(frame);
  queued_.clear();
  if (wakeHeld_ && keepAwake_) keepAwake_(false);
  wakeHeld_ = false;
  if (connected_) engine_->disableMic();
  engine_->dispose();
  co_return;
}

// ---- self-test and transport choice ----

asio::awaitable<bool> PxpUltrasonicProbe::probe(asio::any_io_executor executor, std::shared_ptr<AudioEngine> engine,
                                                PxpClock& clock) {
  bool passed = false;
  try {
    // Shared with the callback, so the value stays valid even if the engine calls back after this
    // coroutine has ended.
    auto highest = std::make_shared<double>(0.0);
    std::weak_ptr<AudioEngine> weakEngine = engine;
    engine->enableMic([highest, weakEngine](std::span<const float>) {
      if (auto e = weakEngine.lock()) *highest = std::max(*highest, e->inBandEnergy(1));
    });
    engine->enableSpeaker();
    std::vector<float> chirp = modem::encodePhyChirp(1);
    co_await engine->playSamples(std::move(chirp), 1, 0.5);
    // Gives the last of the chirp time to reach the microphone before the peak is read.
    co_await pxpSleep(executor, clock, 100);
    passed = *highest >= kPxpQuietEnergy;
  } catch (const std::exception&) {
    passed = false;
  }
  // The engine is disposed of on either outcome, so the probe needs one of its own, not one a
  // transport will use.
  try {
    engine->disableMic();
    engine->dispose();
  } catch (const std::exception&) {
  }
  latest_ = passed ? "supported" : "unsupported";
  co_return passed;
}

std::uint8_t PxpUltrasonicProbe::localPxpCaps() const {
  // Profile 2 is offered unconditionally, profile 1 only while the latest probe result is a pass.
  return static_cast<std::uint8_t>(kPxpCapAudio | kPxpCapProfile2 | (latest_ == "supported" ? kPxpCapProfile1 : 0));
}

PxpTransportSelection choosePxpAudioTransport(const PxpBootstrap& bootstrap, bool initiator, std::uint8_t localCaps) {
  const std::uint8_t peerCaps = bootstrap.caps;
  const std::optional<std::uint8_t> requested =
      bootstrap.audioProfile == 1 || bootstrap.audioProfile == 2
          ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(bootstrap.audioProfile))
          : std::nullopt;
  // The arguments are swapped by role so that both devices pass the responder's capabilities first
  // and the initiator's second, and so ask the same question.
  const std::optional<PxpTransportChoice> choice = initiator ? selectPxpTransport(peerCaps, localCaps, requested)
                                                             : selectPxpTransport(localCaps, peerCaps, requested);
  if (!choice) transportFail("no_transport", "No compatible PXP transport.");
  if (choice->transport != kPxpTransportAudio) transportFail("no_transport", "PXP v2 supports local audio only.");
  return PxpTransportSelection{choice->audioProfile};
}

}  // namespace obx::core::nearby

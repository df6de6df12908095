/*
 * Plays and records through one server connection made on first use: enabling the speaker or the
 * microphone connects, settles the stream rate and opens the stream it needs. Server callbacks run
 * on the main loop's own thread and post what they bring to the executor, where the receiver and
 * the waiting playbacks are served. Calls from other threads hold the loop's lock while they touch
 * server objects. Teardown closes streams, then context, then loop, and ends pending playbacks as
 * failed; afterwards the engine cannot be used again.
 */
#include "core/nearby/pulse_audio_engine.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/nearby/modem/modem.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/pxp_session.h"

namespace obx::core::nearby {

namespace {

constexpr std::size_t kPrimingSamples = 12'000;  // a quarter second at 48 kHz
constexpr std::size_t kWarmUpThreshold = 12'000;
constexpr std::int64_t kWarmUpMs = 150;
constexpr std::int64_t kPollMs = 5;

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Must be owned by a shared_ptr: capture blocks carry a weak pointer to the engine, so a block
// still queued when the last owner goes is dropped and does not keep the engine alive.
class PulseAudioEngine : public AudioEngine, public std::enable_shared_from_this<PulseAudioEngine> {
 public:
  PulseAudioEngine(asio::any_io_executor executor, PulseAudioEngineOptions options)
      : executor_(std::move(executor)), options_(std::move(options)), analyser_(modem::kPxpSampleRate) {}
  ~PulseAudioEngine() override { teardown(); }

  void enableSpeaker() override {
    connectContext("audio_failed", "Playback failed.");
    if (playback_) return;
    playback_ = openStream(false);
    if (!playback_) fail("audio_failed", "Playback failed.");
    // Priming: a quarter second of near-silence wakes the output without delaying the first burst.
    std::vector<float> silence(kPrimingSamples, 0.0f);
    LoopLock lock(loop_);
    pa_stream_write(playback_, silence.data(), silence.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  void enableMic(SampleSink onSamples) override {
    connectContext("mic_denied", "No microphone was found on this device.");
    // Set before the stream opens, so the first block finds its receiver; with the microphone
    // already on, the call just swaps the receiver.
    sink_ = std::move(onSamples);
    if (record_) return;
    record_ = openStream(true);
    if (!record_) fail("mic_denied", "No microphone was found on this device.");
  }

  void disableMic() override {
    sink_ = nullptr;
    if (!loop_ || !record_) return;
    LoopLock lock(loop_);
    pa_stream_set_read_callback(record_, nullptr, nullptr);
    pa_stream_disconnect(record_);
    pa_stream_unref(record_);
    record_ = nullptr;
  }

  asio::awaitable<double> playSamples(std::vector<float> samples, int profile, double gain) override {
    enableSpeaker();
    // Runs once per engine, ahead of the first burst of more than 12,000 samples. The flag is set
    // before the chirp is awaited, so a second call arriving meanwhile does not send another.
    if (!warmedUp_ && samples.size() > kWarmUpThreshold) {
      warmedUp_ = true;
      std::vector<float> chirp = modem::encodePhyChirp(profile);
      co_await playRaw(std::move(chirp), gain);
      asio::steady_timer pause(executor_, std::chrono::milliseconds(kWarmUpMs));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Taken before the samples are moved away, and without the chirp or the pause: 24,000 samples
    // give 500 ms.
    const double durationMs = 1000.0 * static_cast<double>(samples.size()) / modem::kPxpSampleRate;
    co_await playRaw(std::move(samples), gain);
    co_return durationMs;
  }

  double inBandEnergy(int profile) override { return analyser_.inBandEnergy(profile); }
  int captureSampleRate() const override { return rate_ > 0 ? rate_ : modem::kPxpSampleRate; }
  void dispose() override { teardown(); }

 private:
  [[noreturn]] static void fail(const char* code, const std::string& message) { throw pxpError(code, message); }

  // Blocks the calling thread, testing under the lock and sleeping outside it so that the loop's
  // thread can make progress. The condition is tested before the time limit, so a limit of 0 still
  // gets one test. Callers here also let the condition hold on failure, so true is not yet success
  // and they check the final state afterwards.
  static bool waitUntil(pa_threaded_mainloop* loop, std::int64_t timeoutMs, const std::function<bool()>& done) {
    for (std::int64_t waited = 0;; waited += kPollMs) {
      {
        LoopLock lock(loop);
        if (done()) return true;
      }
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  void connectContext(const char* code, const char* message) {
    // A connect that fails once the loop exists also goes through teardown, which sets this flag:
    // later calls then fail at once and a retry needs a new engine.
    if (disposed_) fail(code, message);
    if (context_) return;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) fail(code, message);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Obx Vault");
    // Nearby sound must reach the modem unaltered.
    pa_proplist_sets(props, PA_PROP_FILTER_SUPPRESS, "echo-cancel");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "obx-nearby", props);
    pa_proplist_free(props);
    if (!context_ || pa_threaded_mainloop_start(loop_) < 0) {
      teardown();
      fail(code, message);
    }
    bool ready = false;
    {
      // The loop is already running, so the lock is needed here. With autospawn off, a server that
      // is not running makes the connect fail instead of being started.
      LoopLock lock(loop_);
      if (pa_context_connect(context_, options_.server ? options_.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
        ready = false;
      } else {
        ready = true;
      }
    }
    if (ready) {
      // The wait also ends when the context has failed or closed, so the second check tells a
      // ready context from a dead one.
      ready = waitUntil(loop_, options_.connectTimeoutMs, [this] {
                const pa_context_state_t state = pa_context_get_state(context_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
              }) &&
              [this] {
                LoopLock lock(loop_);
                return pa_context_get_state(context_) == PA_CONTEXT_READY;
              }();
    }
    if (!ready) {
      teardown();
      fail(code, message);
    }
    if (options_.rate > 0) {
      rate_ = options_.rate;
    } else {
      rate_ = 0;
      bool answered = false;
      {
        LoopLock lock(loop_);
        const char* sink = options_.sink ? options_.sink->c_str() : "@DEFAULT_SINK@";
        // The callback comes on the loop's thread with the lock held: first with the sink's
        // details, then with a nonzero eol, or with just the latter on an error. The rate is thus
        // stored before the flag that ends the wait. Releasing the operation does not cancel it.
        pa_operation* op = pa_context_get_sink_info_by_name(
            context_, sink,
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
              auto* self = static_cast<PulseAudioEngine*>(user);
              if (eol == 0 && info != nullptr) self->rate_ = static_cast<int>(info->sample_spec.rate);
              if (eol != 0) self->sinkAnswered_ = true;
            },
            this);
        if (op) pa_operation_unref(op);
      }
      answered = waitUntil(loop_, options_.connectTimeoutMs, [this] { return sinkAnswered_; });
      if (!answered || rate_ <= 0) rate_ = modem::kPxpSampleRate;
    }
    // Rebuilt before a stream opens, because the analyser must match the rate at which blocks will
    // arrive.
    analyser_ = PxpBandAnalyser(rate_);
  }

  // Returns a ready stream that the caller must release, or null with the stream already released.
  // The first lock scope closes before the wait: held across it, the lock would stop the loop's
  // thread and the stream could not become ready.
  pa_stream* openStream(bool record) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate_), 1};
    pa_stream* stream = nullptr;
    {
      LoopLock lock(loop_);
      stream = pa_stream_new(context_, record ? "obx-nearby-capture" : "obx-nearby-playback", &spec, nullptr);
      if (!stream) return nullptr;
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      int result = 0;
      if (record) {
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // At 48 kHz this is 4 * 48,000 / 50 = 3,840 bytes, or 960 samples; at 44.1 kHz it is 3,528
        // bytes, or 882 samples.
        attr.fragsize = static_cast<std::uint32_t>(sizeof(float) * static_cast<std::size_t>(rate_) / 50);  // 20 ms
        pa_stream_set_read_callback(stream, &PulseAudioEngine::onRead, this);
        std::string source = options_.source.value_or("");
        result = pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags);
      } else {
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        std::string sink = options_.sink.value_or("");
        result = pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr,
                                            nullptr);
      }
      if (result < 0) {
        pa_stream_unref(stream);
        return nullptr;
      }
    }
    const bool ready = waitUntil(loop_, options_.connectTimeoutMs, [stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    LoopLock lock(loop_);
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return nullptr;
    }
    return stream;
  }

  // On the main loop's thread: copies what arrived and hands it to the executor.
  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseAudioEngine*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      // Zero bytes means nothing is buffered and there is nothing to drop. Null data with a size
      // is a hole in the recording: the block stays zero-filled, which keeps the timing, and the
      // hole must still be dropped.
      if (bytes == 0) break;
      std::vector<float> block(bytes / sizeof(float), 0.0f);
      if (data != nullptr) std::memcpy(block.data(), data, block.size() * sizeof(float));
      pa_stream_drop(stream);
      std::weak_ptr<PulseAudioEngine> weak = self->weak_from_this();
      asio::post(self->executor_, [weak, block = std::move(block)] {
        auto engine = weak.lock();
        if (!engine || engine->disposed_) return;
        engine->analyser_.push(block);
        if (engine->sink_) engine->sink_(block);
      });
    }
  }

  // Writes the samples (resampled to the stream's rate) and answers once the server played them.
  asio::awaitable<void> playRaw(std::vector<float> samples, double gain) {
    if (!playback_ || disposed_) fail("audio_failed", "Playback failed.");
    if (rate_ != modem::kPxpSampleRate) samples = modem::resampleSinc64(samples, modem::kPxpSampleRate, rate_);
    for (float& s : samples) s = static_cast<float>(s * gain);
    auto done = std::make_shared<PxpSignal>(executor_);
    auto outcome = std::make_shared<int>(0);  // 1 played, -1 failed
    {
      // The whole burst at once: the server buffers it, so a late executor cannot leave a gap in
      // the middle of a burst.
      LoopLock lock(loop_);
      if (pa_stream_get_state(playback_) != PA_STREAM_READY ||
          pa_stream_write(playback_, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        fail("audio_failed", "Playback failed.");
    }
    {
      // The context belongs to the engine until the drain answers: a drain still pending when the
      // stream goes away is cancelled without its callback, and teardown frees it then.
      LoopLock lock(loop_);
      // Held by pointer so that the address given to the server stays valid while the vector
      // grows.
      drains_.push_back(std::make_unique<DrainContext>(DrainContext{this, executor_, done, outcome}));
      DrainContext* context = drains_.back().get();
      pa_operation* op = pa_stream_drain(
          playback_,
          [](pa_stream*, int success, void* user) {
            // On the loop's thread, its lock held.
            auto* ctx = static_cast<DrainContext*>(user);
            // Posted, so that the outcome and the signal are touched on the executor and need no
            // lock.
            asio::post(ctx->executor, [done = ctx->done, outcome = ctx->outcome, success] {
              *outcome = success ? 1 : -1;
              done->set();
            });
            // Must come last: it destroys ctx, whose signal and outcome the posted handler has
            // already copied.
            ctx->owner->forgetDrain(ctx);
          },
          context);
      if (!op) {
        forgetDrain(context);
        fail("audio_failed", "Playback failed.");
      }
      pa_operation_unref(op);
    }
    // Bounded: the samples' own duration and a margin.
    const auto boundMs = static_cast<std::int64_t>(1000 * samples.size() / static_cast<std::size_t>(rate_)) + 5'000;
    asio::steady_timer bound(executor_, std::chrono::milliseconds(boundMs));
    bound.async_wait([done](const boost::system::error_code& error) {
      if (!error) done->set();
    });
    co_await done->wait();
    bound.cancel();
    if (*outcome != 1) fail("audio_failed", "Playback failed.");
  }

  // May run more than once: after the first pass loop_ is null and it returns early. It must not
  // run on the loop's thread, since stopping the loop waits for that thread.
  void teardown() {
    disposed_ = true;
    sink_ = nullptr;
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      for (pa_stream** stream : {&record_, &playback_}) {
        if (*stream == nullptr) continue;
        pa_stream_set_read_callback(*stream, nullptr, nullptr);
        pa_stream_disconnect(*stream);
        pa_stream_unref(*stream);
        *stream = nullptr;
      }
      if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    // The lock has to be released first, or the loop's thread could not finish and the stop would
    // hang. Once stopped, no callback can run, so drains_ is used below without the lock.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    // Drains the stream's end cancelled: their playbacks end now, as failed, not at their bound.
    for (const auto& drain : drains_) {
      asio::post(drain->executor, [done = drain->done, outcome = drain->outcome] {
        *outcome = -1;
        done->set();
      });
    }
    drains_.clear();
  }

  // One pending drain. The raw owner pointer holds because the callback needs the running loop,
  // which teardown stops before the engine goes.
  struct DrainContext {
    PulseAudioEngine* owner;
    asio::any_io_executor executor;
    std::shared_ptr<PxpSignal> done;
    std::shared_ptr<int> outcome;
  };

  // With the loop's lock held (or the loop stopped).
  void forgetDrain(const DrainContext* context) {
    std::erase_if(drains_, [context](const std::unique_ptr<DrainContext>& held) { return held.get() == context; });
  }

  asio::any_io_executor executor_;
  PulseAudioEngineOptions options_;
  PxpBandAnalyser analyser_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* playback_ = nullptr;
  pa_stream* record_ = nullptr;
  SampleSink sink_;
  int rate_ = 0;
  bool sinkAnswered_ = false;
  bool warmedUp_ = false;
  bool disposed_ = false;
  std::vector<std::unique_ptr<DrainContext>> drains_;  // drains not answered yet
};

}  // namespace

// Nothing is contacted here; the first enable or playback call connects, and blocks while it waits
// for the server.
std::shared_ptr<AudioEngine> makePulseAudioEngine(asio::any_io_executor executor, PulseAudioEngineOptions options) {
  return std::make_shared<PulseAudioEngine>(std::move(executor), std::move(options));
}

}  // namespace obx::core::nearby

// The PulseAudio engine against a private server with a null sink: both parties play into the sink
// and capture its monitor, so each hears the other (and itself) as through a room.
#include "core/nearby/pulse_audio_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_audio_transport.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/sound_handoff.h"
#include "core/util/encoding.h"

extern char** environ;

namespace obx::core::nearby {
namespace pulse_test {

namespace fs = std::filesystem;

// `pulseaudio -n` with only a null sink and a native socket in a private folder; stopped (by its
// process id) when the object goes.
class PrivatePulseServer {
 public:
  // Blocks until the socket exists or about 10 seconds (200 waits of 50 ms) have gone by. A failed
  // spawn or a late start does not throw; tests ask running() before they go on.
  explicit PrivatePulseServer(int rate) {
    // A writable array, because mkdtemp puts the folder's name into it in place.
    char pattern[] = "/tmp/obx-pulse-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string socket = (dir_ / "native").string();
    const std::string sink = "module-null-sink sink_name=obx_room rate=" + std::to_string(rate) + " channels=1";
    const std::string native = "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
    // Staying in the foreground keeps pid_ the server's own process, so the destructor's signals
    // reach it; the idle setting keeps the server up while no client is connected.
    std::vector<std::string> args = {OBX_PULSEAUDIO, "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--log-target=stderr", "-L", sink, "-L", native};
    // Replaces the whole environment, so the server's home and runtime paths lie in the private
    // folder, apart from a sound server of the user running the test.
    std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                    "PULSE_RUNTIME_PATH=" + dir_.string(), "PATH=/usr/bin:/bin"};
    // The pointers lead into args and env, which must stay unchanged until the spawn; a null
    // pointer ends both lists.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The process id is not to be relied on after a failed spawn, so it is put back to -1, which
    // makes running() false and the destructor skip its signals.
    if (posix_spawn(&pid_, OBX_PULSEAUDIO, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    server = "unix:" + socket;
    // Bounded wait for the socket.
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PrivatePulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Gives the server about 2 seconds (100 waits of 20 ms) to end. Once it has been collected
      // here, the next waitpid returns -1, not 0, so no kill goes to a process id that may be in
      // use again.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool running() const { return pid_ > 0 && fs::exists(dir_ / "native"); }

  PulseAudioEngineOptions engineOptions(int rate = 0) const {
    PulseAudioEngineOptions options;
    options.server = server;
    options.sink = "obx_room";
    // The monitor carries back what is played into the sink, which is how engines on this server
    // hear each other.
    options.source = "obx_room.monitor";
    options.rate = rate;
    return options;
  }

  std::string server;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// How a spawned coroutine ended: done with an empty code is success. The completion handler keeps
// a reference to it, so it must outlive the run of the io_context.
struct Ended {
  bool done = false;
  std::string code;
};

void spawnEnded(asio::io_context& io, std::function<asio::awaitable<void>()> body, Ended& ended) {
  asio::co_spawn(io, std::move(body), [&ended](std::exception_ptr error) {
    ended.done = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const core::Error& e) {
      ended.code = e.code() + ": " + e.what();
    } catch (const std::exception& e) {
      ended.code = e.what();
    }
  });
}

// Runs `io` until `done` or `limit` of wall time.
bool runFor(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped, and without the restart later run_for
    // calls would return at once. The condition is looked at between slices of 50 ms, so the limit
    // can be overrun by about one slice.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(PulseAudioEngine, SelfTestPassesThroughTheSinkAndFailsWithoutAServer) {
  PrivatePulseServer pulse(48000);
  ASSERT_TRUE(pulse.running());
  asio::io_context io;
  auto clock = makeSteadyPxpClock(io.get_executor());
  PxpUltrasonicProbe probe;
  struct Case {
    const char* name;
    PulseAudioEngineOptions options;
    bool passes;
  };
  PulseAudioEngineOptions nowhere;
  nowhere.server = "unix:/nonexistent/obx-pulse";
  nowhere.connectTimeoutMs = 1'000;
  // One probe serves both cases, so the second must also replace the result kept from the first.
  for (const Case& c : {Case{"null sink", pulse.engineOptions(), true}, Case{"no server", nowhere, false}}) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of what is expected, so a probe that throws before it answers fails
    // the test.
    bool passed = !c.passes;
    Ended ended;
    spawnEnded(
        io,
        [&, engine = makePulseAudioEngine(io.get_executor(), c.options)]() -> asio::awaitable<void> {
          passed = co_await probe.probe(io.get_executor(), engine, *clock);
        },
        ended);
    ASSERT_TRUE(runFor(io, [&] { return ended.done; }, std::chrono::seconds(30)));
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(probe.latest(), c.passes ? "supported" : "unsupported");
    // The two values differ in a single bit: 98 - 66 = 32, set when the probe passes.
    EXPECT_EQ(probe.localPxpCaps(), c.passes ? 98 : 66);
  }
}

// HELLO, ACK, READY and a payload of about 300 bytes between two engines on one null sink.
// Closing the engine while a burst is still playing: the stream's drain is cancelled without an
// answer, and the playback ends at once as failed instead of waiting out its bound.
TEST(PulseAudioEngine, ClosingDuringAPlaybackEndsItAsFailed) {
  PrivatePulseServer pulse(48000);
  ASSERT_TRUE(pulse.running());
  asio::io_context io;
  std::shared_ptr<AudioEngine> engine = makePulseAudioEngine(io.get_executor(), pulse.engineOptions());
  // Connects and opens the stream before the coroutine starts, so the blocking waits do not eat
  // into the 300 ms below.
  engine->enableSpeaker();
  Ended ended;
  spawnEnded(
      io,
      [&]() -> asio::awaitable<void> {
        // 288,000 samples are 6 seconds, far more than the 300 ms the test runs before closing;
        // being over 12,000 samples, they also bring the warm-up chirp first.
        co_await engine->playSamples(std::vector<float>(6 * 48000, 0.1f), 1, 1.0);
      },
      ended);
  io.run_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(ended.done);
  engine->dispose();
  // The 3 seconds tell the two endings apart: the margin in a playback's time bound is 5 seconds
  // alone, so one that waited for its bound would not be done by then.
  ASSERT_TRUE(runFor(io, [&] { return ended.done; }, std::chrono::seconds(3)));
  EXPECT_EQ(ended.code.rfind("audio_failed", 0), 0u) << ended.code;
}

TEST(PulseAudioEngine, TwoEnginesRunANearbySessionThroughANullSink) {
  struct Case {
    int sinkRate;
    int initiatorRate;  // 0: the sink's
    int responderRate;
  };
  // In the second case the initiator follows the sink at 44.1 kHz and resamples from 48 kHz, while
  // the responder keeps 48 kHz streams and leaves the conversion to the server.
  for (const Case& c : {Case{48000, 0, 0}, Case{44100, 0, 48000}}) {
    SCOPED_TRACE(c.sinkRate);
    PrivatePulseServer pulse(c.sinkRate);
    ASSERT_TRUE(pulse.running());
    asio::io_context io;
    std::shared_ptr<AudioEngine> engines[2] = {makePulseAudioEngine(io.get_executor(), pulse.engineOptions(c.initiatorRate)),
                                               makePulseAudioEngine(io.get_executor(), pulse.engineOptions(c.responderRate))};
    std::shared_ptr<PxpAudioTransport> transports[2];
    for (int side : {0, 1}) {
      PxpAudioTransportOptions options;
      options.engine = engines[side];
      transports[side] = PxpAudioTransport::create(io.get_executor(), std::move(options));
    }
    const std::int64_t epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    auto offer = PxpSession::createInitiatorBootstrap(epochMs);
    // Set before the code is built and parsed, so both sessions work from the same parsed
    // bootstrap with these values.
    offer.fields.sid = Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    offer.fields.bootstrapAuthenticator = Bytes(16, 0x33);
    offer.fields.audioProfile = 1;
    offer.fields.phyRev = 2;
    const PxpBootstrap bootstrap = parsePxpBootstrapQr(buildPxpBootstrapQr(offer.fields), epochMs).bootstrap;
    // Declared before the sessions, which are given its address, so it is destroyed after them.
    PxpSessionRegistry registry;
    std::unique_ptr<PxpSession> sessions[2];
    for (int side : {0, 1}) {
      PxpSessionOptions options;
      options.role = side == 0 ? PxpRole::Initiator : PxpRole::Responder;
      options.bootstrap = bootstrap;
      options.transport = transports[side];
      options.claimBootstrap = [] { return true; };
      options.registry = &registry;
      sessions[side] = std::make_unique<PxpSession>(io.get_executor(), std::move(options));
    }
    std::vector<PxpAppPayload> received;
    sessions[1]->registerAppPayloadHandler([&](const PxpAppPayload& payload) -> asio::awaitable<void> {
      received.push_back(payload);
      co_return;
    });
    Bytes body(290);
    // The values wrap at 256: index 51 gives 256, stored as 0. The pattern repeats after 256
    // bytes, so the body's last 34 equal its first 34.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 5 + 1);
    Ended initiator, responder;
    spawnEnded(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sessions[0]->runInitiatorHandshake(std::move(offer.keyPair));
          co_await sessions[0]->sendAppPayload(encodePxpAppPayload("test", body));
          co_await sessions[0]->sendDone();
        },
        initiator);
    spawnEnded(io, [&]() { return sessions[1]->runResponder(); }, responder);
    ASSERT_TRUE(runFor(io, [&] { return initiator.done && responder.done; }, std::chrono::seconds(240)));
    EXPECT_EQ(initiator.code, "");
    EXPECT_EQ(responder.code, "");
    // Exactly one, so a payload delivered twice fails as well.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(engines[0]->captureSampleRate(), c.initiatorRate == 0 ? c.sinkRate : c.initiatorRate);
  }
}

// A message wire played once by the hand-off and heard by a listener on the same sink, also when the
// listener's microphone runs at 44.1 kHz (its capture is resampled to 48 kHz for the decoder).
TEST(PulseAudioEngine, ASoundHandOffIsHeardThroughANullSink) {
  struct Case {
    int sinkRate;
    int playerRate;  // 0: the sink's
    int listenerRate;
  };
  // In the second case the player sends a 48 kHz stream to a 44.1 kHz sink, and the listener takes
  // the sink's rate, so its capture comes at 44.1 kHz.
  for (const Case& c : {Case{48000, 0, 0}, Case{44100, 48000, 0}}) {
    SCOPED_TRACE(c.sinkRate);
    PrivatePulseServer pulse(c.sinkRate);
    ASSERT_TRUE(pulse.running());
    asio::io_context io;
    auto clock = makeSteadyPxpClock(io.get_executor());
    auto listenerEngine = makePulseAudioEngine(io.get_executor(), pulse.engineOptions(c.listenerRate));
    std::optional<SoundListenResult> heard;
    int levels = 0;
    auto listener = std::make_shared<SoundHandoffListener>(
        listenerEngine, clock, [&](double) { ++levels; }, [&](SoundListenResult result) { heard = std::move(result); });
    // Started before the player, since the wire is played a single time and a late listener would
    // miss its beginning.
    listener->start();
    // The player gets a factory, not the listener's engine, so the two sides use separate engines
    // and meet in the sink.
    SoundHandoffPlayer player(io.get_executor(), [&] { return makePulseAudioEngine(io.get_executor(), pulse.engineOptions(c.playerRate)); });
    const std::string text = "https://vault.example/?m=a-message-played-once-as-sound";
    const Bytes wire(text.begin(), text.end());
    Ended played;
    spawnEnded(io, [&]() { return player.play(wire); }, played);
    ASSERT_TRUE(runFor(io, [&] { return played.done && heard.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(played.code, "");
    EXPECT_EQ(heard->outcome, "wire");
    EXPECT_EQ(heard->wire, wire);
    EXPECT_GT(levels, 0);
    EXPECT_EQ(listenerEngine->captureSampleRate(), c.listenerRate == 0 ? c.sinkRate : c.listenerRate);
    listener->cancel();
  }
}

}  // namespace pulse_test
}  // namespace obx::core::nearby

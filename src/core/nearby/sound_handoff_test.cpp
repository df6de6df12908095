/*
 * Tests both ends of the sound hand-off without audio hardware or real waiting. Listener tests
 * push encoded bursts through an engine fed by hand and read the outcome and levels that the
 * callbacks record. The player test runs coroutines against the simulated air, whose playback list
 * shows what was really sounded. Timeouts and playback lengths pass on the virtual clock.
 */
#include "core/nearby/sound_handoff.h"

#include <gtest/gtest.h>

#include "core/nearby/pxp_error.h"
#include "core/nearby/pxp_session.h"
#include "core/nearby/simulated_audio.h"

namespace obx::core::nearby {
namespace sound_handoff_test {

// A microphone fed by the test at a rate of its choice.
class FedEngine : public AudioEngine {
 public:
  // `rate` is merely what the engine reports; `feed` passes samples on unchanged, so a test can
  // make the reported rate differ from the real one.
  FedEngine(int rate, bool mic) : rate_(rate), mic_(mic) {}
  void enableSpeaker() override {}
  void enableMic(SampleSink sink) override {
    if (!mic_) throw pxpError("mic_denied", "No microphone was found on this device.");
    sink_ = std::move(sink);
  }
  void disableMic() override { sink_ = nullptr; }
  asio::awaitable<double> playSamples(std::vector<float>, int, double) override { co_return 0.0; }
  double inBandEnergy(int) override { return 0; }
  int captureSampleRate() const override { return rate_; }
  void dispose() override { sink_ = nullptr; }
  void feed(const std::vector<float>& samples) {
    // The sink is checked before each block because the listener turns the microphone off once it
    // has an outcome; the rest of the audio is then dropped.
    for (std::size_t at = 0; at < samples.size() && sink_; at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, samples.size() - at);
      sink_(std::span<const float>(samples.data() + at, n));
    }
  }

 private:
  int rate_;
  bool mic_;
  SampleSink sink_;
};

// Builds a wire with a fixed five-byte head and a repeatable body, so `size` must be at least 5.
// Body bytes wrap at 256: index 5 gives 35, index 37 gives 259 - 256 = 3.
Bytes messageWire(std::size_t size) {
  Bytes wire(size);
  wire[0] = 'O';
  wire[1] = 'B';
  wire[2] = 6;
  wire[3] = 0;
  wire[4] = 3;
  for (std::size_t i = 5; i < size; ++i) wire[i] = static_cast<std::uint8_t>(i * 7);
  return wire;
}

// The burst as a microphone at `rate` hears it, with quiet around it.
std::vector<float> heardAt(const Bytes& wire, int rate) {
  // Half a second of silence at 48 kHz on each side of the burst, so it does not begin at the
  // first sample fed or end at the last.
  std::vector<float> air(24'000, 0.0f);
  const auto burst = modem::encodeMsgAudioBurst(wire, 1).samples;
  air.insert(air.end(), burst.begin(), burst.end());
  air.insert(air.end(), 24'000, 0.0f);
  for (float& v : air) v *= 0.5f;
  return rate == modem::kPxpSampleRate ? air : modem::resampleSinc64(air, modem::kPxpSampleRate, rate);
}

struct Listened {
  std::optional<SoundListenResult> result;
  std::vector<double> levels;
};

// The callbacks hold `out` by reference, so it must outlive the listener; the tests declare it
// first for that reason.
std::shared_ptr<SoundHandoffListener> listen(std::shared_ptr<AudioEngine> engine, std::shared_ptr<PxpClock> clock,
                                             Listened& out) {
  auto listener = std::make_shared<SoundHandoffListener>(
      std::move(engine), std::move(clock), [&out](double level) { out.levels.push_back(level); },
      [&out](SoundListenResult result) { out.result = std::move(result); });
  listener->start();
  return listener;
}

TEST(SoundHandoff, AListenerAtAnotherRateHearsTheWire) {
  // The decoder works at 48 kHz: a microphone at 44.1 kHz is resampled on the way in. Fed unresampled
  // (a listener that took the device's blocks for 48 kHz ones), the same audio yields nothing.
  struct Case {
    int captureRate;
    int reportedRate;
    const char* outcome;
  };
  const Bytes wire = messageWire(120);
  // The third case feeds 44.1 kHz audio from an engine that claims 48 kHz. The listener then skips
  // the needed resampling, and an empty outcome means that nothing was decoded.
  for (const Case& c : {Case{48'000, 48'000, "wire"}, Case{44'100, 44'100, "wire"}, Case{44'100, 48'000, ""}}) {
    SCOPED_TRACE(c.captureRate);
    SCOPED_TRACE(c.reportedRate);
    auto clock = std::make_shared<VirtualPxpClock>();
    auto engine = std::make_shared<FedEngine>(c.reportedRate, true);
    Listened heard;
    auto listener = listen(engine, clock, heard);
    engine->feed(heardAt(wire, c.captureRate));
    EXPECT_EQ(heard.result ? heard.result->outcome : "", c.outcome);
    if (heard.result && heard.result->outcome == std::string("wire")) EXPECT_EQ(heard.result->wire, wire);
  }
}

TEST(SoundHandoff, ListeningEndsWithItsOutcome) {
  auto clock = std::make_shared<VirtualPxpClock>();
  {
    SCOPED_TRACE("nothing heard for 30 s");
    auto engine = std::make_shared<FedEngine>(48'000, true);
    Listened heard;
    auto listener = listen(engine, clock, heard);
    engine->feed(std::vector<float>(48'000, 0.0f));
    EXPECT_FALSE(heard.result);
    const std::int64_t started = clock->nowMs();
    // The timer is due at exactly 30,000 ms after the start. Asking for one millisecond less finds
    // nothing due and leaves the clock where it was; the next call, with the full time, fires it.
    EXPECT_FALSE(clock->advance(started + kSoundListenTimeoutMs - 1));
    EXPECT_FALSE(heard.result);
    EXPECT_TRUE(clock->advance(started + kSoundListenTimeoutMs));
    ASSERT_TRUE(heard.result);
    EXPECT_EQ(heard.result->outcome, "timeout");
  }
  {
    SCOPED_TRACE("a nearby session wire");
    auto engine = std::make_shared<FedEngine>(48'000, true);
    Listened heard;
    auto listener = listen(engine, clock, heard);
    // An ordinary wire becomes a session wire by its action code at index 4. The burst itself is
    // intact, so the decoder delivers it and the listener turns it down by content.
    Bytes session = messageWire(87);
    session[4] = kPxpSessionActionCode;
    engine->feed(heardAt(session, 48'000));
    ASSERT_TRUE(heard.result);
    EXPECT_EQ(heard.result->outcome, "version");
  }
  {
    SCOPED_TRACE("no microphone");
    auto engine = std::make_shared<FedEngine>(48'000, false);
    Listened heard;
    auto listener = listen(engine, clock, heard);
    // No audio is fed: the engine throws from `enableMic` inside `start()`, so the outcome is
    // there as soon as `listen` returns.
    ASSERT_TRUE(heard.result);
    EXPECT_EQ(heard.result->outcome, "mic_denied");
  }
  {
    SCOPED_TRACE("the level follows the input");
    auto engine = std::make_shared<FedEngine>(48'000, true);
    Listened heard;
    auto listener = listen(engine, clock, heard);
    // Exactly one block of 4,096 samples, hence one level. The RMS of a constant 0.5 is 0.5, and
    // from a level of 0 that gives 0.75 x 0 + 0.25 x 0.5 = 0.125.
    engine->feed(std::vector<float>(4096, 0.5f));
    ASSERT_EQ(heard.levels.size(), 1u);
    EXPECT_NEAR(heard.levels[0], 0.125, 1e-9);
    listener->cancel();
    EXPECT_EQ(heard.result->outcome, "cancelled");
  }
}

TEST(SoundHandoff, PlaysOnlyWiresThatMayGoBySound) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualPxpClock>();
  auto air = std::make_shared<SimulatedAir>(clock);
  int engines = 0;
  SoundHandoffPlayer player(io.get_executor(), [&] { return air->makeEngine(engines++); });
  Bytes session = messageWire(87);
  session[4] = kPxpSessionActionCode;
  struct Case {
    const char* name;
    Bytes wire;
    const char* code;
  };
  // The sizes sit just outside the limits, 1,537 above and 7 below, with 8 as the smallest
  // allowed. The session wire has a permitted length, so its content alone gets it refused.
  for (const Case& c : {Case{"1,537 bytes", messageWire(1537), "not_playable"},
                        Case{"7 bytes", messageWire(7), "not_playable"},
                        Case{"a nearby session wire", session, "not_playable"}, Case{"8 bytes", messageWire(8), ""}}) {
    SCOPED_TRACE(c.name);
    // A marker for "not finished yet". Completion clears it, so an empty code means success and an
    // error leaves its own code.
    std::string code = "running";
    asio::co_spawn(io, player.play(c.wire), [&code](std::exception_ptr error) {
      code.clear();
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const core::Error& e) {
        code = e.code();
      }
    });
    // The limit is 60 s of virtual time from now, counted anew for each case because the clock is
    // shared and keeps moving on.
    ASSERT_TRUE(runVirtual(io, *clock, [&] { return code != "running"; }, clock->nowMs() + 60'000));
    EXPECT_EQ(code, c.code);
  }
  // The refused wires never reached the air; the single playback has the length of the 8-byte
  // burst.
  ASSERT_EQ(air->playbacks.size(), 1u);
  EXPECT_EQ(air->playbacks[0].second, modem::encodeMsgAudioBurst(messageWire(8), 1).samples.size());
}

}  // namespace sound_handoff_test
}  // namespace obx::core::nearby

// Two WebRTC connections in one process, over loopback only: each test process first moves into a
// network namespace of its own (as root directly, else inside a user namespace), where the only
// link is its own loopback, so the candidates libnice gathers can reach nothing outside. Every wait
// runs the executor until a deadline.
#include "core/sync/p2p_webrtc.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/asio.h"

// GLib keeps a block it allocates while GStreamer's libraries load for the life of the process (its
// stack, as the sanitizer records it, ends inside GLib).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace obx::core::sync {
namespace {

namespace asio = boost::asio;

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this (still single-threaded) process into a network namespace with only loopback, up.
std::string enterLoopbackOnlyNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "could not map the user namespace";
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "socket failed";
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up ? "" : "could not bring loopback up";
}

class LoopbackNamespace : public testing::Environment {
 public:
  void SetUp() override {
    const std::string error = enterLoopbackOnlyNamespace();
    ASSERT_EQ(error, "") << "a network namespace of the test's own is needed";
  }
};
const auto* const kNamespace = testing::AddGlobalTestEnvironment(new LoopbackNamespace);

// The executor the connections post to, run by the test thread until a condition holds.
struct Executor {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  CloudScheduler post() {
    return [this](std::int64_t delayMs, std::function<void()> fn) -> CloudTimerCancel {
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delayMs));
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
        if (!error && !*cancelled) fn();
      });
      return [cancelled] { *cancelled = true; };
    };
  }

  // Runs until `done` holds or 20 s have passed; answers whether it holds.
  template <typename Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

struct Side {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> channel;
  std::optional<std::string> channelError;
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;
  bool closed = false;

  void await() {
    peer->awaitChannel([this](std::shared_ptr<DataChannel> opened, std::string error) {
      channel = std::move(opened);
      channelError = std::move(error);
      if (!channel) return;
      channel->onText = [this](const std::string& text) { texts.push_back(text); };
      channel->onBinary = [this](const Bytes& bytes) { binaries.push_back(bytes); };
      channel->onClose = [this] { closed = true; };
    });
  }
};

std::size_t countLines(const std::string& sdp, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = sdp.find("\n" + prefix, at)) != std::string::npos; ++at) ++count;
  return count;
}

WebRtcOptions onLoopback(WebRtcOptions options = {}) {
  options.localAddresses = {"127.0.0.1"};
  return options;
}

class WebRtc : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(webRtcAvailable(&why)) << why;
  }

  // Offer from A, answer from B, answer applied on A; answers the two SDPs.
  std::pair<std::string, std::string> negotiate(Side& a, Side& b) {
    std::optional<std::string> offer, answer, applied;
    std::string offerError = "-", answerError = "-";
    a.peer->createOffer([&](std::string sdp, std::string error) {
      offer = std::move(sdp);
      offerError = std::move(error);
    });
    EXPECT_TRUE(executor.runUntil([&] { return offer.has_value(); })) << "no offer";
    EXPECT_EQ(offerError, "");
    b.peer->acceptOffer(offer.value_or(""), [&](std::string sdp, std::string error) {
      answer = std::move(sdp);
      answerError = std::move(error);
    });
    EXPECT_TRUE(executor.runUntil([&] { return answer.has_value(); })) << "no answer";
    EXPECT_EQ(answerError, "");
    a.peer->applyAnswer(answer.value_or(""), [&](std::string error) { applied = std::move(error); });
    EXPECT_TRUE(executor.runUntil([&] { return applied.has_value(); })) << "answer not applied";
    EXPECT_EQ(applied.value_or("-"), "");
    return {offer.value_or(""), answer.value_or("")};
  }

  Executor executor;
};

TEST_F(WebRtc, CompleteOffersAndAnswersOpenAnOrderedChannelThatCarriesFramesBothWaysUntilClosed) {
  Side a{makeWebRtcPeerConnection(executor.post(), onLoopback())};
  Side b{makeWebRtcPeerConnection(executor.post(), onLoopback())};
  b.await();
  const auto [offer, answer] = negotiate(a, b);
  // Complete descriptions: the candidates travel inside them, host candidates on loopback only.
  for (const std::string& sdp : {offer, answer}) {
    EXPECT_GE(countLines(sdp, "a=candidate:"), 1u) << sdp;
    EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find(" srflx "), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos) << sdp;
  }
  a.await();
  ASSERT_TRUE(executor.runUntil([&] { return a.channelError && b.channelError; }));
  ASSERT_EQ(*a.channelError, "");
  ASSERT_EQ(*b.channelError, "");
  EXPECT_EQ(a.channel->label(), kReplicaSyncChannelLabel);
  EXPECT_EQ(b.channel->label(), kReplicaSyncChannelLabel);
  EXPECT_TRUE(a.channel->isOpen());
  EXPECT_TRUE(b.channel->isOpen());

  // Texts longer than one SCTP message go in pieces and arrive whole: one of megabytes, one whose
  // two-byte characters straddle the cuts, one beginning with the pieces' own mark.
  std::string accents;
  for (int i = 0; i < 70'000; ++i) accents += "\xc3\xa9";
  const std::vector<std::string> sent = {R"({"type":"handshake_request"})", "two", std::string(3 * 1024 * 1024 + 7, 'x'),
                                         accents, "\x1f.not a piece", ""};
  for (const auto& text : sent) a.channel->send(text);
  b.channel->send(R"({"type":"handshake_response"})");
  const Bytes frame = {0, 1, 2, 255, 0, 7};
  a.channel->sendBinary(frame);
  ASSERT_TRUE(executor.runUntil([&] { return b.texts.size() == sent.size() && !b.binaries.empty() && !a.texts.empty(); }));
  EXPECT_EQ(b.texts, sent);
  EXPECT_EQ(b.binaries, std::vector<Bytes>{frame});
  EXPECT_EQ(a.texts, std::vector<std::string>{R"({"type":"handshake_response"})"});

  // What is sent just before the end still arrives, before the end does.
  a.channel->send(R"({"type":"session_end","reason":"cancel"})");
  a.peer->close();
  ASSERT_TRUE(executor.runUntil([&] { return b.closed; })) << "the other side never saw the end";
  EXPECT_EQ(b.texts.back(), R"({"type":"session_end","reason":"cancel"})");
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(a.channel->isOpen());
  try {
    a.channel->send("late");
    ADD_FAILURE() << "a closed channel sent";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), "p2p_channel_closed");
    EXPECT_STREQ(error.what(), kDataChannelNotOpen);
  }
  b.peer->close();
}

TEST_F(WebRtc, DescriptionsWithoutSdpAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    bool answer;  // applied as an answer on an offering side, else accepted as an offer
    std::string sdp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty offer", false, "", "WebRTC offer is missing SDP."},
      {"blank offer", false, " \r\n", "WebRTC offer is missing SDP."},
      {"empty answer", true, "", "WebRTC answer is missing SDP."},
      {"blank answer", true, "\t", "WebRTC answer is missing SDP."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = makeWebRtcPeerConnection(executor.post(), onLoopback());
    std::optional<std::string> error;
    if (c.answer) {
      peer->applyAnswer(c.sdp, [&](std::string e) { error = std::move(e); });
    } else {
      peer->acceptOffer(c.sdp, [&](std::string, std::string e) { error = std::move(e); });
    }
    ASSERT_TRUE(executor.runUntil([&] { return error.has_value(); }));
    EXPECT_EQ(*error, c.error);
    peer->close();
  }
}

TEST_F(WebRtc, AChannelOfAnotherLabelNeverOpensForTheAnsweringSideWhichGivesUpAfterItsLimit) {
  WebRtcOptions other;
  other.channelLabel = "obx-v2v-bulk-v1";
  WebRtcOptions quick;
  quick.openTimeoutMs = 1'500;
  Side a{makeWebRtcPeerConnection(executor.post(), onLoopback(other))};
  Side b{makeWebRtcPeerConnection(executor.post(), onLoopback(quick))};
  b.await();
  negotiate(a, b);
  ASSERT_TRUE(executor.runUntil([&] { return b.channelError.has_value(); }));
  EXPECT_EQ(*b.channelError, kDataChannelTimedOut);
  EXPECT_EQ(b.channel, nullptr);
  a.peer->close();
  b.peer->close();
}

}  // namespace
}  // namespace obx::core::sync

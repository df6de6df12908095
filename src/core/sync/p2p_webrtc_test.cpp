// Two WebRTC connections in one process, over loopback only: each test process first moves into a
// network namespace of its own (as root directly, else inside a user namespace), where the only
// link is its own loopback, so the candidates libnice gathers can reach nothing outside. Every wait
// runs the executor until a deadline.
#include "core/sync/p2p_webrtc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/asio.h"

// GLib keeps a block it allocates while GStreamer's libraries load for the life of the process (its
// stack, as the sanitizer records it, ends inside GLib).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace obx::core::sync {
namespace {

namespace asio = boost::asio;

// The explicit flush matters for files under /proc: the kernel accepts or refuses the text at the
// write itself, and a refusal left to the destructor would go unseen. A file that could not be
// opened also answers false, since the stream is already in a failed state.
bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this (still single-threaded) process into a network namespace with only loopback, up.
std::string enterLoopbackOnlyNamespace() {
  // A network namespace alone needs privilege. When that is refused, a new user namespace made in
  // the same call grants the process the rights it needs over the new network namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    // Both ids are read before the second unshare: inside a user namespace without a mapping yet,
    // getuid and getgid would answer the overflow id instead of the real one.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups has been denied, so this
    // comes first. Its result is not looked at; a refusal that matters shows up as a failed
    // gid_map write.
    writeFile("/proc/self/setgroups", "deny");
    // The three numbers are the id inside, the id outside and the length of the range. For user
    // 1000 the line is "0 1000 1": root inside stands for 1000 outside, and no other id is mapped.
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "could not map the user namespace";
    }
  }
  // No traffic goes through this socket; it is only a handle for the interface ioctls below.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "socket failed";
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always keeps
  // its terminator.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback down. The present flags are read first and
  // the two bits added to them, because SIOCSIFFLAGS replaces the whole set.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up ? "" : "could not bring loopback up";
}

// Runs once before the first test, while no GStreamer thread exists yet: unshare refuses a new
// user namespace to a process with several threads. A fatal failure here keeps GoogleTest from
// running the tests at all, so none of them gathers candidates on the real network.
class LoopbackNamespace : public testing::Environment {
 public:
  void SetUp() override {
    const std::string error = enterLoopbackOnlyNamespace();
    ASSERT_EQ(error, "") << "a network namespace of the test's own is needed";
  }
};
// The variable exists for its initialiser, which registers the environment before main runs.
// GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kNamespace = testing::AddGlobalTestEnvironment(new LoopbackNamespace);

// The executor the connections post to, run by the test thread until a condition holds.
struct Executor {
  // Handlers run only inside runUntil, on the test thread. That is why the tests read and write
  // their captured variables without locks.
  asio::io_context io;
  // Without this guard the context would stop as soon as it had no timer pending, and every later
  // run_for would return at once without running what the connections post.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  // The returned function keeps a pointer to this executor, so the executor must outlive each
  // connection that was given it.
  CloudScheduler post() {
    return [this](std::int64_t delayMs, std::function<void()> fn) -> CloudTimerCancel {
      // The timer is held by its own handler and so lives until it expires. Even a delay of 0 goes
      // through the context, so fn never runs inside the call that posted it.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delayMs));
      // Cancelling sets a flag shared with the handler and does not touch the timer, which two
      // threads may not use at once. A cancelled timer still expires at its time and then skips
      // fn.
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
    // The condition is tested before any handler runs, so one that already holds answers true even
    // with a limit of zero. Between tests the context runs for 10 ms, so the limit can be overrun
    // by about one such slice.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// What one end of a connection has seen so far. An empty channelError means that no report has
// come yet, "" that the channel opened, and other text why it did not; the tests wait on the first
// and then check the value.
struct Side {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> channel;
  std::optional<std::string> channelError;
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;
  bool closed = false;

  // The callbacks hold `this`, so a Side must stay where it is once this has been called.
  void await() {
    peer->awaitChannel([this](std::shared_ptr<DataChannel> opened, std::string error) {
      channel = std::move(opened);
      channelError = std::move(error);
      // On failure there is no channel to put handlers on; channelError has already been set and
      // ends the wait. On success the handlers are set within this same callback, before the
      // executor can run another one.
      if (!channel) return;
      channel->onText = [this](const std::string& text) { texts.push_back(text); };
      channel->onBinary = [this](const Bytes& bytes) { binaries.push_back(bytes); };
      channel->onClose = [this] { closed = true; };
    });
  }
};

// Counts only lines that follow a line feed, so a match on the very first line is not counted. In
// "v=0\r\na=candidate:1\r\na=candidate:2" the finds are at 4 and 19, giving 2; stepping `at` on by
// one keeps the same line from being found again.
std::size_t countLines(const std::string& sdp, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = sdp.find("\n" + prefix, at)) != std::string::npos; ++at) ++count;
  return count;
}

// Takes the options by value and changes only the addresses, so a label or time limit set by the
// caller is kept.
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
    // A value in one of these says that its callback has run. The errors start as "-", so a
    // callback that never came cannot pass for "", which means success.
    std::optional<std::string> offer, answer, applied;
    std::string offerError = "-", answerError = "-";
    a.peer->createOffer([&](std::string sdp, std::string error) {
      offer = std::move(sdp);
      offerError = std::move(error);
    });
    EXPECT_TRUE(executor.runUntil([&] { return offer.has_value(); })) << "no offer";
    EXPECT_EQ(offerError, "");
    // B gets the offer only after A's callback has delivered it whole. No candidate is passed
    // between the two later, so each description must be finished before it is handed on.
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

  // A fixture member, so it is destroyed after the Side objects local to a test body, whose
  // connections still post to it.
  Executor executor;
};

TEST_F(WebRtc, CompleteOffersAndAnswersOpenAnOrderedChannelThatCarriesFramesBothWaysUntilClosed) {
  Side a{makeWebRtcPeerConnection(executor.post(), onLoopback())};
  Side b{makeWebRtcPeerConnection(executor.post(), onLoopback())};
  // B starts waiting before the negotiation and A only after it, so one test covers both orders of
  // awaitChannel.
  b.await();
  const auto [offer, answer] = negotiate(a, b);
  // Complete descriptions: the candidates travel inside them, host candidates on loopback only.
  for (const std::string& sdp : {offer, answer}) {
    EXPECT_GE(countLines(sdp, "a=candidate:"), 1u) << sdp;
    EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << sdp;
    // "srflx" marks an address learnt from a STUN server. With no ICE servers in use, none may
    // appear.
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
  // Two bytes 70,000 times make 140,000 bytes, so a cut at an odd offset falls inside a character.
  for (int i = 0; i < 70'000; ++i) accents += "\xc3\xa9";
  const std::vector<std::string> sent = {R"({"type":"handshake_request"})", "two", std::string(3 * 1024 * 1024 + 7, 'x'),
                                         accents, "\x1f.not a piece", ""};
  for (const auto& text : sent) a.channel->send(text);
  b.channel->send(R"({"type":"handshake_response"})");
  const Bytes frame = {0, 1, 2, 255, 0, 7};
  a.channel->sendBinary(frame);
  // The last text sent is empty and has to arrive as a message of its own: the wait ends only at
  // six texts. The comparison that follows also checks their order.
  ASSERT_TRUE(executor.runUntil([&] { return b.texts.size() == sent.size() && !b.binaries.empty() && !a.texts.empty(); }));
  EXPECT_EQ(b.texts, sent);
  EXPECT_EQ(b.binaries, std::vector<Bytes>{frame});
  EXPECT_EQ(a.texts, std::vector<std::string>{R"({"type":"handshake_response"})"});

  // What is sent just before the end still arrives, before the end does.
  a.channel->send(R"({"type":"session_end","reason":"cancel"})");
  // Closed straight after the send with no run of the executor between, so close itself has to let
  // the queued text out first.
  a.peer->close();
  ASSERT_TRUE(executor.runUntil([&] { return b.closed; })) << "the other side never saw the end";
  EXPECT_EQ(b.texts.back(), R"({"type":"session_end","reason":"cancel"})");
  // The closing side gets its own onClose as well, not only the other one.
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
  // Descriptions of nothing but whitespace count as missing, just like empty ones.
  const std::vector<Case> cases = {
      {"empty offer", false, "", "WebRTC offer is missing SDP."},
      {"blank offer", false, " \r\n", "WebRTC offer is missing SDP."},
      {"empty answer", true, "", "WebRTC answer is missing SDP."},
      {"blank answer", true, "\t", "WebRTC answer is missing SDP."},
  };
  // Each case has a new connection, so an earlier refusal cannot influence the next. The answers
  // are applied without any offer having been made, and the error expected is still the one about
  // the missing SDP.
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
  // The label is not part of the SDP, so the negotiation below succeeds in spite of the mismatch.
  // Only the channel's arrival at B can reveal it.
  other.channelLabel = "obx-v2v-bulk-v1";
  WebRtcOptions quick;
  quick.openTimeoutMs = 1'500;
  Side a{makeWebRtcPeerConnection(executor.post(), onLoopback(other))};
  Side b{makeWebRtcPeerConnection(executor.post(), onLoopback(quick))};
  b.await();
  negotiate(a, b);
  ASSERT_TRUE(executor.runUntil([&] { return b.channelError.has_value(); }));
  // B reports the ordinary timeout rather than a label error. Its limit of 1.5 s lies well inside
  // the 20 s that runUntil allows.
  EXPECT_EQ(*b.channelError, kDataChannelTimedOut);
  EXPECT_EQ(b.channel, nullptr);
  a.peer->close();
  b.peer->close();
}


// A peer of another make: tests/scripts/aiortc_peer.py under Debian's python3 (python3-aiortc), its
// descriptions exchanged as JSON lines over its stdin and stdout. It gathers host candidates on every
// address but 127.0.0.1, so the namespace's loopback gets a second one for it.
class AiortcPeer {
 public:
  explicit AiortcPeer(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin, closing ours would never give it an end of file. The copies made
    // by adddup2 on 0 and 1 do stay open.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(OBX_SOURCE_DIR) + "/tests/scripts/aiortc_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // spawn has returned.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, which is why the message
    // below is made from `spawned`.
    const int spawned = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here too: while the parent held the write end of the output
    // pipe, reading it would never reach an end after the child had gone.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    // Reading must not block, because takeDescription is polled from inside runUntil, on the
    // thread that also runs our own connection's callbacks.
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    if (spawned != 0) {
      pid_ = -1;
      error_ = std::string("cannot start python3: ") + std::strerror(spawned);
    }
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;

  // Closing its stdin ends it; it gets 5 s before it is killed.
  ~AiortcPeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // With WNOHANG, 0 means that the child is still running. Its pid, once reaped, or -1 on an
      // error ends the loop.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          kill(pid_, SIGKILL);
          // A killed child still has to be waited for, or it would remain as a zombie.
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (out_ >= 0) close(out_);
  }

  const std::string& error() const { return error_; }

  void sendDescription(const std::string& sdp) {
    // JSON escapes the line breaks within the SDP, so the whole description is one line and the
    // "\n" added here is the only real one.
    const std::string line = nlohmann::json{{"sdp", sdp}}.dump() + "\n";
    // A pipe may take only part of the text at a time; `at` moves on by what was accepted.
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = write(in_, line.data() + at, line.size() - at);
      if (n <= 0) {
        ADD_FAILURE() << "the peer's stdin closed";
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  }

  // The description the peer printed, once a whole line has come (never blocks).
  std::optional<std::string> takeDescription() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(out_, chunk, sizeof chunk)) > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
    // An unfinished line stays in buffered_ for the next call.
    const std::size_t end = buffered_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    const auto line = nlohmann::json::parse(buffered_.substr(0, end), nullptr, false);
    buffered_.erase(0, end + 1);
    // A line that is no description gives an empty string, not nullopt: the wait ends at once and
    // the test fails on the content instead of on the deadline.
    if (!line.is_object() || !line.contains("sdp") || !line["sdp"].is_string()) return std::string();
    return line["sdp"].get<std::string>();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string error_;
};

class WebRtcInterop : public WebRtc {
 protected:
  void SetUp() override {
    WebRtc::SetUp();
    // `replace` also succeeds when the address is already there, so the step can be repeated
    // within one process.
    ASSERT_EQ(std::system("ip addr replace 127.0.0.2/8 dev lo"), 0) << "iproute2's ip is needed";
  }

  std::string descriptionFrom(AiortcPeer& peer) {
    std::optional<std::string> sdp;
    // The predicate stores what it took, since takeDescription removes the line and could not give
    // it a second time.
    EXPECT_TRUE(executor.runUntil([&] { return (sdp = peer.takeDescription()).has_value(); }))
        << "aiortc gave no description";
    return sdp.value_or("");
  }

  // The JSON object aiortc answered `sent` with, checked to echo it on `label`.
  static void expectEcho(const std::string& answer, const nlohmann::json& sent, const std::string& label) {
    // Both sides are compared as parsed JSON, so key order, spacing and the escaping of non-ASCII
    // characters make no difference.
    const auto echo = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(echo.is_object()) << answer;
    EXPECT_EQ(echo.value("type", ""), "echo");
    EXPECT_EQ(echo.value("label", ""), label);
    EXPECT_EQ(echo["got"], sent);
  }
};

// Each side in turn offers; both ways, JSON texts and a binary frame cross the channel.
TEST_F(WebRtcInterop, JsonAndBinaryFramesCrossAChannelWithAiortcWhicheverSideOffers) {
  const nlohmann::json request = {{"type", "handshake_request"}, {"protocolVersion", 1}, {"note", "caf\u00e9"}};
  const Bytes frame = {0, 1, 2, 254, 255};
  // The peer sends binary frames back reversed: {0, 1, 2, 254, 255} returns as {255, 254, 2, 1,
  // 0}, which an unchanged frame could not be mistaken for.
  const Bytes reversed(frame.rbegin(), frame.rend());

  {
    // The block ends this peer's process before the next one starts.
    SCOPED_TRACE("we offer");
    AiortcPeer other({"answer"});
    ASSERT_EQ(other.error(), "");
    Side ours{makeWebRtcPeerConnection(executor.post(), onLoopback())};
    std::optional<std::string> offer, applied;
    ours.peer->createOffer([&](std::string sdp, std::string error) {
      EXPECT_EQ(error, "");
      offer = std::move(sdp);
    });
    ASSERT_TRUE(executor.runUntil([&] { return offer.has_value(); }));
    other.sendDescription(*offer);
    const std::string answer = descriptionFrom(other);
    ASSERT_NE(answer.find("webrtc-datachannel"), std::string::npos) << answer;
    ours.peer->applyAnswer(answer, [&](std::string error) { applied = std::move(error); });
    ours.await();
    ASSERT_TRUE(executor.runUntil([&] { return applied && ours.channelError; }));
    ASSERT_EQ(*applied, "");
    ASSERT_EQ(*ours.channelError, "");
    ours.channel->send(request.dump());
    ours.channel->sendBinary(frame);
    ASSERT_TRUE(executor.runUntil([&] { return !ours.texts.empty() && !ours.binaries.empty(); }));
    expectEcho(ours.texts.front(), request, kReplicaSyncChannelLabel);
    EXPECT_EQ(ours.binaries.front(), reversed);
    ours.peer->close();
  }
  {
    SCOPED_TRACE("aiortc offers");
    AiortcPeer other({"offer", kReplicaSyncChannelLabel});
    ASSERT_EQ(other.error(), "");
    Side ours{makeWebRtcPeerConnection(executor.post(), onLoopback())};
    // Waiting begins before the offer is accepted, so a channel that aiortc opens early finds
    // someone waiting for it.
    ours.await();
    const std::string offer = descriptionFrom(other);
    std::optional<std::string> answer;
    ours.peer->acceptOffer(offer, [&](std::string sdp, std::string error) {
      EXPECT_EQ(error, "");
      answer = std::move(sdp);
    });
    ASSERT_TRUE(executor.runUntil([&] { return answer.has_value(); }));
    other.sendDescription(*answer);
    ASSERT_TRUE(executor.runUntil([&] { return ours.channelError && !ours.texts.empty(); }));
    ASSERT_EQ(*ours.channelError, "");
    EXPECT_EQ(nlohmann::json::parse(ours.texts.front(), nullptr, false),
              (nlohmann::json{{"type", "hello"}, {"from", "aiortc"}}));
    ours.channel->send(request.dump());
    ours.channel->sendBinary(frame);
    // As the offering side, aiortc first sends a greeting of its own. The echo is therefore the
    // second text here, while it was the first above.
    ASSERT_TRUE(executor.runUntil([&] { return ours.texts.size() == 2 && !ours.binaries.empty(); }));
    expectEcho(ours.texts[1], request, kReplicaSyncChannelLabel);
    EXPECT_EQ(ours.binaries.front(), reversed);
    ours.peer->close();
  }
}

}  // namespace
}  // namespace obx::core::sync

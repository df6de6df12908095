// A bulk transfer between two processes in two network namespaces joined by a veth pair, over real
// WebRTC connections (webrtcbin, host candidates on the veth addresses only). The test process first
// enters a user and network namespace of its own; for each case it starts itself again as the
// receiver, which moves into a further network namespace; the test joins the two with a veth pair.
// The sound session between them travels over a Unix socket pair (frames as the audio link would
// hand them over); a second socket pair carries the receiver's "ready", the test's "go" and the
// receiver's report. The receiver's assemblies run on a virtual clock, so its 600 s time-out is one
// step. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>

#include "core/nearby/bootstrap.h"
#include "core/nearby/nearby_bulk_transfer.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/simulated_audio.h"
#include "core/sync/p2p_webrtc.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

// LeakSanitizer looks this hook up by its unmangled name, hence extern "C". Leaks whose stack
// passes through GLib are left out of its report, so they do not turn a passing run into a failed
// one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
extern char** environ;

namespace obx::core::nearby {
namespace bulk_netns_test {

// These go both to `ip addr add` and to the WebRTC options, so the two uses must stay equal. Both
// lie in one /24, which lets each side reach the other without a route.
constexpr const char* kTestAddress = "10.77.0.1";
constexpr const char* kReceiverAddress = "10.77.0.2";
// The candidate's id. The receiver's persistInboxCandidate hands that id back as the message id,
// and its report looks the files up under this same constant.
constexpr const char* kThreadId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr const char* kBulkSessionId = "bulk-session-netns";

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The flush comes before the result is read: the kernel refuses a bad /proc map only when the
// buffered text is really written, and until then the stream still looks good.
bool writeText(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// ---- what both processes agree on ----

crypto::PrivateKey fixedKey(std::uint8_t fill) {
  // The fill byte makes the whole key, so both processes derive equal keys without passing them:
  // 0x11 for the sender, 0x22 for the receiver. A fill of 0x00 or 0xff would not be a valid P-256
  // scalar.
  return crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, Bytes(32, fill));
}

// Carries the public half only. The keyAgreement entry names its key by id, so "#agree" has to be
// the same in both arrays.
Json peerDocumentOf(const crypto::PrivateKey& key) {
  return Json{{"id", "did:peer:netns"},
              {"verificationMethod", Json::array({{{"id", "#agree"}, {"publicKeyJwk", key.publicKey().jwk()}}})},
              {"keyAgreement", Json::array({"#agree"})}};
}

// Each process builds these for itself, which is how the receiver can check what arrived without
// being told the expected bytes over another path.
struct SharedFile {
  codec::BulkAttachmentRef ref;
  codec::AttachmentSnapshot snapshot;
};

// Four full chunks and a part of the first file, one short chunk of the second.
std::vector<SharedFile> sharedFiles() {
  std::vector<SharedFile> files;
  // The cases depend on these sizes: 5 + 1 = 6 chunk frames, numbered 0 to 5 by FaultyPeer.
  // Changing a size can move the frames that the "twice" and "missing" cases pick.
  const std::pair<const char*, std::size_t> specs[] = {{"scan.pdf", codec::kNearbyBulkChunkSize * 4 + 1234},
                                                       {"note.txt", 999}};
  const char* ids[] = {"0b4c1a52-3f1e-4c1a-9a53-1f2e3d4c5b6a", "1c5d2b63-4a2f-4d2b-8b64-2a3f4e5d6c7b"};
  for (std::size_t f = 0; f < 2; ++f) {
    Bytes bytes(specs[f].second);
    // The pattern repeats every 256 bytes, and f shifts it so that the files differ: byte 0 is 0
    // in the first and 1 in the second.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + f);
    SharedFile file;
    file.ref.refId = ids[f];
    file.ref.fileName = specs[f].first;
    file.ref.mimeType = "application/octet-stream";
    file.ref.sizeBytes = bytes.size();
    file.ref.chunkSize = codec::kNearbyBulkChunkSize;
    // Division rounded up: four full chunks and 1234 bytes give 5, and 999 bytes give 1.
    file.ref.chunkCount = static_cast<std::uint32_t>((bytes.size() + file.ref.chunkSize - 1) / file.ref.chunkSize);
    file.ref.plaintextSha256 = codec::sha256Hex(bytes);
    file.snapshot = {file.ref.fileName, bytes.size(), util::base64Encode(bytes)};
    files.push_back(std::move(file));
  }
  return files;
}

// ---- plumbing ----

// Frames over a stream socket, each as a little-endian u32 length and its bytes. Closing shuts the
// sending half, so the other side's reads end at once.
class SocketTransport : public PxpFrameTransport, public std::enable_shared_from_this<SocketTransport> {
 public:
  SocketTransport(asio::io_context& io, int fd, std::shared_ptr<PxpClock> clock)
      : executor_(io.get_executor()), stream_(io, fd), clock_(std::move(clock)) {}

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. The read loop then holds the transport alive until the stream ends.
  void start() {
    asio::co_spawn(executor_, read(shared_from_this()), asio::detached);
  }
  asio::awaitable<void> connect() override { co_return; }
  // Header and frame go out in one blocking write, so two frames cannot interleave. A length of
  // 300 is sent as 2c 01 00 00. A write error is dropped here; a lost peer shows as the end of the
  // read loop instead.
  asio::awaitable<void> send(Bytes frame, PxpSendOptions) override {
    if (closed_) co_return;
    Bytes out(4);
    const auto length = static_cast<std::uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    out.insert(out.end(), frame.begin(), frame.end());
    boost::system::error_code error;
    asio::write(stream_, asio::buffer(out), error);
    co_return;
  }
  asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) override {
    const std::int64_t deadline = clock_->nowMs() + timeoutMs;
    // The queue is tested before the end flags, so frames that arrived before the other side
    // closed are still handed out. Only an empty queue gives nothing, on time-out, end or close.
    while (queue_.empty()) {
      const std::int64_t left = deadline - clock_->nowMs();
      if (left <= 0 || ended_ || closed_) co_return std::nullopt;
      // Each wait gets a signal of its own, so a set() on an earlier one cannot end it. There is
      // one slot, so only one receive may wait at a time.
      waiting_ = std::make_shared<PxpSignal>(executor_);
      auto signal = waiting_;
      bool woke = false;
      // What ended the wait does not matter, as the loop looks at the queue, the clock and the
      // flags again.
      woke = co_await pxpWaitFor(signal, *clock_, left);
      (void)woke;
    }
    Bytes frame = std::move(queue_.front());
    queue_.pop_front();
    co_return frame;
  }
  asio::awaitable<void> close() override {
    if (!closed_) {
      closed_ = true;
      ::shutdown(stream_.native_handle(), SHUT_WR);
      // Wakes a waiting receive so that it returns now and does not sit out its time-out.
      if (waiting_) waiting_->set();
    }
    co_return;
  }

 private:
  // Static with the pointer as a parameter, so the coroutine's frame owns a reference for as long
  // as it runs. The other side's shutdown makes async_read throw, which makes the catch the
  // ordinary way out.
  static asio::awaitable<void> read(std::shared_ptr<SocketTransport> self) {
    try {
      for (;;) {
        std::uint8_t header[4];
        co_await asio::async_read(self->stream_, asio::buffer(header), asio::use_awaitable);
        // The top byte is widened first: a uint8_t promotes to int, and 0x80 << 24 would not fit a
        // signed one.
        const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t{header[3]} << 24;
        // Checked before the buffer is allocated, so a bad header cannot ask for up to 4 GiB.
        if (length > kPxpMaxFrameBytes) break;
        Bytes frame(length);
        co_await asio::async_read(self->stream_, asio::buffer(frame), asio::use_awaitable);
        self->queue_.push_back(std::move(frame));
        if (self->waiting_) self->waiting_->set();
      }
    } catch (const std::exception&) {
    }
    // Reached on end of stream, on error and on an oversized length alike, so a waiting receive
    // ends in each case.
    self->ended_ = true;
    if (self->waiting_) self->waiting_->set();
  }

  asio::any_io_executor executor_;
  asio::posix::stream_descriptor stream_;
  std::shared_ptr<PxpClock> clock_;
  std::deque<Bytes> queue_;
  std::shared_ptr<PxpSignal> waiting_;
  bool ended_ = false;
  bool closed_ = false;
};

// The timer is captured by its own handler, which keeps it alive until it fires. Cancelling only
// sets the flag: the wait still runs out on `io`, but fn is not called. The scheduler refers to
// `io`, which must outlive it.
sync::CloudScheduler schedulerOn(asio::io_context& io) {
  return [&io](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
      if (!error && !*cancelled) fn();
    });
    return [cancelled] { *cancelled = true; };
  };
}

// Both processes build their connection here, so the channel label is the same at each end. The
// address is the side's own veth address and has to be configured before candidates are gathered.
std::shared_ptr<sync::PeerConnection> bulkPeer(asio::io_context& io, const char* address) {
  sync::WebRtcOptions options;
  options.channelLabel = kNearbyBulkChannelLabel;
  options.localAddresses = {address};
  options.gatheringLimitMs = 5'000;
  return sync::makeWebRtcPeerConnection(schedulerOn(io), options);
}

// Runs `io` until `done` holds or `limit` passed.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The condition is read between slices of 10 ms, not after each handler, so the limit can be
    // overrun by a slice.
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool sendByte(int fd, char byte) { return ::write(fd, &byte, 1) == 1; }

// One byte within `timeoutMs`, or 0.
char readByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A closed peer also makes poll return 1. The read below then gives 0 bytes and the result is 0,
  // so a receiver that died is noticed at once and not after the whole time-out.
  if (::poll(&p, 1, timeoutMs) != 1) return 0;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Everything until the other end closes, within `timeoutMs`.
std::string readAll(int fd, int timeoutMs) {
  std::string text;
  // One deadline for the whole text: each poll gets only the time left, so data that trickles in
  // cannot stretch the wait. What was read before a time-out or error is still returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// ---- the receiver's process ----

int runReceiver(const std::string& caseName, int frameFd, int controlFd, const std::string& qr) {
  // The new namespace holds nothing but a loopback that is down, so the test has to bring the veth
  // end in. The exit code tells the stage that failed: 3 here, 4 for the handshake, 5 for the
  // report.
  if (unshare(CLONE_NEWNET) != 0) return 3;
  // 'R' may go only after unshare, because the test finds the namespace through this process's
  // /proc entry, which until then names the test's own. 'G' means the addresses are up, so the
  // peer connection is made after it.
  if (!sendByte(controlFd, 'R') || readByte(controlFd, 20'000) != 'G') return 4;

  asio::io_context io;
  auto clock = makeSteadyPxpClock(io.get_executor());
  // The session runs in real time, but this clock stands at 0 until the advance near the end, so a
  // slow transfer cannot set off the assembly's time-out.
  auto assemblyClock = std::make_shared<VirtualPxpClock>(0);
  Json report = {{"states", Json::array()}};
  // Each state is appended in the order it is stored, and the tests read that order. The callback
  // refers to `report`, which is declared first and so outlives the assemblies.
  NearbyBulkAssemblies assemblies(assemblyClock,
                                  NearbyBulkStore{[&report](const std::string&, const std::string&, const std::string& state,
                                                            const NearbyBulkProgress& p,
                                                            const std::optional<std::string>& code) {
                                    report["states"].push_back({{"state", state},
                                                                {"received", p.receivedChunks},
                                                                {"total", p.totalChunks},
                                                                {"code", code ? Json(*code) : Json(nullptr)}});
                                  }});
  // Its public half is the recipient document that transfer gives the sender, so the two fills
  // must stay equal.
  auto recipientKey = std::make_shared<const crypto::PrivateKey>(fixedKey(0x22));
  NearbyBulkReceiverDeps deps;
  deps.vaultId = "vault-b";
  // The same DID as the recipientDid in the candidate that transfer builds.
  deps.route.vaultKeyDid = [] { return std::optional<std::string>("did:key:b"); };
  deps.route.persistInboxCandidate = [](const Json& wire, const std::string&, const std::string&,
                                        std::optional<std::string>) { return wire.at("id").get<std::string>(); };
  // Nothing is opened here: the manifest is built from the agreed files, with the sender's public
  // key for 0x11.
  deps.openBulkShare = [&](const std::string&, const Json&) {
    NearbyBulkManifest manifest;
    manifest.bulkSessionId = kBulkSessionId;
    for (const auto& file : sharedFiles()) manifest.references.push_back(file.ref);
    // The manifest then names one file while the sender still announces two.
    if (caseName == "wrong_count") manifest.references.pop_back();
    manifest.recipientAgreementKey = recipientKey;
    manifest.senderPeerDoc = peerDocumentOf(fixedKey(0x11));
    return manifest;
  };
  deps.assemblies = &assemblies;
  NearbyBulkTimings timings;
  timings.trailingIdleMs = 1'500;
  auto receiver = std::make_shared<NearbyBulkReceiver>(io.get_executor(), clock, bulkPeer(io, kReceiverAddress),
                                                       deps, timings);
  auto transport = std::make_shared<SocketTransport>(io, frameFd, clock);
  transport->start();
  auto options = std::make_shared<PxpSessionOptions>();
  options->bootstrap = parsePxpBootstrapQr(qr, wallMs()).bootstrap;
  options->transport = transport;
  options->now = wallMs;
  options->claimBootstrap = [] { return true; };
  options->retryTimeoutMs = 2'000;
  bool finished = false;
  std::string sessionError;
  // The handler receives the coroutine's exception, so a failed session also sets `finished` and
  // ends the wait. An empty sessionError in the report stands for success.
  asio::co_spawn(io, NearbyBulkReceiver::runNearbyBulkReceiver(receiver, options), [&](std::exception_ptr error) {
    finished = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      sessionError = e.what();
    }
  });
  report["finished"] = runUntil(io, [&] { return finished; }, std::chrono::seconds(60));
  report["sessionError"] = sessionError;
  const auto files = assemblies.getNearbyBulkAttachments(kThreadId);
  bool same = files.has_value() && files->size() == sharedFiles().size();
  // Compared by position, so the assembled files must come in the order of the references. The
  // loop stops at the first difference.
  for (std::size_t i = 0; same && i < files->size(); ++i)
    same = (*files)[i].dataBase64 == sharedFiles()[i].snapshot.dataBase64;
  report["filesArrived"] = same;
  // One millisecond past the limit. In the "missing" case this sets off the failure, which has to
  // be stored before the report is dumped; a completed assembly stores nothing more.
  assemblyClock->advance(kNearbyBulkSessionTtlMs + 1);
  const std::string text = report.dump();
  // Returning ends the process and so closes its end of the socket, which is how readAll on the
  // test's side knows that the report is whole.
  return ::write(controlFd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5;
}

// ---- the test's side ----

// The sender's channel with a fault on its chunk frames: how many copies of frame `index` go.
class FaultyPeer : public sync::PeerConnection {
 public:
  FaultyPeer(std::shared_ptr<sync::PeerConnection> inner, std::function<int(int)> copies)
      : inner_(std::move(inner)), copies_(std::move(copies)) {}
  void createOffer(std::function<void(std::string, std::string)> done) override { inner_->createOffer(std::move(done)); }
  void applyAnswer(const std::string& sdp, std::function<void(std::string)> done) override {
    inner_->applyAnswer(sdp, std::move(done));
  }
  void acceptOffer(const std::string& sdp, std::function<void(std::string, std::string)> done) override {
    inner_->acceptOffer(sdp, std::move(done));
  }
  void awaitChannel(std::function<void(std::shared_ptr<sync::DataChannel>, std::string)> done) override {
    // A missing channel is passed on as null with its error. Only a real one is wrapped.
    inner_->awaitChannel([this, done](std::shared_ptr<sync::DataChannel> channel, std::string error) {
      done(channel ? std::make_shared<Channel>(channel, copies_) : nullptr, std::move(error));
    });
  }
  void close() override { inner_->close(); }

 private:
  class Channel : public sync::DataChannel {
   public:
    Channel(std::shared_ptr<sync::DataChannel> inner, std::function<int(int)> copies)
        : inner_(std::move(inner)), copies_(std::move(copies)) {
      // The outer onClose is looked up when the close happens, so a handler set after construction
      // is called too.
      inner_->onClose = [this] {
        if (onClose) onClose();
      };
    }
    // The inner channel is shared and may outlive this wrapper, so the callback holding `this` is
    // taken off it.
    ~Channel() override { inner_->onClose = nullptr; }
    std::string label() const override { return inner_->label(); }
    bool isOpen() const override { return inner_->isOpen(); }
    void send(const std::string& text) override { inner_->send(text); }
    void sendBinary(const Bytes& bytes) override {
      // The index counts calls, not frames sent: with frame 3 dropped, the next is still frame 4.
      // The caller is not told of a drop, and text messages are neither counted nor altered.
      for (int i = copies_(sent_++); i > 0; --i) inner_->sendBinary(bytes);
    }
    void close() override { inner_->close(); }

   private:
    std::shared_ptr<sync::DataChannel> inner_;
    std::function<int(int)> copies_;
    int sent_ = 0;
  };
  std::shared_ptr<sync::PeerConnection> inner_;
  std::function<int(int)> copies_;
};

struct TransferResult {
  std::string senderError;
  Json receiver;
};

// Returns "" on success, else the command with its output, stderr included. The sbin directories
// go in front because `ip` and `nsenter` may be missing from a user's PATH. The output is read to
// its end before pclose, so the command cannot block on a full pipe.
std::string run(const std::string& command) {
  const std::string line = "PATH=/usr/sbin:/sbin:$PATH " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = ::pclose(pipe);
  return status == 0 ? "" : command + ": " + out;
}

// Runs one case from start to end: spawn the receiver, wait for its 'R', build the veth pair, send
// 'G', run the sender, then read the report. The order matters, as each step needs the one before.
TransferResult transfer(const std::string& caseName, std::function<int(int)> copies) {
  TransferResult result;
  auto offer = PxpSession::createInitiatorBootstrap(wallMs(), std::nullopt, std::nullopt, std::uint16_t{6});
  offer.fields.sid = Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  offer.fields.bootstrapAuthenticator = Bytes(16, 0x44);
  offer.fields.audioProfile = 1;
  offer.fields.phyRev = 2;
  // The receiver gets only this text, through its environment. The key pair stays in this process
  // and goes to the sender further down.
  const std::string qr = buildPxpBootstrapQr(offer.fields);

  int frames[2], control[2];
  // All four ends are close-on-exec, and the flag is then cleared on the [1] ends alone, so the
  // receiver inherits just its own. The copies here are closed after the spawn; a [1] end left
  // open would keep readAll from seeing the receiver's exit.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, frames) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return result;
  }
  ::fcntl(frames[1], F_SETFD, 0);
  ::fcntl(control[1], F_SETFD, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("OBX_BULK_ROLE=receiver");
  env.push_back("OBX_BULK_CASE=" + caseName);
  // A descriptor keeps its number across exec, so the number as text is enough.
  env.push_back("OBX_BULK_FRAME_FD=" + std::to_string(frames[1]));
  env.push_back("OBX_BULK_CONTROL_FD=" + std::to_string(control[1]));
  env.push_back("OBX_BULK_QR=" + qr);
  std::vector<char*> envp;
  // The pointers are taken only after the last push_back, since growing the vector could move the
  // strings. The list must end in a null pointer.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t child = 0;
  // Starts this same binary, whose main sees OBX_BULK_ROLE and becomes the receiver. No test
  // arguments are passed on.
  if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "posix_spawn failed";
    return result;
  }
  ::close(frames[1]);
  ::close(control[1]);
  // Polls for 500 * 20 ms = 10 s, then kills the receiver and waits for it. The exit status is
  // dropped, so the tests judge by the report alone.
  const auto reap = [&] {
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(child, nullptr, WNOHANG) == child) return;
      ::usleep(20'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };

  EXPECT_EQ(readByte(control[0], 20'000), 'R') << "the receiver did not get a network namespace";
  const std::string pid = std::to_string(child);
  const std::string inChild = "nsenter --net=/proc/" + pid + "/ns/net -- ip ";
  // The far end gets its address only after the move, because an interface loses its addresses and
  // goes down when it changes namespace. The steps inside the receiver's namespace go through
  // nsenter.
  for (const std::string& step :
       {std::string("ip link add obx-bulk-a type veth peer name obx-bulk-b"), "ip link set obx-bulk-b netns " + pid,
        std::string("ip addr add ") + kTestAddress + "/24 dev obx-bulk-a", std::string("ip link set obx-bulk-a up"),
        inChild + "link set lo up", inChild + "addr add " + kReceiverAddress + "/24 dev obx-bulk-b",
        inChild + "link set obx-bulk-b up"}) {
    const std::string failure = run(step);
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      ::kill(child, SIGKILL);
      reap();
      return result;
    }
  }
  sendByte(control[0], 'G');

  asio::io_context io;
  auto clock = makeSteadyPxpClock(io.get_executor());
  auto transport = std::make_shared<SocketTransport>(io, frames[0], clock);
  transport->start();
  auto options = std::make_shared<PxpSessionOptions>();
  options->bootstrap = parsePxpBootstrapQr(qr, wallMs()).bootstrap;
  options->transport = transport;
  options->now = wallMs;
  options->claimBootstrap = [] { return true; };
  options->retryTimeoutMs = 2'000;
  auto context = std::make_shared<NearbyBulkSendContext>();
  context->bulkSessionId = kBulkSessionId;
  context->threadId = kThreadId;
  context->inboxCandidate = buildNearbyInboxCandidate(
      Json{{"id", kThreadId}, {"senderDid", "did:key:a"}, {"recipientDid", "did:key:b"}}, "CQgHBgUEAwIBAAEC",
      std::string(kBulkSessionId));
  // Both lists are filled in step, so entry i of each describes the same file. Both files are
  // listed here in the "wrong_count" case too.
  for (const auto& file : sharedFiles()) {
    context->references.push_back(file.ref);
    context->snapshots.push_back(file.snapshot);
  }
  context->senderAgreementKey = std::make_shared<const crypto::PrivateKey>(fixedKey(0x11));
  context->recipientPeerDoc = peerDocumentOf(fixedKey(0x22));
  NearbyBulkTimings timings;
  timings.drainTimeoutMs = 5'000;
  NearbyBulkSender sender(io.get_executor(), clock, [&io, copies]() -> std::shared_ptr<sync::PeerConnection> {
    return std::make_shared<FaultyPeer>(bulkPeer(io, kTestAddress), copies);
  }, timings);
  // Moved out of the offer, whose fields are already in the QR text by now.
  auto keyPair = std::make_shared<crypto::PrivateKey>(std::move(offer.keyPair));
  bool finished = false;
  asio::co_spawn(io, sender.runNearbyBulkSender(options, keyPair, context), [&](std::exception_ptr error) {
    finished = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      result.senderError = e.what();
    }
  });
  EXPECT_TRUE(runUntil(io, [&] { return finished; }, std::chrono::seconds(60))) << "the sender did not end";
  const std::string report = readAll(control[0], 60'000);
  // Parsing without exceptions: an empty or cut-off report gives a discarded value, and the check
  // below prints the raw text.
  result.receiver = Json::parse(report, nullptr, false);
  EXPECT_FALSE(result.receiver.is_discarded()) << "receiver report: " << report;
  ::close(frames[0]);
  ::close(control[0]);
  reap();
  return result;
}

// A null value counts as "", which is what "code" holds in a state without a failure.
std::string lastState(const Json& report, const char* key) {
  const Json& states = report.value("states", Json::array());
  if (states.empty()) return "";
  const Json& last = states.back();
  return last.contains(key) && last[key].is_string() ? last[key].get<std::string>() : "";
}

TEST(NearbyBulkNetns, AttachmentsArriveAcrossTheVethPair) {
  const TransferResult r = transfer("all", [](int) { return 1; });
  EXPECT_EQ(r.senderError, "");
  // The fallback differs from the expected value, so a report without the field fails the check.
  EXPECT_EQ(r.receiver.value("sessionError", "?"), "");
  EXPECT_TRUE(r.receiver.value("filesArrived", false));
  EXPECT_EQ(lastState(r.receiver, "state"), "complete");
}

TEST(NearbyBulkNetns, AChunkTwiceCountsOnce) {
  const TransferResult r = transfer("twice", [](int index) { return index == 2 ? 2 : 1; });
  EXPECT_EQ(r.senderError, "");
  EXPECT_TRUE(r.receiver.value("filesArrived", false));
  EXPECT_EQ(lastState(r.receiver, "state"), "complete");
  // Seven frames go out for six chunks. A repeat that was counted would show here as 7 of 6.
  for (const Json& state : r.receiver.value("states", Json::array()))
    EXPECT_LE(state.value("received", 0), state.value("total", 0));
  int awaiting = 0;
  // The repeat must not store a state, and the chunk that completes the files stores
  // "awaiting_chunks" before "complete".
  for (const Json& state : r.receiver.value("states", Json::array())) awaiting += state["state"] == "awaiting_chunks";
  EXPECT_EQ(awaiting, 1 + 6);  // the start, then each of the six distinct chunks once
}

TEST(NearbyBulkNetns, AMissingChunkEndsIncompleteAfterTheTimeOut) {
  // Five of the six chunks arrive and neither session reports an error, so the failure can come
  // only from the assembly's time-out.
  const TransferResult r = transfer("missing", [](int index) { return index == 3 ? 0 : 1; });
  EXPECT_EQ(r.senderError, "");
  EXPECT_EQ(r.receiver.value("sessionError", "?"), "");
  EXPECT_FALSE(r.receiver.value("filesArrived", true));
  EXPECT_EQ(lastState(r.receiver, "state"), "failed");
  EXPECT_EQ(lastState(r.receiver, "code"), "bulk_incomplete");
}

TEST(NearbyBulkNetns, AWrongCountEndsWebrtcFailed) {
  const TransferResult r = transfer("wrong_count", [](int) { return 1; });
  // The refusal reaches the sender as well. Only the receiver's message is held to an exact text.
  EXPECT_NE(r.senderError, "");
  EXPECT_EQ(r.receiver.value("sessionError", ""), kBulkReadyCountMismatch);
  EXPECT_EQ(lastState(r.receiver, "state"), "failed");
  EXPECT_EQ(lastState(r.receiver, "code"), "webrtc_failed");
}

// Moves this (still single-threaded) process into a user and network namespace of its own.
std::string enterNamespace() {
  // Enough where the process already has the right to do so; a user namespace is made only when
  // this is refused.
  if (unshare(CLONE_NEWNET) == 0) return "";
  // Read before unshare: inside the new user namespace the ids are unmapped and would read as the
  // overflow id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // An unprivileged process may write gid_map only after setgroups is denied. The result is not
  // looked at, as a failure here shows in the gid_map write.
  writeText("/proc/self/setgroups", "deny");
  // Inside id, outside id, count: uid 1000 gives "0 1000 1". Being root inside keeps the
  // capabilities across exec, which `ip`, `nsenter` and the receiver's own unshare rely on.
  if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return "could not map the user namespace";
  return "";
}

}  // namespace bulk_netns_test
}  // namespace obx::core::nearby

int main(int argc, char** argv) {
  namespace t = obx::core::nearby::bulk_netns_test;
  // Tested first, so the receiver never starts the test framework and stays in the namespaces it
  // inherited until runReceiver leaves the network one.
  if (const char* role = std::getenv("OBX_BULK_ROLE"); role && std::string(role) == "receiver") {
    const char* name = std::getenv("OBX_BULK_CASE");
    const char* frameFd = std::getenv("OBX_BULK_FRAME_FD");
    const char* controlFd = std::getenv("OBX_BULK_CONTROL_FD");
    const char* qr = std::getenv("OBX_BULK_QR");
    if (!name || !frameFd || !controlFd || !qr) return 2;
    try {
      return t::runReceiver(name, std::atoi(frameFd), std::atoi(controlFd), qr);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "receiver: %s\n", error.what());
      return 6;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  // Listing works on machines without namespaces or WebRTC, which matters to tools that discover
  // tests at build time.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Comes before the WebRTC check, because a process with more than one thread cannot unshare its
  // user namespace, and those libraries may start threads.
  const std::string entered = t::enterNamespace();
  if (!entered.empty()) {
    std::fprintf(stderr, "a network namespace of the test's own is needed: %s\n", entered.c_str());
    return 1;
  }
  std::string why;
  if (!obx::core::sync::webRtcAvailable(&why)) {
    std::fprintf(stderr, "WebRTC is needed: %s\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}

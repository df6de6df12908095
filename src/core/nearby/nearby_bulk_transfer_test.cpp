// The bulk transfer's protocol over an in-memory sound link and the in-memory channel pair, on one
// virtual clock: both sessions, both peers and the receiving assembly run to their ends without any
// real wait, so the 600 s time-out of an incomplete transfer is one clock step.
#include "core/nearby/nearby_bulk_transfer.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/crypto/crypto.h"
#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/simulated_audio.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {
namespace bulk_transfer_test {

// Where the virtual clock starts. The bootstrap is made and parsed at this same instant, so the
// real date plays no part.
constexpr std::int64_t kStartMs = 1'760'000'000'000;

// Frames between two sessions, each delivered at once and in order.
struct LinkQueues {
  // The index is the side that receives: queue[1] holds what side 0 sent.
  std::deque<Bytes> queue[2];
  // Null until that side first has to wait for a frame.
  std::shared_ptr<PxpSignal> waiting[2];
  bool closed[2] = {false, false};
};

// One end of the link. A send goes straight into the other side's queue and wakes its receive;
// nothing is lost or delayed here, so the faults under test come from the data channel alone.
class QueueTransport : public PxpFrameTransport {
 public:
  QueueTransport(std::shared_ptr<LinkQueues> link, int self, asio::any_io_executor executor,
                 std::shared_ptr<PxpClock> clock)
      : link_(std::move(link)), self_(self), executor_(std::move(executor)), clock_(std::move(clock)) {}
  asio::awaitable<void> connect() override { co_return; }
  asio::awaitable<void> send(Bytes frame, PxpSendOptions) override {
    const int other = 1 - self_;
    // A frame for an end that has closed is dropped without an error, so the sender learns of it
    // only through the silence that follows.
    if (!link_->closed[other]) {
      link_->queue[other].push_back(std::move(frame));
      if (link_->waiting[other]) link_->waiting[other]->set();
    }
    co_return;
  }
  asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) override {
    const std::int64_t deadline = clock_->nowMs() + timeoutMs;
    // The queue is tested before the closed flag, so frames that came before the close are still
    // handed out.
    while (link_->queue[self_].empty()) {
      const std::int64_t left = deadline - clock_->nowMs();
      if (left <= 0 || link_->closed[self_]) co_return std::nullopt;
      // A new signal for each wait, because the earlier one may already be set. The frame is
      // queued before the signal is set, so a woken receive finds it.
      link_->waiting[self_] = std::make_shared<PxpSignal>(executor_);
      auto signal = link_->waiting[self_];
      bool woke = false;
      woke = co_await pxpWaitFor(signal, *clock_, left);
      (void)woke;
    }
    Bytes frame = std::move(link_->queue[self_].front());
    link_->queue[self_].pop_front();
    co_return frame;
  }
  asio::awaitable<void> close() override {
    // Ends this side's own pending receive with nullopt; the other side is not told and runs into
    // its time-out.
    link_->closed[self_] = true;
    if (link_->waiting[self_]) link_->waiting[self_]->set();
    co_return;
  }

 private:
  std::shared_ptr<LinkQueues> link_;
  int self_;
  asio::any_io_executor executor_;
  std::shared_ptr<PxpClock> clock_;
};

// How the offering side's channel mistreats chunk frames: (frame number from 0, frame) -> copies to send.
using ChunkFault = std::function<int(int index, Bytes& frame)>;

// The offering side's channel with the fault applied to its binary frames.
class FaultyChannel : public sync::DataChannel {
 public:
  FaultyChannel(std::shared_ptr<sync::DataChannel> inner, ChunkFault fault)
      : inner_(std::move(inner)), fault_(std::move(fault)) {
    // The outer onClose is looked up when the close happens, because the sender assigns it only
    // after it was given the channel. Incoming binary frames are not passed on: the offering side
    // only sends.
    inner_->onClose = [this] {
      if (onClose) onClose();
    };
  }
  std::string label() const override { return inner_->label(); }
  bool isOpen() const override { return inner_->isOpen(); }
  void send(const std::string& text) override { inner_->send(text); }
  void sendBinary(const Bytes& bytes) override {
    // A copy, so that the fault can change bytes while the sender's own frame stays as it was.
    Bytes frame = bytes;
    // The number counts frames, not copies: if frame 1 goes out twice, the next one is still
    // number 2. With 0 copies the frame vanishes, though the sender has already counted it as
    // handed over.
    const int copies = fault_(sent_++, frame);
    for (int i = 0; i < copies; ++i) inner_->sendBinary(frame);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<sync::DataChannel> inner_;
  ChunkFault fault_;
  int sent_ = 0;
};

// Peers that find each other by their descriptions, joined by the in-memory channel pair.
struct Signalling {
  sync::CloudScheduler post;
  // Weak, so that being listed here does not keep a peer alive.
  std::map<std::string, std::weak_ptr<sync::PeerConnection>> offers;
  // One counter for offers and answers, so the first exchange reads offer-1 and answer-2 and no
  // two descriptions are alike.
  int next = 0;
  // Empty means that the offering side gets its end of the pair unwrapped.
  ChunkFault offererFault;
  std::string label = kNearbyBulkChannelLabel;
};

// The offer's text is the key by which the answering peer finds the offering one. acceptOffer then
// builds the channel pair and gives each peer its end, but neither is handed out until applyAnswer
// opens both, just as a real channel needs the answer applied first.
class FakePeer : public sync::PeerConnection, public std::enable_shared_from_this<FakePeer> {
 public:
  explicit FakePeer(std::shared_ptr<Signalling> signalling) : signalling_(std::move(signalling)) {}
  void createOffer(std::function<void(std::string, std::string)> done) override {
    const std::string sdp = "v=0 offer-" + std::to_string(++signalling_->next);
    signalling_->offers[sdp] = weak_from_this();
    // Posted rather than called, so the callback runs after createOffer has returned, and the
    // sender's wait is what picks up the result.
    signalling_->post(0, [done, sdp] { done(sdp, ""); });
  }
  void applyAnswer(const std::string& sdp, std::function<void(std::string)> done) override {
    // Only the exact text that acceptOffer left with this peer passes, which shows that the answer
    // crossed the sound link unchanged.
    if (sdp != expectedAnswer_) {
      signalling_->post(0, [done] { done("Invalid SDP answer."); });
      return;
    }
    // The sender hears that the answer was applied before the channels open. The shared pointer
    // keeps this peer alive until the posted step has run.
    signalling_->post(0, [self = shared_from_this(), done] {
      done("");
      self->open();
      if (auto other = self->other_.lock()) other->open();
    });
  }
  void acceptOffer(const std::string& sdp, std::function<void(std::string, std::string)> done) override {
    auto found = signalling_->offers.find(sdp);
    auto offerer = found == signalling_->offers.end() ? nullptr : std::static_pointer_cast<FakePeer>(found->second.lock());
    if (!offerer) {
      signalling_->post(0, [done] { done("", "Unknown offer."); });
      return;
    }
    auto [mine, theirs] = sync::makeInMemoryChannelPair(signalling_->post);
    // Wrapped in every run, because the receiver checks the label before it takes the channel.
    channel_ = std::make_shared<LabelledChannel>(mine, signalling_->label);
    offerer->channel_ = signalling_->offererFault ? std::make_shared<FaultyChannel>(theirs, signalling_->offererFault)
                                                  : std::shared_ptr<sync::DataChannel>(theirs);
    // The peers point at each other weakly, so neither keeps the other alive.
    offerer->other_ = weak_from_this();
    other_ = offerer;
    offerer->expectedAnswer_ = "v=0 answer-" + std::to_string(++signalling_->next);
    signalling_->post(0, [done, answer = offerer->expectedAnswer_] { done(answer, ""); });
  }
  void awaitChannel(std::function<void(std::shared_ptr<sync::DataChannel>, std::string)> done) override {
    waiting_ = std::move(done);
    // The channel may have opened before this call, since the receiver asks for it only after its
    // answer was sent; it is then handed over at once.
    if (open_) open();
  }
  void close() override {
    closed = true;
    // Closing the channel too is what lets the other side's onClose end its wait early.
    if (channel_) channel_->close();
  }
  bool closed = false;

 private:
  // The in-memory pair carries no label: the answering side's channel gets the one the offer named.
  class LabelledChannel : public sync::DataChannel {
   public:
    LabelledChannel(std::shared_ptr<sync::DataChannel> inner, std::string label)
        : inner_(std::move(inner)), label_(std::move(label)) {
      // Both handlers are looked up at each event, because the receiver assigns them after the
      // wrapper was made.
      inner_->onBinary = [this](const Bytes& bytes) {
        if (onBinary) onBinary(bytes);
      };
      inner_->onClose = [this] {
        if (onClose) onClose();
      };
    }
    std::string label() const override { return label_; }
    bool isOpen() const override { return inner_->isOpen(); }
    void send(const std::string& text) override { inner_->send(text); }
    void sendBinary(const Bytes& bytes) override { inner_->sendBinary(bytes); }
    void close() override { inner_->close(); }

   private:
    std::shared_ptr<sync::DataChannel> inner_;
    std::string label_;
  };

  void open() {
    open_ = true;
    // With nobody waiting yet only open_ is kept, and awaitChannel calls this again later.
    if (auto waiting = std::move(waiting_)) waiting(channel_, "");
  }
  std::shared_ptr<Signalling> signalling_;
  std::weak_ptr<FakePeer> other_;
  std::shared_ptr<sync::DataChannel> channel_;
  std::string expectedAnswer_;
  bool open_ = false;
  std::function<void(std::shared_ptr<sync::DataChannel>, std::string)> waiting_;
};

// Just enough of a document to find the agreement key: keyAgreement names the method by its id,
// and the method carries the public key.
Json peerDocumentOf(const crypto::PrivateKey& key) {
  return Json{{"id", "did:peer:test"},
              {"verificationMethod", Json::array({{{"id", "#agree"}, {"publicKeyJwk", key.publicKey().jwk()}}})},
              {"keyAgreement", Json::array({"#agree"})}};
}

Bytes fileBytes(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // The pattern repeats every 256 bytes, and 1000 is no multiple of 256, so neighbouring chunks
  // start at different points of it and a swap would show in the result.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

struct TestFile {
  codec::BulkAttachmentRef ref;
  codec::AttachmentSnapshot snapshot;
};

TestFile fileOf(const std::string& refId, const std::string& name, const Bytes& bytes, std::uint32_t chunkSize) {
  TestFile file;
  file.ref.refId = refId;
  file.ref.fileName = name;
  file.ref.mimeType = "application/octet-stream";
  file.ref.sizeBytes = bytes.size();
  file.ref.chunkSize = chunkSize;
  // Rounds up: 3017 bytes in chunks of 1000 give 4016 / 1000 = 4, and 500 bytes give 1499 / 1000 =
  // 1.
  file.ref.chunkCount = static_cast<std::uint32_t>((bytes.size() + chunkSize - 1) / chunkSize);
  // Taken over the whole file, not over single chunks.
  file.ref.plaintextSha256 = codec::sha256Hex(bytes);
  file.snapshot = {name, bytes.size(), util::base64Encode(bytes)};
  return file;
}

// One call of the assembly's store callback; the list of them is the history of the message.
struct StoredState {
  std::string state;
  NearbyBulkProgress progress;
  std::optional<std::string> code;
};

// An empty message after finished means that the side ended without an error.
struct SideOutcome {
  bool finished = false;
  std::string code;
  std::string message;
};

// One transfer: a sender with `files`, a receiver whose stored share lists `manifestFiles`.
struct Transfer {
  Transfer() {
    auto offer = PxpSession::createInitiatorBootstrap(kStartMs, std::nullopt, std::nullopt, std::uint16_t{6});
    // Fixed values in place of generated ones, so runs do not differ in them.
    offer.fields.sid = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    offer.fields.bootstrapAuthenticator = Bytes(16, 0x33);
    offer.fields.audioProfile = 1;
    offer.fields.phyRev = 2;
    // Sent through the QR text and back, so both sessions start from the parsed form.
    bootstrap = parsePxpBootstrapQr(buildPxpBootstrapQr(offer.fields), kStartMs).bootstrap;
    keyPair = std::make_shared<crypto::PrivateKey>(std::move(offer.keyPair));
    signalling->post = [this](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
      if (delayMs <= 0) {
        // A posted function cannot be withdrawn, so the cancel call sets a flag that the function
        // reads when its turn comes. Zero delays go through the io context and take no virtual
        // time; longer ones wait on the clock.
        auto cancelled = std::make_shared<bool>(false);
        asio::post(io, [cancelled, fn = std::move(fn)] {
          if (!*cancelled) fn();
        });
        return [cancelled] { *cancelled = true; };
      }
      return clock->schedule(delayMs, std::move(fn));
    };
    // The last chunk of this file holds just 17 bytes and the other file is smaller than one
    // chunk, so short chunks are covered as well.
    const Bytes a = fileBytes(3 * 1000 + 17, 1);
    const Bytes b = fileBytes(500, 2);
    files = {fileOf("0b4c1a52-3f1e-4c1a-9a53-1f2e3d4c5b6a", "a.pdf", a, 1000),
             fileOf("1c5d2b63-4a2f-4d2b-8b64-2a3f4e5d6c7b", "b.txt", b, 1000)};
    // Both ends agree until a case changes this list or one of the other settings.
    manifestFiles = files;
  }

  std::shared_ptr<PxpSessionOptions> optionsFor(int side) {
    auto options = std::make_shared<PxpSessionOptions>();
    options->bootstrap = bootstrap;
    options->transport = std::make_shared<QueueTransport>(link, side, io.get_executor(), clock);
    options->now = [this] { return clock->nowMs(); };
    options->claimBootstrap = [] { return true; };
    options->retryTimeoutMs = 5'000;
    return options;
  }

  void run() {
    auto sendContext = std::make_shared<NearbyBulkSendContext>();
    sendContext->bulkSessionId = bulkSessionId;
    sendContext->threadId = threadId;
    sendContext->inboxCandidate = buildNearbyInboxCandidate(
        Json{{"id", threadId}, {"senderDid", "did:key:sender"}, {"recipientDid", "did:key:me"},
             {"preview", {{"titleHint", "Passport"}}}, {"envelope", {{"schemaVersion", 1}}}},
        "AQIDBAUGBwgJCgsM", bulkSessionId);
    for (const auto& file : files) {
      sendContext->references.push_back(file.ref);
      sendContext->snapshots.push_back(file.snapshot);
    }
    sendContext->senderAgreementKey = senderKey;
    sendContext->recipientPeerDoc = peerDocumentOf(*recipientKey);
    sendContext->onProgress = [this](std::int64_t sent, std::int64_t total) { sentProgress.emplace_back(sent, total); };

    NearbyBulkReceiverDeps deps;
    deps.vaultId = "vault-1";
    deps.route.vaultKeyDid = [] { return std::optional<std::string>("did:key:me"); };
    deps.route.persistInboxCandidate = [this](const Json& wire, const std::string& kind, const std::string& ref,
                                              std::optional<std::string> bulkState) {
      persisted.push_back({wire, kind, ref, bulkState});
      // The stored message gets the thread id as its own id, so the tests can ask the assembly for
      // it by threadId.
      return wire.at("id").get<std::string>();
    };
    deps.openBulkShare = [this](const std::string&, const Json&) {
      // Routing has stored the candidate by now, so the refusal has a message to mark as failed.
      if (openFailure) throw core::Error(kBulkExpectedPackage);
      NearbyBulkManifest manifest;
      manifest.bulkSessionId = manifestSessionId.value_or(bulkSessionId);
      for (const auto& file : manifestFiles) manifest.references.push_back(file.ref);
      // The keys are crossed: the receiver holds its own private key and the sender's document,
      // and the sender the reverse, so both derive the same chunk key.
      manifest.recipientAgreementKey = recipientKey;
      manifest.senderPeerDoc = peerDocumentOf(*senderKey);
      return manifest;
    };
    deps.assemblies = &assemblies;
    deps.onInboxCandidate = [this](const std::string& id) { announced = id; };

    NearbyBulkTimings timings;
    // Shorter than the sender's drain time, so after a dropped chunk the receiver gives up first
    // and its close ends the sender's wait.
    timings.trailingIdleMs = 2'000;
    timings.drainTimeoutMs = 3'000;
    receiverPeer = std::make_shared<FakePeer>(signalling);
    receiver = std::make_shared<NearbyBulkReceiver>(io.get_executor(), clock, receiverPeer, deps, timings);
    sender = std::make_unique<NearbyBulkSender>(
        io.get_executor(), clock,
        [this] {
          // Kept in the member so that the tests can see afterwards whether the sender closed it.
          senderPeer = std::make_shared<FakePeer>(signalling);
          return senderPeer;
        },
        timings);

    auto senderOptions = optionsFor(0);
    auto receiverOptions = optionsFor(1);
    spawn(outcome[0], [this, senderOptions, sendContext]() {
      return sender->runNearbyBulkSender(senderOptions, keyPair, sendContext);
    });
    spawn(outcome[1], [this, receiverOptions]() {
      return NearbyBulkReceiver::runNearbyBulkReceiver(receiver, receiverOptions);
    });
    // Stops only when both sides are done; stopping at the first would leave the other's clean-up
    // undone.
    runVirtual(io, *clock, [this] { return outcome[0].finished && outcome[1].finished; }, kStartMs + 200'000);
  }

  // The body is handed to co_spawn as a function object, which keeps its captures alive as long as
  // the coroutine runs. The outcome is held by reference, so it has to outlive the run.
  void spawn(SideOutcome& side, std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, std::move(body), [&side](std::exception_ptr error) {
      side.finished = true;
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const PxpError& e) {
        side.code = e.code();
        side.message = e.what();
      } catch (const core::Error& e) {
        side.code = e.code();
        side.message = e.what();
      } catch (const std::exception& e) {
        side.message = e.what();
      }
    });
  }

  std::string lastState() const { return stored.empty() ? "" : stored.back().state; }

  asio::io_context io;
  std::shared_ptr<VirtualPxpClock> clock = std::make_shared<VirtualPxpClock>(kStartMs);
  std::shared_ptr<LinkQueues> link = std::make_shared<LinkQueues>();
  std::shared_ptr<Signalling> signalling = std::make_shared<Signalling>();
  PxpBootstrap bootstrap;
  std::shared_ptr<crypto::PrivateKey> keyPair;
  std::shared_ptr<const crypto::PrivateKey> senderKey =
      std::make_shared<crypto::PrivateKey>(crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256));
  std::shared_ptr<const crypto::PrivateKey> recipientKey =
      std::make_shared<crypto::PrivateKey>(crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256));
  std::string bulkSessionId = "bulk-session-1";
  std::string threadId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  std::optional<std::string> manifestSessionId;
  bool openFailure = false;
  std::vector<TestFile> files;
  std::vector<TestFile> manifestFiles;

  struct Persisted {
    Json wire;
    std::string kind;
    std::string ref;
    std::optional<std::string> bulkState;
  };
  std::vector<Persisted> persisted;
  std::vector<StoredState> stored;
  // Declared after the clock it is built from, since members are initialised in the order of their
  // declaration.
  NearbyBulkAssemblies assemblies{clock, NearbyBulkStore{[this](const std::string&, const std::string&,
                                                                const std::string& state, const NearbyBulkProgress& p,
                                                                const std::optional<std::string>& code) {
                                    stored.push_back({state, p, code});
                                  }}};
  std::optional<std::string> announced;
  std::vector<std::pair<std::int64_t, std::int64_t>> sentProgress;
  std::shared_ptr<FakePeer> senderPeer;
  std::shared_ptr<FakePeer> receiverPeer;
  std::shared_ptr<NearbyBulkReceiver> receiver;
  std::unique_ptr<NearbyBulkSender> sender;
  SideOutcome outcome[2];
};

TEST(NearbyBulkTransfer, AttachmentsArriveAndTheMessageIsComplete) {
  Transfer t;
  t.run();
  ASSERT_TRUE(t.outcome[0].finished && t.outcome[1].finished);
  EXPECT_EQ(t.outcome[0].message, "");
  EXPECT_EQ(t.outcome[1].message, "");
  ASSERT_EQ(t.persisted.size(), 1u);
  EXPECT_EQ(t.persisted[0].kind, "pxp_bulk");
  // The state at the moment of storing, before a single chunk has come.
  EXPECT_EQ(t.persisted[0].bulkState, std::optional<std::string>("awaiting_chunks"));
  EXPECT_EQ(Json::parse(t.persisted[0].ref).value("bulkSessionId", ""), t.bulkSessionId);
  EXPECT_EQ(t.announced, std::optional<std::string>(t.threadId));
  EXPECT_EQ(t.lastState(), "complete");
  const auto files = t.assemblies.getNearbyBulkAttachments(t.threadId);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  for (std::size_t i = 0; i < files->size(); ++i) {
    EXPECT_EQ((*files)[i].fileName, t.files[i].snapshot.fileName);
    EXPECT_EQ((*files)[i].dataBase64, t.files[i].snapshot.dataBase64);
  }
  // Four chunks of the first file, one of the second; progress counts every frame handed over.
  ASSERT_EQ(t.sentProgress.size(), 5u);
  EXPECT_EQ(t.sentProgress.back(), std::make_pair(std::int64_t{5}, std::int64_t{5}));
  EXPECT_TRUE(t.senderPeer->closed);
  EXPECT_TRUE(t.receiverPeer->closed);
}

// Faults of the chunk frames on the channel and what the inbox message ends with.
TEST(NearbyBulkTransfer, ChunkFaultsTable) {
  struct Case {
    const char* name;
    ChunkFault fault;
    // Differs from finalState only when a chunk was dropped: the receiver stops waiting after
    // 2,000 ms, and the message stays open until the assembly gives up.
    std::string stateAfterTransfer;
    std::string finalState;  // after the assembly's time-out
    std::optional<std::string> code;
  };
  // In the third case four of five chunks arrive, so nothing fails until time runs out.
  const Case cases[] = {
      {"a chunk twice counts once", [](int index, Bytes&) { return index == 1 ? 2 : 1; }, "complete", "complete",
       std::nullopt},
      {"every chunk twice", [](int, Bytes&) { return 2; }, "complete", "complete", std::nullopt},
      {"a missing chunk", [](int index, Bytes&) { return index == 2 ? 0 : 1; }, "awaiting_chunks", "failed",
       "bulk_incomplete"},
      {"a changed ciphertext", [](int index, Bytes& frame) {
         // One flipped bit in the last byte keeps the frame from opening. The message fails at
         // once with bulk_incomplete, and the four good frames after it are ignored.
         if (index == 0) frame.back() ^= 1;
         return 1;
       },
       "failed", "failed", "bulk_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    t.signalling->offererFault = c.fault;
    t.run();
    ASSERT_TRUE(t.outcome[0].finished && t.outcome[1].finished);
    // Neither side reports an error, even where the message fails: a bad chunk ends the assembly,
    // not the session.
    EXPECT_EQ(t.outcome[0].message, "");
    EXPECT_EQ(t.outcome[1].message, "");
    EXPECT_EQ(t.lastState(), c.stateAfterTransfer);
    // A repeat that was counted again would push the received number above the total.
    for (const StoredState& s : t.stored) EXPECT_LE(s.progress.receivedChunks, s.progress.totalChunks);
    // An absolute time, 700 s after the start, which lies beyond the assembly's limit for every
    // case here.
    t.clock->advance(kStartMs + 700'000);
    EXPECT_EQ(t.lastState(), c.finalState);
    EXPECT_EQ(t.stored.back().code, c.code);
    EXPECT_TRUE(t.senderPeer->closed);
    EXPECT_TRUE(t.receiverPeer->closed);
  }
  {
    SCOPED_TRACE("progress is stored once per distinct chunk");
    Transfer t;
    // Ten frames reach the receiver for five distinct chunks.
    t.signalling->offererFault = [](int, Bytes&) { return 2; };
    t.run();
    int awaiting = 0;
    for (const StoredState& s : t.stored) awaiting += s.state == "awaiting_chunks" ? 1 : 0;
    EXPECT_EQ(awaiting, 1 + 5);  // the start, then each distinct chunk once
  }
}

// What the receiver refuses of the exchange itself: the message (when stored) ends webrtc_failed.
TEST(NearbyBulkTransfer, ExchangeRefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Transfer&)> arrange;
    std::string receiverMessage;
    std::optional<std::string> finalCode;  // nothing: no message was stored
  };
  // The first case compares two files announced with one in the manifest, the second
  // bulk-session-1 with other-session. In the last one the channel is closed unused, so the
  // receiver finds none and gives the time-out text, although no time-out passed.
  const Case cases[] = {
      {"bulk ready counts more files than the manifest",
       [](Transfer& t) { t.manifestFiles.pop_back(); }, kBulkReadyCountMismatch, "webrtc_failed"},
      {"bulk ready names another bulk session", [](Transfer& t) { t.manifestSessionId = "other-session"; },
       kBulkReadyMismatch, "webrtc_failed"},
      {"the stored share is no bulk package", [](Transfer& t) { t.openFailure = true; }, kBulkExpectedPackage,
       "webrtc_failed"},
      {"the channel carries another label",
       [](Transfer& t) { t.signalling->label = "obx-replica-sync-v1"; }, sync::kDataChannelTimedOut,
       "webrtc_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t;
    c.arrange(t);
    t.run();
    ASSERT_TRUE(t.outcome[0].finished && t.outcome[1].finished);
    EXPECT_EQ(t.outcome[1].message, c.receiverMessage);
    EXPECT_NE(t.outcome[0].message, "") << "the sender fails as well";
    if (c.finalCode) {
      // Holds even when the package could not be opened: no assembly was started then, yet finish
      // still records the failure.
      ASSERT_FALSE(t.stored.empty()) << "the refusal came before the assembly started";
      EXPECT_EQ(t.lastState(), "failed");
      EXPECT_EQ(t.stored.back().code, c.finalCode);
    }
    EXPECT_TRUE(t.senderPeer->closed);
    EXPECT_TRUE(t.receiverPeer->closed);
  }
}

TEST(NearbyBulkTransfer, ChunkFramesFitOneChannelMessage) {
  const crypto::SecretBytes key(Bytes(32, 7));
  // One byte more than two full chunks, so a third frame is needed for the rest.
  const Bytes bytes = fileBytes(codec::kNearbyBulkChunkSize * 2 + 1, 3);
  const TestFile file = fileOf("0b4c1a52-3f1e-4c1a-9a53-1f2e3d4c5b6a", "big.bin", bytes, codec::kNearbyBulkChunkSize);
  const auto frames = codec::encryptSnapshotsToChunkFrames(key, {file.ref}, {file.snapshot});
  ASSERT_EQ(frames.size(), 3u);
  // The first frame carries a full chunk, and it fills the message limit exactly, so a larger
  // chunk size would no longer fit.
  EXPECT_EQ(frames[0].size(), codec::kNearbyBulkMessageBytes);
}

}  // namespace bulk_transfer_test
}  // namespace obx::core::nearby

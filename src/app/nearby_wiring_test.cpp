// The engine's nearby ports through two running programs that are contacts: a bulk share prepared by
// the sender, its candidate routed into the recipient's inbox, the stored share opened with the
// recipient's keys (the same chunk key on both ends), the chunk frames assembled in the engine and the
// message accepted into a record with its files; and the routing of contact invites (own, known,
// heard while locked).
//
// Then the share sheet's nearby share from command to command: the two programs' exchanges joined by
// an in-memory frame link (in place of the sound) and WebRTC peers on 127.0.0.1, the record's files
// going over the bulk channel into the recipient's inbox; and the guided share's port, which builds
// the record's share for the contact once it is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/nearby_wiring.h"
#include "app/running_program_for_tests.h"
#include "core/codec/attachment_crypto.h"
#include "core/contacts/v2v_crypto.h"
#include "core/inbox/inbox_store.h"
#include "core/sharing/share_import.h"
#include "core/nearby/pxp_session.h"
#include "core/sync/p2p_webrtc.h"
#include "core/util/encoding.h"

// GStreamer's WebRTC keeps glib allocations of its one-time set-up until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace obx::app {
namespace {

using platform::Json;
namespace nearby = core::nearby;
namespace sharing = core::sharing;

constexpr const char* kNearbyOrigin = "https://vault.example";
// Fixed, so that tests can look for the same session id in the candidate's transportRef.
constexpr const char* kNearbySid = "AQIDBAUGBwgJCgsM";

// Gives each test two running programs whose vaults are contacts of each other, plus one record on
// the sender's side. Tests that join the two exchanges store their clean-up in `linked`.
struct NearbyWiring : ::testing::Test {
  void SetUp() override {
    senderVault = sender.createHomeVault();
    recipientVault = recipient.createHomeVault();
    // The contact is completed in a fixed order: the sender's invite, the recipient's acceptance,
    // the recipient's invite back, and the sender's completion. Each step needs the result of the
    // one before.
    const Json pending =
        sender.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", kNearbyOrigin}});
    contactId = pending["contact"]["id"];
    const Json accepted =
        recipient.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Ann"}});
    // Used twice: here to complete the sender's contact, and in the routing test as the
    // recipient's own invite.
    recipientInvite = recipient.ok("contacts.buildContactInviteForContact", {{"contactId", accepted["id"]}})["invite"];
    sender.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", contactId}, {"invite", recipientInvite}});
    // Comes from a vault the recipient already knows, so routing it there later counts as a
    // duplicate.
    senderInvite = sender.ok("contacts.buildContactInviteForContact", {{"contactId", contactId}})["invite"];
    // The title is what later tests look for in the accepted record.
    itemId = sender
                 .ok("assets.createAssetItem", {{"category", "note"},
                                                {"title", "Contract"},
                                                {"payload", {{"body", "see the files"}}},
                                                {"extraFieldTypes", Json::array()}})
                 .value("id", "");
  }

  // Reads the record on the core strand. Payload and template stay empty because the tests that
  // use this input look at the files and not at the fields.
  sharing::V2vAssetShareInput shareInput(std::vector<sharing::InlineAttachment> files) {
    return sender.onCore([&] {
      sharing::V2vAssetShareInput input;
      input.recipient = {"contact", contactId};
      input.item = sender.engine().assets().items().getActiveAssetItem(itemId);
      input.payload = Json::object();
      input.templ = Json(nullptr);
      input.inlineAttachments = files;
      input.origin = kNearbyOrigin;
      return input;
    });
  }

  // Runs before the fixture's members are destroyed, so the link lets go of both strands while the
  // programs still exist. Tests that joined nothing call an empty function here.
  void TearDown() override { linked.end(); }

  // The share sheet's Meet nearby choice for the record with its files, to `recipientId`.
  Json startNearbyShareWithFiles(const std::string& recipientId) {
    // Takes the mask the program itself proposes, so the share covers the fields a user would get
    // without changing the selection.
    const Json described = sender.ok("sharing.describeItemShare", {{"itemId", itemId}});
    return sender.ok("nearby.startItemNearbyShare", {{"recipient", {{"kind", "contact"}, {"contactId", recipientId}}},
                                                     {"itemId", itemId},
                                                     {"fieldMask", described["defaultMask"]},
                                                     {"includeAttachments", true},
                                                     {"origin", kNearbyOrigin}});
  }

  testing::RunningProgram sender;
  testing::RunningProgram recipient;
  std::string senderVault, recipientVault, contactId, itemId;
  Json senderInvite, recipientInvite;
  struct Linked {
    // A plain function, because the type that joins the devices is declared only further down.
    std::function<void()> end = [] {};
  } linked;
};

sharing::InlineAttachment nearbyFileOf(const std::string& name, std::size_t size) {
  Bytes bytes(size);
  // The bytes depend on position and name length, so the content can be reproduced. The cast wraps
  // at 256: byte 24 of "scan.pdf" is 24 * 11 + 8 = 272, stored as 16.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + name.size());
  return {name, "application/octet-stream", static_cast<std::int64_t>(size), util::base64Encode(bytes)};
}

nearby::PxpAppPayload nearbyPayloadOf(const char* appType, const Json& body) {
  // The routing takes bytes, so the JSON goes in as its text, just as it would arrive in a frame.
  const std::string text = body.dump();
  return {appType, Bytes(text.begin(), text.end())};
}

// Walks the receiving side by hand, without a session or a peer, so each step between the stored
// candidate and the accepted record can be checked on its own.
TEST_F(NearbyWiring, ABulkShareIsStoredOpenedAssembledAndAccepted) {
  // Two full chunks plus 5 bytes make three chunks, and the 10-byte file makes one, so four frames
  // are expected further down.
  const std::vector<sharing::InlineAttachment> files = {nearbyFileOf("scan.pdf", 2 * core::codec::kNearbyBulkChunkSize + 5),
                                                        nearbyFileOf("note.txt", 10)};
  // Built outside the next lambda, because shareInput goes to the core strand by itself.
  const auto input = shareInput(files);
  const PreparedNearbyBulkShare prepared = sender.onCore([&] { return prepareNearbyBulkShare(sender.engine(), input, kNearbySid); });
  const auto& context = *prepared.context;
  ASSERT_EQ(context.references.size(), 2u);
  EXPECT_EQ(context.references[0].chunkSize, core::codec::kNearbyBulkChunkSize);
  EXPECT_EQ(context.references[0].chunkCount, 3u);
  EXPECT_EQ(context.references[1].chunkCount, 1u);
  EXPECT_EQ(prepared.share.sharePackage.bulkTransport, std::optional<std::string>("webrtc_v1"));
  // A bulk package names its files by reference only; the contents go over the chunk frames.
  EXPECT_FALSE(prepared.share.sharePackage.attachments.has_value());
  EXPECT_EQ(prepared.share.recipientHint, "Ben");
  EXPECT_EQ(context.threadId, prepared.share.deepLinkPayload.message.id);
  EXPECT_EQ(context.inboxCandidate["transportRef"]["bulkSessionId"], prepared.share.bulkSessionId);
  EXPECT_EQ(context.inboxCandidate["transportRef"]["sid"], kNearbySid);
  // The candidate that travels over sound carries no file bytes.
  EXPECT_EQ(context.inboxCandidate.dump().find(files[1].dataBase64), std::string::npos);

  const Bytes candidateBody = [&] {
    const std::string text = context.inboxCandidate.dump();
    return Bytes(text.begin(), text.end());
  }();
  // Carries both results out of a single visit to the recipient's core strand.
  struct Received {
    std::string messageId;
    nearby::NearbyBulkManifest manifest;
  };
  const Received received = recipient.onCore([&] {
    auto deps = nearbyBulkReceiverDeps(recipient.engine());
    // Routing must come first: it stores the candidate and gives the message id that openBulkShare
    // reads the package by.
    const auto route = nearby::routePxpAppPayload({nearby::kPxpAppInboxCandidate, candidateBody}, deps.route);
    // An ASSERT would not compile here, since it returns without a value and this lambda has a
    // result.
    EXPECT_EQ(route.kind, "inbox_candidate");
    return Received{route.inboxMessageId, deps.openBulkShare(route.inboxMessageId, context.inboxCandidate)};
  });
  EXPECT_EQ(received.manifest.bulkSessionId, prepared.share.bulkSessionId);
  ASSERT_EQ(received.manifest.references.size(), 2u);
  // The recipient's references come out of the decrypted package, so equal ids and hashes show
  // that both ends will number and check the same files.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(received.manifest.references[i].refId, context.references[i].refId);
    EXPECT_EQ(received.manifest.references[i].plaintextSha256, context.references[i].plaintextSha256);
  }
  const Json stored = recipient.ok("inbox.getInboxMessageById", {{"messageId", received.messageId}});
  EXPECT_EQ(stored["transportKind"], "pxp_bulk");
  // The message already waits for chunks although no assembly has been started yet.
  EXPECT_EQ(stored["bulkState"], "awaiting_chunks");

  // Both ends derive the same chunk key from their own private key and the other's document.
  const auto senderKey = core::codec::deriveBulkChunkKey(
      *context.senderAgreementKey, core::contacts::v2vAgreementPublicKey(context.recipientPeerDoc), context.threadId,
      context.bulkSessionId);
  const auto recipientKey = core::codec::deriveBulkChunkKey(
      *received.manifest.recipientAgreementKey, core::contacts::v2vAgreementPublicKey(received.manifest.senderPeerDoc),
      context.threadId, received.manifest.bulkSessionId);
  // The keys are compared before any frame is made, so a disagreement shows up here and not as a
  // chunk that fails to open.
  ASSERT_EQ(Bytes(senderKey.view().begin(), senderKey.view().end()),
            Bytes(recipientKey.view().begin(), recipientKey.view().end()));

  const auto frames = core::codec::encryptSnapshotsToChunkFrames(senderKey, context.references, context.snapshots);
  // Three frames for the first file and one for the second.
  ASSERT_EQ(frames.size(), 4u);
  const auto addFrame = [&](const Bytes& frame) {
    recipient.onCore([&] {
      // The header is read before the chunk is decrypted, because it names the reference and the
      // index under which the assembly files the content.
      const auto header = core::codec::readChunkFrameHeader(frame);
      recipient.engine().nearbyBulk().addNearbyBulkChunk(received.messageId, header.refId, header.chunkIndex,
                                                         core::codec::openChunkFrame(recipientKey, frame));
      // The lambda has no result of its own; the 0 is only there because onCore hands one back.
      return 0;
    });
  };
  recipient.onCore([&] {
    // Started before the first frame is added, since the assembly needs the references to know
    // which chunks to wait for.
    recipient.engine().nearbyBulk().startNearbyBulkAssembly(recipientVault, received.messageId,
                                                            received.manifest.references);
    return 0;
  });
  // The condition leaves out the last frame: of four, frames 0, 1 and 2 are added and frame 3 is
  // kept back.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) addFrame(frames[i]);
  // Accepting before the last chunk is refused and leaves the transfer running.
  EXPECT_NE(recipient.error("inbox.acceptInboxMessage", {{"messageId", received.messageId}}).value("code", ""), "");
  EXPECT_TRUE(recipient.onCore([&] { return recipient.engine().nearbyBulk().isActive(received.messageId); }));
  addFrame(frames.back());
  const Json complete = recipient.ok("inbox.getInboxMessageById", {{"messageId", received.messageId}});
  // The last chunk alone moves the message from awaiting to complete. Progress counts chunks over
  // all files, so it ends at 3 + 1 = 4.
  EXPECT_EQ(complete["bulkState"], "complete");
  EXPECT_EQ(complete["bulkProgress"]["receivedChunks"], 4);

  const Json accepted = recipient.ok("inbox.acceptInboxMessage", {{"messageId", received.messageId}});
  const std::string newItem = accepted["item"]["id"];
  // Reads the files from the new record with the recipient's own vault key, so the comparison
  // covers the whole way from the sender's snapshot to the recipient's stored blobs.
  const auto attached = recipient.onCore([&] {
    return sharing::readAttachmentsForShare(recipient.engine().sqlClient(), recipient.engine().blobs(), recipientVault,
                                            *recipient.engine().sessionParts().session().getVaultKey(), newItem);
  });
  ASSERT_EQ(attached.size(), 2u);
  // The files are expected in the order in which they were shared.
  EXPECT_EQ(attached[0].dataBase64, files[0].dataBase64);
  EXPECT_EQ(attached[1].dataBase64, files[1].dataBase64);
  // Accepting the message ends its assembly, where the refused attempt above left it running.
  EXPECT_FALSE(recipient.onCore([&] { return recipient.engine().nearbyBulk().isActive(received.messageId); }));
}

// A program that stops while an assembly still waits for chunks: the assembly's time-out is
// cancelled before the session's timers it was set on go away.
TEST_F(NearbyWiring, AProgramStopsWhileAnAssemblyWaitsForItsChunks) {
  core::codec::BulkAttachmentRef ref;
  ref.refId = "ref-1";
  ref.fileName = "scan.pdf";
  // Ten bytes in a single chunk that is never added, so the assembly cannot complete before the
  // program stops.
  ref.sizeBytes = 10;
  ref.chunkCount = 1;
  recipient.onCore([&] {
    recipient.engine().nearbyBulk().startNearbyBulkAssembly(recipientVault, "message-1", {ref});
    return 0;
  });
  EXPECT_TRUE(recipient.onCore([&] { return recipient.engine().nearbyBulk().isActive("message-1"); }));
  // The check is that stopping returns normally with the assembly still waiting; there is nothing
  // left to ask the program afterwards.
  recipient.stop();
}

TEST_F(NearbyWiring, ABulkShareNeedsFilesWithinTheNearbyLimits) {
  sharing::InlineAttachment tooLarge = nearbyFileOf("big.bin", 4);
  // Only the stated size is raised, while the data stays at 4 bytes. The limit of 10 MB is 10 *
  // 1,048,576 = 10,485,760 bytes, so this is one byte too many.
  tooLarge.sizeBytes = 10'485'761;
  const struct {
    std::vector<sharing::InlineAttachment> files;
    const char* error;
  } cases[] = {
      {{}, "Bulk nearby share requires attachments."},
      {{tooLarge}, "Each attachment must be 10 MB or smaller."},
  };
  for (const auto& c : cases) {
    const auto input = shareInput(c.files);
    // The exception is turned into its text on the core strand, so the comparison can be made on
    // the test's own thread.
    const std::string error = sender.onCore([&]() -> std::string {
      try {
        prepareNearbyBulkShare(sender.engine(), input, kNearbySid);
      } catch (const std::exception& e) {
        return e.what();
      }
      // No exception gives an empty text, which matches neither expected message and so fails the
      // test.
      return "";
    });
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(NearbyWiring, InvitesAreRefusedAsOwnOrKnownAndKeptWhileLocked) {
  // Folds the outcome into one text, either the routed kind or the error code, so refusals and
  // successes are compared in the same way.
  const auto route = [&](const Json& invite) -> std::string {
    return recipient.onCore([&]() -> std::string {
      try {
        // The ports are built anew for each call. That is what lets the same lambda show the
        // locked behaviour later, when the vault ports are no longer set.
        const auto routed = nearby::routePxpAppPayload(nearbyPayloadOf(nearby::kPxpAppContactInvite, invite),
                                                       nearbyRouteDeps(recipient.engine()));
        return routed.kind + (routed.stashedContactInvite ? ":stashed" : "");
      } catch (const nearby::PxpError& e) {
        return e.code();
      }
    });
  };
  EXPECT_EQ(route(recipientInvite), "self_invite");
  // The sender became a contact in SetUp, so its invite is already known.
  EXPECT_EQ(route(senderInvite), "duplicate");
  recipient.ok("session.lock");
  // The very invite that was a duplicate a moment ago is now stashed, because a locked vault
  // cannot be asked about its contacts.
  EXPECT_EQ(route(senderInvite), "contact_invite:stashed");
  // Taken while the vault is still locked, which shows that the stash does not depend on it.
  const auto taken = recipient.onCore([&] { return recipient.engine().nearbyStash().takeStashedPxpContactInvite(); });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)["keyDid"], senderInvite["keyDid"]);
  // A nearby share heard while locked is refused.
  const std::string candidateError = recipient.onCore([&]() -> std::string {
    try {
      // An empty object will do as the body, since the expected message is about the lock and not
      // about the content.
      nearby::routePxpAppPayload(nearbyPayloadOf(nearby::kPxpAppInboxCandidate, Json::object()),
                                 nearbyRouteDeps(recipient.engine()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  });
  EXPECT_EQ(candidateError, "Unlock your vault to accept a nearby share.");
}

// ---- two programs' exchanges over one frame link ----

namespace asio = platform::asio;

// Frames between the exchanges of two programs, handed over in order; each end waits on its own
// program's core strand. Several receives may wait at once (a session's loop and a send waiting for
// its receipt): as the audio transport does, a frame goes to the one that has waited longest. Side 0
// is the initiator's.
struct ProgramFrameLink {
  // One pending receive. It is shared between the link, which fills in the frame, and the
  // coroutine, which picks it up after its signal or its time-out.
  struct Waiter {
    std::shared_ptr<nearby::PxpSignal> signal;
    std::optional<Bytes> frame;
    bool gone = false;  // timed out or woken
  };
  // Frames are queued only while no live receive is waiting: deliver queues after running out of
  // waiters, and receive empties the queue before it starts to wait.
  struct End {
    std::deque<Bytes> queue;
    std::deque<std::shared_ptr<Waiter>> receivers;
    asio::any_io_executor executor;
    bool closed = false;
  };
  // Guards both ends, since each is reached from the strands of two programs.
  std::mutex mutex;
  End ends[2];

  // Under the lock: the frame to the oldest waiting receive, else into the queue.
  static void deliver(End& end, Bytes frame) {
    while (!end.receivers.empty()) {
      auto waiter = end.receivers.front();
      end.receivers.pop_front();
      // A receive that timed out stays in the list until a frame reaches it; passing over it keeps
      // that frame for the next waiter or the queue.
      if (waiter->gone) continue;
      waiter->gone = true;
      // The frame is in place before the signal is posted, so the woken receive finds it.
      waiter->frame = std::move(frame);
      // The signal belongs to the receiving program's strand, so it is set there and not on the
      // sender's thread.
      asio::post(end.executor, [signal = waiter->signal] { signal->set(); });
      return;
    }
    end.queue.push_back(std::move(frame));
  }
  // Wakes the waiting receives without giving them a frame, so each of them returns nothing. Must
  // be called under the lock, like deliver.
  static void wakeAll(End& end) {
    for (auto& waiter : end.receivers) {
      if (waiter->gone) continue;
      waiter->gone = true;
      asio::post(end.executor, [signal = waiter->signal] { signal->set(); });
    }
    end.receivers.clear();
  }

  // Lets go of both programs' strands (before the programs stop): nothing is handed over after this.
  void unlink() {
    std::lock_guard lock(mutex);
    for (End& end : ends) {
      end.closed = true;
      end.queue.clear();
      // The waiters are marked but not signalled, because a signal would have to be posted to a
      // strand that is being let go.
      for (auto& waiter : end.receivers) waiter->gone = true;
      end.receivers.clear();
      // Nothing posts through the empty executor afterwards: `closed` turns away later sends and
      // receives, and the list of waiters is empty.
      end.executor = {};
    }
  }
};

// One side's view of the shared link. It sends into the other end and receives from its own, so
// side 0 writes to end 1 and reads end 0.
class ProgramFrameTransport : public nearby::PxpFrameTransport {
 public:
  ProgramFrameTransport(std::shared_ptr<ProgramFrameLink> link, int self, std::shared_ptr<nearby::PxpClock> clock)
      : link_(std::move(link)), self_(self), clock_(std::move(clock)) {}
  // The two ends are joined from the start, so there is nothing to set up.
  asio::awaitable<void> connect() override { co_return; }
  asio::awaitable<void> send(Bytes frame, nearby::PxpSendOptions) override {
    std::lock_guard lock(link_->mutex);
    auto& other = link_->ends[1 - self_];
    // A frame for a closed end is dropped without an error, as a sound nobody listens to would be.
    if (!other.closed) ProgramFrameLink::deliver(other, std::move(frame));
    co_return;
  }
  asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) override {
    auto waiter = std::make_shared<ProgramFrameLink::Waiter>();
    {
      // The inner block releases the lock before the wait below. Held across the wait, it would
      // keep deliver from ever handing over the frame.
      std::lock_guard lock(link_->mutex);
      auto& own = link_->ends[self_];
      // The queue is looked at before `closed`, so frames that came in before close() can still be
      // read.
      if (!own.queue.empty()) {
        Bytes frame = std::move(own.queue.front());
        own.queue.pop_front();
        co_return frame;
      }
      if (own.closed) co_return std::nullopt;
      // Made only once the end is known to be open, because unlink() leaves a closed end without
      // an executor.
      waiter->signal = std::make_shared<nearby::PxpSignal>(own.executor);
      own.receivers.push_back(waiter);
    }
    bool woke = false;
    // Whether the wait was woken or timed out does not decide the result; the frame found under
    // the lock does.
    woke = co_await nearby::pxpWaitFor(waiter->signal, *clock_, timeoutMs);
    (void)woke;
    std::lock_guard lock(link_->mutex);
    waiter->gone = true;  // a frame handed over meanwhile is still taken
    co_return std::move(waiter->frame);
  }
  asio::awaitable<void> close() override {
    std::lock_guard lock(link_->mutex);
    auto& own = link_->ends[self_];
    // Closes this side only: its own receives return empty and later frames to it are dropped,
    // while the other side keeps its queue and waiters.
    own.closed = true;
    ProgramFrameLink::wakeAll(own);
    co_return;
  }

 private:
  std::shared_ptr<ProgramFrameLink> link_;
  int self_;
  std::shared_ptr<nearby::PxpClock> clock_;
};

// WebRTC peers of the bulk channel with host candidates on 127.0.0.1 only, reporting on `strand`.
std::shared_ptr<core::sync::PeerConnection> loopbackBulkPeer(asio::any_io_executor strand) {
  core::sync::WebRtcOptions options;
  options.channelLabel = nearby::kNearbyBulkChannelLabel;
  options.localAddresses = {"127.0.0.1"};
  // Does the work of the program's own strand scheduler, which is local to its source file, on a
  // strand given directly.
  core::sync::CloudScheduler post = [strand](std::int64_t delayMs, std::function<void()> fn) -> core::sync::CloudTimerCancel {
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
      if (!error && !*cancelled) fn();
    });
    return [timer, cancelled] {
      *cancelled = true;
      timer->cancel();
    };
  };
  return core::sync::makeWebRtcPeerConnection(post, options);
}

// Joins the meet-nearby exchanges of the two programs (side 0 is `initiator`'s) until the answer's
// end is called, which the test does before the programs stop.
struct LinkedNearbyDevices {
  std::shared_ptr<ProgramFrameLink> link;
  testing::RunningProgram* programs[2] = {nullptr, nullptr};
  // May be called more than once, since the second call finds no link and returns. The guided test
  // relies on this, ending the link both from a local guard and from TearDown.
  void end() {
    if (!link) return;
    for (auto* program : programs) {
      program->onCore([program] {
        // The replaced device is taken out of both programs before the link is cut, so no new
        // exchange gets a transport on a dead link.
        program->engine().setNearbyDeviceForTests({});
        return 0;
      });
    }
    link->unlink();
    link.reset();
  }
};
LinkedNearbyDevices linkNearbyDevices(testing::RunningProgram& initiator, testing::RunningProgram& responder) {
  auto link = std::make_shared<ProgramFrameLink>();
  testing::RunningProgram* programs[2] = {&initiator, &responder};
  for (int side = 0; side < 2; ++side) {
    testing::RunningProgram& program = *programs[side];
    asio::any_io_executor strand = program.app->runtime().coreStrand();
    // Set before any transport exists, because a receive builds its signal on this executor.
    link->ends[side].executor = strand;
    auto clock = nearby::makeSteadyPxpClock(strand);
    program.onCore([&] {
      Engine::NearbyDevice device;
      // Holds the link by shared pointer, so a transport that is still around after end() finds a
      // valid, closed link.
      device.makeTransport = [link, side, clock](int) -> std::shared_ptr<nearby::PxpFrameTransport> {
        return std::make_shared<ProgramFrameTransport>(link, side, clock);
      };
      device.makeBulkPeer = [strand] { return loopbackBulkPeer(strand); };
      program.engine().setNearbyDeviceForTests(std::move(device));
      return 0;
    });
  }
  LinkedNearbyDevices linked;
  linked.link = link;
  linked.programs[0] = &initiator;
  linked.programs[1] = &responder;
  return linked;
}

// The first "nearby-exchange" event of `program` that `match` accepts, waiting at most 60 s.
std::optional<Json> exchangeEvent(testing::RunningProgram& program, const std::function<bool(const Json&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Goes through the program's events again from the first on each pass, so one that came before
    // this call is found as well.
    for (const Json& event : program.uiEvents("nearby-exchange"))
      if (match(event)) return event;
    // Tested after the look at the events, so they are searched at least once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
// The waits below accept a failure along with the event they want, so a failed exchange ends the
// wait at once instead of after 60 seconds; the ASSERT then tells the two apart.
bool failedExchange(const Json& event) { return event.value("type", "") == "failed"; }
// What the exchange told the page, for the message of a failed step.
std::string failureOf(testing::RunningProgram& program) {
  std::string out;
  for (const Json& event : program.uiEvents("nearby-exchange")) out += event.dump() + "\n";
  return out;
}

Json outboxEntry(testing::RunningProgram& program, const std::string& itemId, const std::string& outboxId) {
  for (const Json& entry : program.ok("sharing.listShareOutboxForItem", {{"itemId", itemId}}))
    if (entry.value("id", "") == outboxId) return entry;
  // Becomes a JSON null, which callers can tell from an entry with is_object().
  return nullptr;
}

TEST_F(NearbyWiring, TheShareSheetsNearbyShareSendsTheFilesOverTheBulkChannel) {
  std::string why;
  // Without WebRTC the test fails and prints the reason, and does not pass without having sent
  // anything.
  ASSERT_TRUE(core::sync::webRtcAvailable(&why)) << why;
  const Bytes scan = [] {
    // Two full chunks and 77 bytes make three chunks, which is the total the progress events must
    // reach.
    Bytes bytes(2 * core::codec::kNearbyBulkChunkSize + 77);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
  }();
  // The file has to be on the record before the share starts, as the share takes its files from
  // there.
  sender.ok("attachments.addAttachmentFromBytes", {{"assetItemId", itemId},
                                                   {"fileName", "scan.pdf"},
                                                   {"mimeType", "application/pdf"},
                                                   {"dataBase64", util::base64Encode(scan)}});
  auto devices = std::make_shared<LinkedNearbyDevices>(linkNearbyDevices(sender, recipient));
  // Set right after joining, so an ASSERT that leaves the test early still has the link cut in
  // TearDown.
  linked.end = [devices] { devices->end(); };
  const Json started = startNearbyShareWithFiles(contactId);
  const Json& exchange = started["exchange"];
  EXPECT_EQ(exchange["profile"], "nearby_bulk_webrtc");
  EXPECT_EQ(exchange["appHint"], 6);
  EXPECT_EQ(exchange["nearbyOutboxId"], started["outboxId"]);
  // The entry is read before anything is sent, so it shows the share as active; the last line of
  // the test sees the same entry as delivered.
  const Json entry = outboxEntry(sender, itemId, started["outboxId"]);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["mode"], "v2v");
  EXPECT_EQ(entry["disposition"], "active");
  EXPECT_EQ(entry["recipientHint"], "Ben");
  // The reference is stored as JSON text inside the entry, so it needs a second parse.
  const Json transportRef = Json::parse(entry["transportRefJson"].get<std::string>());
  EXPECT_EQ(transportRef["kind"], "pxp");
  EXPECT_EQ(transportRef["sid"], exchange["sid"]);
  EXPECT_EQ(transportRef["profile"], "nearby_bulk_webrtc");
  // Ties the outbox entry to its message: the thread id and the message id are the same value.
  EXPECT_EQ(transportRef["messageId"], entry["threadId"]);
  EXPECT_TRUE(transportRef["bulkSessionId"].is_string());

  const Json opened = recipient.ok("nearby.openPxpResponderSheet", {{"text", exchange["deepLinkUrl"]}});
  EXPECT_EQ(opened["profile"], "nearby_bulk_webrtc");
  // The recipient opens the link and connects before the sender starts, so it is already
  // listening.
  recipient.ok("nearby.connect");
  sender.ok("nearby.beginAudioSend");

  const auto navigated = exchangeEvent(recipient, [](const Json& e) {
    return failedExchange(e) || (e.value("type", "") == "navigate" && e.value("route", "") == "/inbox");
  });
  ASSERT_TRUE(navigated && !failedExchange(*navigated)) << failureOf(recipient) << failureOf(sender);
  // The sender is waited for separately, since the recipient's navigation does not say that the
  // sender has heard of the delivery.
  const auto delivered = exchangeEvent(sender, [](const Json& e) {
    return failedExchange(e) || (e.value("type", "") == "busy" && e.value("status", "") == "pxp.status.sent");
  });
  ASSERT_TRUE(delivered && !failedExchange(*delivered)) << failureOf(sender);
  // Progress was told on both ends, ending at every chunk.
  for (auto* program : {&sender, &recipient}) {
    const auto last = exchangeEvent(*program, [](const Json& e) {
      // Both numbers must be 3; a count that stops at 2 of 3 never matches, and the wait then runs
      // out.
      return e.value("type", "") == "bulkProgress" && e["received"] == 3 && e["total"] == 3;
    });
    EXPECT_TRUE(last.has_value());
  }

  // The navigation event names the stored message, so the test need not search the inbox for it.
  const std::string messageId = (*navigated)["inboxMessageId"];
  const Json stored = recipient.ok("inbox.getInboxMessageById", {{"messageId", messageId}});
  EXPECT_EQ(stored["transportKind"], "pxp_bulk");
  EXPECT_EQ(stored["bulkState"], "complete");
  const Json accepted = recipient.ok("inbox.acceptInboxMessage", {{"messageId", messageId}});
  const std::string newItem = accepted["item"]["id"];
  const auto attached = recipient.onCore([&] {
    return sharing::readAttachmentsForShare(recipient.engine().sqlClient(), recipient.engine().blobs(), recipientVault,
                                            *recipient.engine().sessionParts().session().getVaultKey(), newItem);
  });
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].fileName, "scan.pdf");
  EXPECT_EQ(attached[0].dataBase64, util::base64Encode(scan));
  EXPECT_EQ(outboxEntry(sender, itemId, started["outboxId"])["disposition"], "delivered_nearby");
}

// A share to a contact that is only pending goes guided: the sender's invite over the session, the
// invite sent back completes the contact, then the record and its file go over the bulk channel on the
// same session. The recipient is a third program that has never met the sender.
TEST_F(NearbyWiring, AGuidedShareCompletesTheContactThenSendsTheFilesOnTheSameSession) {
  std::string why;
  ASSERT_TRUE(core::sync::webRtcAvailable(&why)) << why;
  // A local program, which is destroyed when this test's body ends and so before the fixture's
  // TearDown runs.
  testing::RunningProgram stranger;
  stranger.createHomeVault();
  // Left pending on purpose of the test: no invite has come back for this contact, so the sender
  // does not have its keys yet.
  const Json pending =
      sender.ok("contacts.createPendingContactWithInvite", {{"displayName", "Cleo"}, {"origin", kNearbyOrigin}});
  const std::string pendingId = pending["contact"]["id"];
  const Bytes scan = [] {
    // One full chunk and 301 bytes, so the file takes two chunks.
    Bytes bytes(core::codec::kNearbyBulkChunkSize + 301);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return bytes;
  }();
  sender.ok("attachments.addAttachmentFromBytes", {{"assetItemId", itemId},
                                                   {"fileName", "deed.pdf"},
                                                   {"mimeType", "application/pdf"},
                                                   {"dataBase64", util::base64Encode(scan)}});
  // The fixture's recipient is not on this link; the stranger takes side 1.
  auto devices = std::make_shared<LinkedNearbyDevices>(linkNearbyDevices(sender, stranger));
  linked.end = [devices] { devices->end(); };
  // The link lets go of the stranger's strand before the stranger stops, whatever this test ends with.
  struct EndFirst {
    std::shared_ptr<LinkedNearbyDevices> devices;
    // Locals are destroyed in reverse order, so this runs before the stranger is gone. TearDown
    // then calls end() again, finds no link and never touches the stranger.
    ~EndFirst() { devices->end(); }
  } endFirst{devices};
  // The same command as for a saved contact; the pending contact alone turns the share into a
  // guided one.
  const Json started = startNearbyShareWithFiles(pendingId);
  const Json& exchange = started["exchange"];
  EXPECT_EQ(exchange["guidedShare"], true);
  const Json transportRef = Json::parse(outboxEntry(sender, itemId, started["outboxId"])["transportRefJson"].get<std::string>());
  // Stored as the text "true" in the outbox reference, while the exchange reports a boolean.
  EXPECT_EQ(transportRef["guided"], "true");
  EXPECT_EQ(transportRef["profile"], "nearby_bulk_webrtc");

  stranger.ok("nearby.openPxpResponderSheet", {{"text", exchange["deepLinkUrl"]}});
  stranger.ok("nearby.connect");
  sender.ok("nearby.beginAudioSend");
  const auto invited = exchangeEvent(stranger, [](const Json& e) {
    return failedExchange(e) || e.value("type", "") == "inviteReceived";
  });
  ASSERT_TRUE(invited && !failedExchange(*invited)) << failureOf(stranger) << failureOf(sender);
  // The stranger saves the sender first and is then prompted to answer, so sendInviteBack has a
  // contact to build its invite for.
  EXPECT_EQ(stranger.ok("nearby.acceptReceivedInvite", {{"displayName", "Ann"}})["reciprocalPrompt"], true);
  // This invite completes the sender's contact. The bulk share can be built only after it, because
  // it needs the stranger's keys.
  stranger.ok("nearby.sendInviteBack");

  const auto navigated = exchangeEvent(stranger, [](const Json& e) {
    return failedExchange(e) || (e.value("type", "") == "navigate" && e.value("route", "") == "/inbox");
  });
  ASSERT_TRUE(navigated && !failedExchange(*navigated)) << failureOf(stranger) << failureOf(sender);
  const auto delivered = exchangeEvent(sender, [](const Json& e) {
    // The default of true keeps an event without the field from matching; only an explicit false
    // ends the wait.
    return failedExchange(e) || (e.value("type", "") == "busy" && e.value("busy", true) == false);
  });
  ASSERT_TRUE(delivered && !failedExchange(*delivered)) << failureOf(sender);

  // Both ends know each other now.
  const Json connection = sender.ok("contacts.getPeerConnection", {{"contactId", pendingId}});
  // The peer DID is a text only once the invite back has been taken in; an absent one would read
  // as null here.
  EXPECT_TRUE(connection.value("remotePeerDid", Json()).is_string()) << connection.dump();
  const std::string messageId = (*navigated)["inboxMessageId"];
  const Json stored = stranger.ok("inbox.getInboxMessageById", {{"messageId", messageId}});
  EXPECT_EQ(stored["transportKind"], "pxp_bulk");
  EXPECT_EQ(stored["bulkState"], "complete");
  const Json accepted = stranger.ok("inbox.acceptInboxMessage", {{"messageId", messageId}});
  // The record itself must arrive, and not just its file.
  EXPECT_EQ(accepted["item"]["title"], "Contract");
  const std::string newItem = accepted["item"]["id"];
  const auto attached = stranger.onCore([&] {
    // The id of the stranger's vault was not kept when it was made, so it is read from the
    // session.
    const std::string vault = *stranger.engine().sessionParts().session().getActiveVaultId();
    return sharing::readAttachmentsForShare(stranger.engine().sqlClient(), stranger.engine().blobs(), vault,
                                            *stranger.engine().sessionParts().session().getVaultKey(), newItem);
  });
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].dataBase64, util::base64Encode(scan));
}

TEST_F(NearbyWiring, ANearbyShareNeedsASavedContactAndAnUnlockedVault) {
  // Read while the vault is still open, since the mask is used again after the lock.
  const Json described = sender.ok("sharing.describeItemShare", {{"itemId", itemId}});
  // Varies only the recipient, so each error can be put down to it or to the lock.
  const auto start = [&](const Json& recipientArg) {
    return sender.error("nearby.startItemNearbyShare",
                        {{"recipient", recipientArg}, {"itemId", itemId}, {"fieldMask", described["defaultMask"]}});
  };
  EXPECT_EQ(start({{"kind", "did"}, {"did", "did:key:z6Mk"}})["code"], "one_time_did_unsupported");
  // A contact id that is not known gets the same code as a bare DID.
  EXPECT_EQ(start({{"kind", "contact"}, {"contactId", "no-such-contact"}})["code"], "one_time_did_unsupported");
  // The recipient must be an object; a bare text is refused as a malformed argument.
  EXPECT_EQ(start("contact")["code"], "invalid_arguments");
  sender.ok("session.lock");
  // This contact is complete and valid, so the lock is the only reason left for a refusal.
  EXPECT_EQ(start({{"kind", "contact"}, {"contactId", contactId}})["code"], "vault_locked");
  // Nothing was recorded and no exchange opened.
  EXPECT_EQ(sender.ok("nearby.getExchange")["open"], false);
}

// The guided share's port, once the contact is complete: the record's share for the contact as the
// inline candidate of the session, which the recipient stores and accepts into the record.
TEST_F(NearbyWiring, TheGuidedSharesPortBuildsTheRecordsShareForTheContact) {
  const Json described = sender.ok("sharing.describeItemShare", {{"itemId", itemId}});
  // Without includeAttachments no file is read, so the share is small enough to go inline.
  const Json shareInput = {{"itemId", itemId}, {"fieldMask", described["defaultMask"]}, {"origin", kNearbyOrigin}};
  const Json candidate = sender.onCore([&] { return buildGuidedNearbyShare(sender.engine(), shareInput, contactId, kNearbySid); });
  EXPECT_EQ(candidate["transportRef"]["kind"], "pxp");
  EXPECT_EQ(candidate["transportRef"]["sid"], kNearbySid);
  // The missing bulk session id is what sets this candidate apart from a bulk one; the recipient
  // stores it below as "pxp" and not "pxp_bulk".
  EXPECT_FALSE(candidate["transportRef"].contains("bulkSessionId"));
  const std::string text = candidate.dump();
  const std::string messageId = recipient.onCore([&] {
    const auto route = nearby::routePxpAppPayload({nearby::kPxpAppInboxCandidate, Bytes(text.begin(), text.end())},
                                                  nearbyRouteDeps(recipient.engine()));
    return route.inboxMessageId;
  });
  // Guards the inbox commands below, which need a real message id.
  ASSERT_FALSE(messageId.empty());
  EXPECT_EQ(recipient.ok("inbox.getInboxMessageById", {{"messageId", messageId}})["transportKind"], "pxp");
  EXPECT_EQ(recipient.ok("inbox.acceptInboxMessage", {{"messageId", messageId}})["item"]["title"], "Contract");

  // A record that does not exist, and a locked vault, build nothing.
  const auto refusal = [&](const Json& input) -> std::string {
    return sender.onCore([&]() -> std::string {
      try {
        buildGuidedNearbyShare(sender.engine(), input, contactId, kNearbySid);
      } catch (const core::Error& e) {
        return e.code();
      }
      return "";
    });
  };
  // Asks for some error code only, as the refusal comes from reading the record.
  EXPECT_NE(refusal({{"itemId", "no-such-record"}, {"fieldMask", described["defaultMask"]}}), "");
  // Here itemId is missing altogether, which the input check refuses before any record is read.
  EXPECT_EQ(refusal({{"fieldMask", described["defaultMask"]}}), "invalid_arguments");
  // The lock comes last because it is checked ahead of the input and would hide the two refusals
  // above.
  sender.ok("session.lock");
  EXPECT_EQ(refusal(shareInput), "vault_locked");
}

}  // namespace
}  // namespace obx::app

// Peer-to-peer sync's carrier: the engine's P2pSync (core/sync/p2p_sync.h) over WebRTC connections
// (core/sync/p2p_webrtc.h) whose events and timers run on the core strand, and the "sync.*" commands
// of the host sheet and the "/sync/p2p" page. The page hears "p2p-sync-host-status" (the sheet),
// "p2p-sync-live-status" {vaultId, active, role, status, phase, liveEnabled, reason?} and
// "p2p-sync-progress" {phase, done, total}. A lock of the vault ends hosting and the live session with
// "cancel"; every committed local change queues the live push.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/core_strand_call.h"
#include "app/link_origin.h"
#include "core/sync/p2p_sync.h"
#include "core/sync/p2p_webrtc.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace sync = core::sync;

constexpr const char* kP2pHostStatusEvent = "p2p-sync-host-status";
constexpr const char* kP2pLiveStatusEvent = "p2p-sync-live-status";
constexpr const char* kP2pProgressEvent = "p2p-sync-progress";

// Shared state of the commands and of the callbacks wired in registerP2pSyncCommands. Command
// handlers hold it by shared_ptr and so keep it alive. Callbacks stored in the engine or in `p2p`
// hold a weak_ptr, because the carrier owns both and a strong pointer back would form a cycle that
// is never freed.
struct P2pSyncCarrier : std::enable_shared_from_this<P2pSyncCarrier> {
  // Declared before `p2p`, so on destruction `p2p` is released first, while the engine that its
  // ports point to is still held.
  std::shared_ptr<Engine> engine;
  // Not owned. Several commands set it too, from their call. While it is null, events are dropped
  // and timers are not started.
  platform::Application* app = nullptr;  // once the program attached the engine
  std::shared_ptr<sync::P2pSync> p2p;    // core strand only

  // The returned function outlives this call, so it holds the carrier weakly and looks it up each
  // time a timer is asked for.
  sync::CloudScheduler scheduler() {
    std::weak_ptr<P2pSyncCarrier> weak = weak_from_this();
    return [weak](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
      auto self = weak.lock();
      // Nothing is scheduled here: `fn` is dropped and the caller gets an empty cancel function.
      if (!self || !self->app) return {};
      // Both the wait handler and the cancel function hold the timer, so it still fires when the
      // caller throws the cancel function away.
      auto timer = std::make_shared<asio::steady_timer>(self->app->runtime().coreStrand());
      // Cancelling an Asio timer does not take back a completion that is already queued without an
      // error. The flag stops `fn` in that case.
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      timer->expires_after(std::chrono::milliseconds(delayMs));
      timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
        if (!error && !*cancelled) fn();
      });
      // After the timer has fired, calling this has no effect on `fn`, which has already run.
      return [timer, cancelled] {
        *cancelled = true;
        timer->cancel();
      };
    };
  }

  // Without an application the event is lost, not kept for later.
  void emit(const char* event, const Json& payload) const {
    if (app) app->emit(event, payload);
  }
};

// Waits on the strand for a callback of the core: its value, or its failure rethrown.
using Completion = std::function<void(Json value, sync::P2pSync::Failure failure)>;
// Turns a callback into something a coroutine can await, with a timer as the wake-up signal.
// `start` may call its completion before it returns: the outcome is then already set and the loop
// below does not wait. The completion must run on the same strand, or it could come between the
// check and the wait and its wake-up would be missed.
asio::awaitable<Json> untilP2pDone(std::function<void(Completion)> start) {
  auto executor = co_await asio::this_coro::executor;
  // Set to the latest possible time, so in practice it ends by being cancelled, not by expiring.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // Shared with the completion, so one that arrives after this coroutine is gone still writes to
  // live memory.
  auto outcome = std::make_shared<std::optional<std::pair<Json, sync::P2pSync::Failure>>>();
  start([timer, outcome](Json value, sync::P2pSync::Failure failure) {
    // Stored before the timer is cancelled, so the woken loop finds the outcome.
    outcome->emplace(std::move(value), failure);
    timer->cancel();
  });
  // The cancelled wait ends with an error code, which redirect_error keeps from being thrown. The
  // outcome decides, not the error: a wake-up without one waits again.
  while (!outcome->has_value()) {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if ((*outcome)->second) std::rethrow_exception((*outcome)->second);
  co_return std::move((*outcome)->first);
}

// An asio::awaitable does not run until it is awaited, so callers can build `work` outside the
// strand and its body, which uses `p2p`, still runs on it.
asio::awaitable<Result<Json>> onStrandP2p(platform::Application& app, asio::awaitable<Json> work) {
  return awaitOnCoreStrand(app, std::move(work), OtherFailure::InternalError);
}

// Parameters are taken by value because the coroutine suspends and its frame must own them.
asio::awaitable<Json> startP2pHosting(std::shared_ptr<P2pSyncCarrier> carrier, std::optional<std::string> pairingCode,
                                   bool usePairingCode, std::string origin) {
  // Checked on the strand just before hosting starts, not when the command arrives, so a lock in
  // between is noticed.
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  Json result;
  // Capturing by reference holds here because `start` runs while this coroutine is suspended and
  // its frame still exists.
  result = co_await untilP2pDone([&](Completion done) {
    carrier->p2p->startHost(vaultId, pairingCode, usePairingCode, origin, std::move(done));
  });
  co_return result;
}

asio::awaitable<Json> applyP2pAnswer(std::shared_ptr<P2pSyncCarrier> carrier, std::string answerSdp) {
  Json result;
  result = co_await untilP2pDone([&](Completion done) {
    // This callback reports a failure or nothing, so null stands in for the value. `result` is
    // awaited for its failure alone; the answer is the host status read afterwards.
    carrier->p2p->applyHostAnswer(answerSdp, [done](sync::P2pSync::Failure failure) { done(nullptr, failure); });
  });
  co_return carrier->p2p->hostStatus();
}

asio::awaitable<Json> acceptP2pOffer(std::shared_ptr<P2pSyncCarrier> carrier, Json offerJson) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  // A malformed offer is refused before any connection is made, but after the vault check, so with
  // a locked vault the lock is what gets reported.
  const core::codec::ReplicaSyncSessionPayload offer = sync::readP2pSyncOffer(offerJson);
  Json result;
  result = co_await untilP2pDone([&](Completion done) {
    carrier->p2p->acceptOffer(vaultId, offer, [done](std::string answer, sync::P2pSync::Failure failure) {
      done(failure ? Json(nullptr) : Json{{"answerSdp", answer}}, failure);
    });
  });
  co_return result;
}

asio::awaitable<Json> runP2pClient(std::shared_ptr<P2pSyncCarrier> carrier, Json offerJson,
                                std::optional<std::string> pairingCode, bool push) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  const core::codec::ReplicaSyncSessionPayload offer = sync::readP2pSyncOffer(offerJson);
  // The progress callback is handed to `p2p`, which the carrier owns, so a strong pointer in it
  // could keep the carrier alive through itself.
  std::weak_ptr<P2pSyncCarrier> weak = carrier;
  Json result;
  result = co_await untilP2pDone([&](Completion done) {
    carrier->p2p->runClient(
        vaultId, offer, pairingCode, push, true,
        [weak](const Json& progress) {
          if (auto self = weak.lock()) self->emit(kP2pProgressEvent, progress);
        },
        std::move(done));
  });
  co_return result;
}

// Absent gives nullopt, which leaves the default to the caller: true for usePairingCode, false for
// push. Anything present must be a JSON boolean, so the text "true" is refused. It throws
// core::Error where `take` throws ArgumentFailure, so callers catch both.
std::optional<bool> optionalP2pFlag(Call& call, const char* key) {
  const auto value = take(call.args().optionalAny(key));
  if (value && !value->is_boolean()) throw core::Error("invalid_arguments", std::string(key) + " must be a boolean.");
  return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

}  // namespace

void registerP2pSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto carrier = std::make_shared<P2pSyncCarrier>();
  carrier->engine = engine;
  std::weak_ptr<P2pSyncCarrier> weak = carrier;
  if (engine) {
    sync::P2pSyncPorts ports;
    // Each peer gets its own scheduler function. Without an application there is no strand for its
    // timers, so this throws instead of returning null.
    ports.makePeer = [weak]() -> std::shared_ptr<sync::PeerConnection> {
      auto self = weak.lock();
      if (!self || !self->app) throw core::Error("webrtc_unavailable", "WebRTC is not available on this device.");
      return sync::makeWebRtcPeerConnection(self->scheduler());
    };
    ports.schedule = [weak](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
      auto self = weak.lock();
      return self ? self->scheduler()(delayMs, std::move(fn)) : sync::CloudTimerCancel{};
    };
    ports.hostStatus = [weak](const Json& status) {
      if (auto self = weak.lock()) self->emit(kP2pHostStatusEvent, status);
    };
    ports.liveStatus = [weak](const Json& status) {
      if (auto self = weak.lock()) self->emit(kP2pLiveStatusEvent, status);
    };
    Engine* owner = engine.get();
    ports.mergeCompleted = [owner](const std::string& vaultId, const core::sync::MergeNoticeCounts& counts) {
      // `screens` collects what the merge reports through ui(), so publish() has to come after
      // handleMergeCompleted.
      MergeNoticesForScreens screens(*owner, vaultId, "sync");
      core::sync::handleMergeCompleted(owner->syncServices(), vaultId, counts, "sync", screens.ui());
      screens.publish();
    };
    // Read each time it is asked, so a changed toggle takes effect without registering again.
    ports.featureEnabled = [owner] { return owner->featureToggles().isFeatureEnabled("p2pReplicaSync"); };
    carrier->p2p = std::make_shared<sync::P2pSync>(engine->syncServices(), std::move(ports));
    engine->addAttachStep([weak](platform::Application& app) {
      if (auto self = weak.lock()) self->app = &app;
    });
    // The engine keeps this function and the carrier keeps the engine, hence the weak pointer.
    engine->setP2pLivePushQueue([weak](const std::string& vaultId) {
      if (auto self = weak.lock()) self->p2p->queueLivePush(vaultId);
    });
    // With a vault id the teardown is limited to that vault. Without one there is no vault to
    // name, so hosting alone is stopped, with the same "cancel" reason as a break-off.
    engine->sessionParts().session().addLockServiceStep([weak](const std::optional<std::string>& vaultId) {
      auto self = weak.lock();
      if (!self) return;
      if (vaultId) {
        self->p2p->teardownOnVaultLock(*vaultId);
      } else {
        self->p2p->stopHost("cancel");
      }
    });
  }

  // {pairingCode?, usePairingCode? (default true), origin?} -> {deepLink, offerSdp, pairingCode}
  table.async("sync.startP2pSyncHost", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    std::optional<std::string> pairingCode;
    std::optional<bool> usePairingCode;
    std::string origin;
    // The arguments are read before anything goes to the strand. An ArgumentFailure already
    // carries the error to answer, while a core::Error has to be turned into one from its code and
    // text.
    try {
      pairingCode = take(call.args().optionalText("pairingCode"));
      usePairingCode = optionalP2pFlag(call, "usePairingCode");
      origin = linkOriginArg(call);
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    // A pairing code is used unless the page explicitly sends false.
    co_return co_await onStrandP2p(call.app, startP2pHosting(carrier, pairingCode, usePairingCode.value_or(true), origin));
  });
  // {answerSdp} -> the host status, once the channel is open.
  table.async("sync.applyP2pSyncHostAnswer", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    std::string answer;
    try {
      answer = take(call.args().text("answerSdp"));
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    }
    co_return co_await onStrandP2p(call.app, applyP2pAnswer(carrier, std::move(answer)));
  });
  addCoreCommand(table, "sync.stopP2pSyncHost", [carrier](Call&) -> Json {
    // Ending by request is reported as "complete", ending by a lock as "cancel".
    carrier->p2p->stopHost("complete");
    return nullptr;
  });
  addCoreCommand(table, "sync.getP2pSyncHostStatus", [carrier](Call& call) -> Json {
    carrier->app = &call.app;
    return carrier->p2p->hostStatus();
  });
  // {offer} -> {answerSdp}: the offer applied to this device's answering connection.
  table.async("sync.acceptP2pSyncOffer", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    Json offer;
    try {
      // Any JSON is accepted at this point; readP2pSyncOffer checks its shape later, on the
      // strand.
      offer = take(call.args().any("offer"));
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    }
    co_return co_await onStrandP2p(call.app, acceptP2pOffer(carrier, std::move(offer)));
  });
  // {offer, pairingCode?, push?} -> {pulledItems, pulledDeletes, pushedItems, pushedDeletes}; live afterwards.
  table.async("sync.runP2pSyncClient", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    Json offer;
    std::optional<std::string> pairingCode;
    std::optional<bool> push;
    try {
      offer = take(call.args().any("offer"));
      pairingCode = take(call.args().optionalText("pairingCode"));
      push = optionalP2pFlag(call, "push");
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    // Local changes are pushed when the page asks for it; without `push` the flag is false.
    co_return co_await onStrandP2p(call.app, runP2pClient(carrier, std::move(offer), std::move(pairingCode), push.value_or(false)));
  });
  // {enabled}
  addCoreCommand(table, "sync.setP2pSyncLiveEnabled", [carrier](Call& call) -> Json {
    // Read before the vault is checked, so a bad argument is reported even while the vault is
    // locked.
    const bool enabled = take(call.args().boolean("enabled"));
    carrier->p2p->setLiveEnabled(requireUnlockedVault(*carrier->engine), enabled);
    return carrier->p2p->liveStatus(requireUnlockedVault(*carrier->engine));
  });
  addCoreCommand(table, "sync.runP2pSyncOnce", [carrier](Call&) -> Json {
    // Resolved once, so the sync and the status answered concern the same vault.
    const std::string vaultId = requireUnlockedVault(*carrier->engine);
    carrier->p2p->runManualSyncOnce(vaultId);
    return carrier->p2p->liveStatus(vaultId);
  });
  addCoreCommand(table, "sync.endP2pSyncLiveSession", [carrier](Call&) -> Json {
    const std::string vaultId = requireUnlockedVault(*carrier->engine);
    // The id is taken before the session ends, because the status of that vault is still answered
    // afterwards.
    carrier->p2p->endLiveSession(vaultId, "complete");
    return carrier->p2p->liveStatus(vaultId);
  });
  addCoreCommand(table, "sync.getP2pSyncLiveStatus", [carrier](Call& call) -> Json {
    carrier->app = &call.app;
    return carrier->p2p->liveStatus(requireUnlockedVault(*carrier->engine));
  });
}

}  // namespace obx::app

// Cloud sync's carrier: the engine's cloud sync (core/sync/cloud_sync.h) over the program's HTTP client,
// its timers on the core strand, the vault's runtime (the change-notice socket, the network coming
// back, the window gaining focus, a first full sync) following unlock, lock and the writer role, and
// the "sync.*" commands of the settings' cloud sync section. Local changes reach it through the sync
// recorder's one scheduler. The page hears {syncing, error} as "cloud-sync-state".
#include <nlohmann/json.hpp>

#include <cstdio>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/core_strand_call.h"
#include "app/relay_poll.h"
#include "core/events/clock_and_ids.h"
#include "core/sync/cloud_notices.h"
#include "core/sync/cloud_sync.h"
#include "platform/application.h"
#include "platform/net/http_client.h"
#include "platform/net/online_port.h"
#include "platform/net/websocket_client.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace sync = core::sync;

constexpr const char* kStateEvent = "cloud-sync-state";

// g++ 12 destroys some temporaries of a co_await expression twice: awaited calls take named arguments
// and assign their results to variables declared before them.

asio::awaitable<sync::CloudAnswer> sendToCloud(const std::string& base, const sync::CloudRequest& request) {
  platform::HttpRequest http;
  http.method = request.method;
  if (request.absolute) {
    http.url = request.target;
  } else {
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    http.url = root + request.target;
  }
  http.headers = request.headers;
  http.body = request.body;
  http.maxBytes = request.maxBytes;
  http.timeout = std::chrono::seconds(30);
  // Declared before the await for the reason noted above. The placeholder failure is replaced by
  // whatever the request returns.
  Result<platform::HttpResponse> answer = fail("unset");
  answer = co_await platform::httpRequest(std::move(http));
  if (!answer) {
    // Only an oversized absolute GET is reported as an invalid answer. Every other failed request,
    // an oversized relative one included, becomes "unavailable".
    if (answer.errorCode() == platform::kHttpTooLarge && request.absolute && request.method == "GET") {
      throw core::Error(sync::kCloudAnswerInvalidCode, "Downloaded attachment frame exceeds size limit.");
    }
    throw core::Error(sync::kCloudUnavailableCode, "Could not reach the cloud sync service.");
  }
  // Any HTTP status counts as an answer here, so a 401 or 500 is returned and not thrown; the
  // caller has to look at the status.
  sync::CloudAnswer out;
  out.status = answer.value().status;
  out.headers = std::move(answer.value().headers);
  out.body = std::move(answer.value().body);
  co_return out;
}

// Fits a WebSocket connection to the notice client's socket interface. The connection must not be
// null, since every method dereferences it. Destroying the wrapper closes the connection even if
// something else still shares it, and a close() followed by destruction closes it twice.
class NoticeSocket : public sync::CloudNoticeSocket {
 public:
  explicit NoticeSocket(std::shared_ptr<platform::WebSocketConnection> connection) : connection_(std::move(connection)) {}
  ~NoticeSocket() override { connection_->close(); }
  void send(std::string text) override { connection_->send(std::move(text)); }
  void close() override { connection_->close(); }

 private:
  std::shared_ptr<platform::WebSocketConnection> connection_;
};

// State shared by the commands, the engine's hooks and the vault runtime. The command handlers and
// running coroutines hold it by shared_ptr. The stored hooks and ports hold it weakly, because the
// carrier itself owns the engine, the cloud sync and the notice client that store them.
struct CloudSyncCarrier : std::enable_shared_from_this<CloudSyncCarrier> {
  // Declared before cloud and notices: members are destroyed in reverse order, so this reference
  // to the engine, which the ports use through a bare pointer, is released after them.
  std::shared_ptr<Engine> engine;
  platform::Application* app = nullptr;  // once the program attached the engine
  std::shared_ptr<sync::CloudSync> cloud;
  std::shared_ptr<platform::OnlinePort> online;
  // The running vault runtime (core strand only).
  std::optional<std::string> runtimeVault;
  // Set by ensureRuntime together with runtimeVault and dropped with it by tearDownRuntime.
  std::shared_ptr<sync::CloudNoticeClient> notices;
  // Empty while no runtime runs, or when the runtime started without an online port.
  std::function<void()> stopOnlineListener;

  bool runtimeShouldRun(const std::string& vaultId) {
    // While the vault is locked the optional is empty and the comparison is false. The writer role
    // is not part of this test; ensureRuntime and the isWriter port check it separately.
    return engine->unlockedVault() == vaultId && cloud->isSyncApiConfigured() && cloud->isCloudSyncEnabled(vaultId);
  }

  sync::CloudScheduler scheduler() {
    // Captures a bare this, so the returned function may be called only while the carrier lives.
    // The notice client that keeps one is owned by the carrier, and the port given to CloudSync
    // locks the carrier before each call.
    return [this](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
      // Before the program is attached there is no strand to wait on: fn is dropped and the cancel
      // function returned is empty.
      if (!app) return {};
      auto timer = std::make_shared<asio::steady_timer>(app->runtime().coreStrand());
      // Cancelling a timer cannot take back a completion that is already queued as successful.
      // This flag, shared by the handler and the cancel function, stops fn from running in that
      // case.
      auto cancelled = std::make_shared<bool>(false);
      timer->expires_after(std::chrono::milliseconds(delayMs));
      // The handler captures the timer itself to keep it alive until the wait ends. If the last
      // reference went away earlier, the destructor would cancel the wait. The timer was built on
      // the core strand, so fn runs there.
      timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
        if (!error && !*cancelled) fn();
      });
      return [timer, cancelled] {
        *cancelled = true;
        // Ends the wait at once with an error, which releases the timer and fn now and not when
        // the delay is over.
        timer->cancel();
      };
    };
  }

  // A full sync in the background; its failure is kept as the engine's error only.
  void spawnFullSync(const std::string& vaultId) {
    if (!app) return;
    auto self = shared_from_this();
    asio::co_spawn(app->runtime().coreStrand(), runQuietly(self, vaultId), asio::detached);
  }
  // Static, with parameters taken by value: the coroutine outlives the call that spawned it, so
  // its frame must own the carrier reference and the vault id. The other quiet coroutines below
  // follow the same rule.
  static asio::awaitable<void> runQuietly(std::shared_ptr<CloudSyncCarrier> self, std::string vaultId) {
    try {
      co_await self->cloud->runCloudSyncNow(vaultId);
    } catch (const std::exception&) {
    }
  }
  // An attachment this device removed: its tombstone posted to the service; a failure is only logged
  // (other devices delete the attachment only once a signed batch carries its tombstone anyway).
  static asio::awaitable<void> tombstoneQuietly(std::shared_ptr<CloudSyncCarrier> self, std::string vaultId,
                                                std::string attachmentId) {
    try {
      co_await self->cloud->tombstoneCloudAttachment(vaultId, attachmentId);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "obx-vault: cloud sync: %s\n", error.what());
    }
  }
  void attachmentsRemoved(const core::events::VaultEventEnvelope& event) {
    // Only deletions made by a command on this device pass. One that arrived by merging a pulled
    // batch has another origin, and posting a tombstone for it would repeat what the deleting
    // device already did.
    if (!app || event.metadata.origin.kind != "local-command") return;
    std::vector<std::string> ids;
    if (event.type() == "AssetAttachmentDeleted") {
      if (event.payload.contains("attachmentId") && event.payload["attachmentId"].is_string()) {
        ids.push_back(event.payload["attachmentId"].get<std::string>());
      }
    } else if (event.type() == "AssetAttachmentsForItemDeleted") {
      // A missing list is read as empty, and entries that are not strings are skipped.
      for (const auto& id : event.payload.value("attachmentIds", Json::array())) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    if (ids.empty() || !cloud->isCloudSyncEnabled(event.vaultId)) return;
    auto self = shared_from_this();
    for (const auto& id : ids) {
      // One coroutine for each id, so with three removed attachments a failure of the second does
      // not keep the third from being posted.
      asio::co_spawn(app->runtime().coreStrand(), tombstoneQuietly(self, event.vaultId, id), asio::detached);
    }
  }
  static asio::awaitable<void> pullQuietly(std::shared_ptr<CloudSyncCarrier> self, std::string vaultId,
                                           sync::CloudChangeNotice notice) {
    try {
      co_await self->cloud->pullCloudSyncOnNotify(vaultId, notice);
    } catch (const std::exception&) {
    }
  }
  static asio::awaitable<void> prepareSocket(std::shared_ptr<CloudSyncCarrier> self, std::string vaultId,
                                             std::function<void(std::optional<std::string>)> done) {
    // Stays empty if authentication throws or if the base address, the token or the keyDid is
    // missing. The done callback at the end then gets nullopt, so the notice client hears about a
    // failure as well as a success.
    std::optional<std::string> url;
    try {
      std::string token;
      token = co_await self->cloud->authenticateVaultForCloud(vaultId);
      // Read after the await, because other work on the strand may change the relay address or the
      // vault's meta while the authentication is suspended.
      const auto base = self->engine->relay().baseUrl();
      const auto meta = self->engine->vaultMeta().getVaultMeta(vaultId);
      const std::string keyDid = meta ? meta->value("keyDid", "") : "";
      if (base && !token.empty() && !keyDid.empty()) {
        const std::string deviceId = sync::getOrCreateSyncDeviceId(self->engine->syncServices(), vaultId);
        url = sync::cloudNoticeSocketUrl(*base, deviceId, token, keyDid);
      }
    } catch (const std::exception&) {
      url.reset();
    }
    done(url);
  }

  void tearDownRuntime() {
    // With nothing running each step here does nothing, so callers need not check first. The stop
    // function is moved out and the member emptied before the call, so a nested tear-down would
    // find no listener to stop a second time.
    if (stopOnlineListener) {
      auto stop = std::move(stopOnlineListener);
      stopOnlineListener = {};
      stop();
    }
    // Stopped explicitly, since the reset below drops only this reference to the client.
    if (notices) notices->stop();
    notices.reset();
    runtimeVault.reset();
  }

  // Called whenever the unlocked vault, the writer role or cloud sync changes.
  void ensureRuntime() {
    if (!app) return;
    const auto vaultId = engine->unlockedVault();
    // Locked, not the writer, no service configured or cloud sync off: each of these ends a
    // running runtime, so a lost writer role closes the socket on the next call.
    if (!vaultId || !vaultWritable(*engine, *vaultId) || !runtimeShouldRun(*vaultId)) {
      tearDownRuntime();
      return;
    }
    // Repeated calls for the same vault keep the open socket and start no second full sync. A
    // different vault falls through, and the old runtime is torn down before the new one starts.
    if (runtimeVault == vaultId) return;
    tearDownRuntime();
    runtimeVault = vaultId;
    const std::string vault = *vaultId;
    // The carrier owns the notice client and the client owns these ports, so a shared_ptr captured
    // here would form a cycle and neither would be freed.
    std::weak_ptr<CloudSyncCarrier> weak = weak_from_this();
    sync::CloudNoticePorts ports;
    // Bound to the vault the runtime was started for: once another vault is unlocked, a callback
    // left over from the old client gets false.
    ports.shouldRun = [weak, vault] {
      auto self = weak.lock();
      return self && self->runtimeShouldRun(vault);
    };
    ports.isWriter = [weak, vault] {
      auto self = weak.lock();
      return self && vaultWritable(*self->engine, vault);
    };
    ports.prepare = [weak, vault](std::function<void(std::optional<std::string>)> done) {
      auto self = weak.lock();
      // Answers even when the carrier is gone, so that the client is not left waiting for a URL.
      if (!self || !self->app) return done(std::nullopt);
      asio::co_spawn(self->app->runtime().coreStrand(), prepareSocket(self, vault, std::move(done)), asio::detached);
    };
    ports.open = [weak](const std::string& url,
                        sync::CloudNoticeSocketHandlers handlers) -> std::unique_ptr<sync::CloudNoticeSocket> {
      auto self = weak.lock();
      if (!self || !self->app) return nullptr;
      platform::WebSocketHandlers socketHandlers{std::move(handlers.onOpen), std::move(handlers.onText),
                                                 std::move(handlers.onClose)};
      auto opened = platform::openWebSocket(self->app->runtime().coreStrand(), url, std::move(socketHandlers));
      if (!opened) return nullptr;
      return std::make_unique<NoticeSocket>(std::move(opened).value());
    };
    ports.deviceId = [weak, vault] {
      auto self = weak.lock();
      return self ? sync::getOrCreateSyncDeviceId(self->engine->syncServices(), vault) : std::string();
    };
    ports.pull = [weak, vault](const sync::CloudChangeNotice& notice) {
      auto self = weak.lock();
      if (!self || !self->app) return;
      asio::co_spawn(self->app->runtime().coreStrand(), pullQuietly(self, vault, notice), asio::detached);
    };
    ports.schedule = scheduler();
    notices = std::make_shared<sync::CloudNoticeClient>(std::move(ports));
    notices->start();
    if (online) {
      platform::Application* program = app;
      // The listener only posts to the core strand, where runtimeVault and notices may be touched.
      // The program pointer is captured separately because the carrier may already be gone when
      // the listener is called.
      stopOnlineListener = online->subscribe([weak, program](bool up) {
        if (!up) return;
        asio::post(program->runtime().coreStrand(), [weak] {
          auto self = weak.lock();
          // Checked again on the strand, since a lock or a disable may have torn the runtime down
          // after the post.
          if (!self || !self->notices || !self->runtimeVault) return;
          self->notices->online();
          self->spawnFullSync(*self->runtimeVault);
        });
      });
    }
    // Notices announce changes as they happen; this first sync covers what changed before the
    // socket was open.
    spawnFullSync(vault);
  }

  void publishState(const Json& state) {
    if (app) app->emitTo("main", kStateEvent, state);
  }
};

// Tells the screens what a merge of a pulled batch noticed (the vault's active notices and the toast).
void tellCloudMergeCompleted(Engine& engine, const std::string& vaultId, const core::sync::MergeNoticeCounts& counts) {
  Json payload = {{"vaultId", vaultId}, {"source", "sync"}};
  core::sync::MergeNoticeUi ui;
  // Both callbacks write into the local payload by reference, so they are valid only during the
  // handleMergeCompleted call below.
  ui.noticesReloaded = [&](const std::vector<core::sync::MergeNotice>& notices) {
    Json list = Json::array();
    for (const auto& notice : notices) list.push_back(notice.toJson());
    payload["notices"] = std::move(list);
  };
  ui.showSyncToast = [&](int64_t count) { payload["syncToast"] = {{"count", count}}; };
  core::sync::handleMergeCompleted(engine.syncServices(), vaultId, counts, "sync", ui);
  // The list of notices decides whether anything is published: a toast count without reloaded
  // notices is not sent on its own.
  if (payload.contains("notices")) engine.publishMergeNotices(payload);
}

// Runs a strand coroutine for an asynchronous command; a core failure answers {code, message}.
asio::awaitable<Result<Json>> onStrand(platform::Application& app, asio::awaitable<Json> work) {
  return awaitOnCoreStrand(app, std::move(work), OtherFailure::Hidden);
}

Json syncSectionOf(const std::optional<Json>& meta) {
  if (!meta) return nullptr;
  Json out = Json::object();
  for (const char* key : {"syncEnabled", "cloudRegisteredAt", "lastSyncAt", "syncCursor", "lastHubOutboxSeq",
                          "syncDeviceId", "keyDid"}) {
    // A field absent from the meta is written as null, so the page finds the same seven keys
    // whether or not a sync has ever run.
    out[key] = meta->value(key, Json(nullptr));
  }
  return out;
}

asio::awaitable<Json> enable(std::shared_ptr<CloudSyncCarrier> carrier) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  co_await carrier->cloud->enableCloudSync(vaultId);
  // Must follow the enabling, because runtimeShouldRun asks whether cloud sync is on. If the
  // enabling throws, this is not reached and no runtime starts.
  carrier->ensureRuntime();
  co_return carrier->cloud->state();
}

asio::awaitable<Json> runNow(std::shared_ptr<CloudSyncCarrier> carrier) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  // Unlike runQuietly, this lets the exception through, so the page that asked for the sync gets
  // its error.
  co_await carrier->cloud->runCloudSyncNow(vaultId);
  co_return carrier->cloud->state();
}

asio::awaitable<Json> overview(std::shared_ptr<CloudSyncCarrier> carrier) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  Json result;
  result = co_await carrier->cloud->getCloudSyncOverview(vaultId);
  // Taken after the await, so syncing and error are those of the moment the overview is answered.
  Json out = carrier->cloud->state();
  out["apiConfigured"] = carrier->cloud->isSyncApiConfigured();
  const auto& signingKeys = carrier->engine->syncServices().signingKeys;
  // Both the signingKeys function and the pointer it returns may be empty. Either case, like a
  // missing private signing key, puts the password text into the answer.
  const core::keys::VaultKeyDidKeys* keys = signingKeys ? signingKeys() : nullptr;
  out["passwordRequired"] = keys && keys->signPrivateKey ? Json(nullptr) : Json(sync::kCloudSigningKeysRequired);
  out["meta"] = result.is_object() ? syncSectionOf(result["meta"]) : Json(nullptr);
  out["remote"] = result.is_object() ? result["remote"] : Json(nullptr);
  co_return out;
}

asio::awaitable<Json> relayReady(std::shared_ptr<CloudSyncCarrier> carrier) {
  const std::string vaultId = requireUnlockedVault(*carrier->engine);
  bool ready = false;
  ready = co_await carrier->cloud->isVaultCloudRelayReady(vaultId);
  co_return Json(ready);
}

}  // namespace

void registerCloudSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto carrier = std::make_shared<CloudSyncCarrier>();
  carrier->engine = engine;
  if (engine) {
    // The engine stores the hooks registered below and the carrier holds the engine, so hooks that
    // held the carrier strongly would keep both alive forever.
    std::weak_ptr<CloudSyncCarrier> weak = carrier;
    Engine* owner = engine.get();
    sync::CloudSyncPorts ports;
    ports.services = &engine->syncServices();
    ports.baseUrl = [owner] { return owner->relay().baseUrl(); };
    ports.send = &sendToCloud;
    ports.sessionToken = [owner](const std::string& vaultId) { return owner->relay().sessionToken(vaultId); };
    ports.setSessionToken = [owner](const std::string& vaultId, const std::string& token) {
      owner->relay().setSessionToken(vaultId, token);
    };
    ports.isOnline = [weak] {
      auto self = weak.lock();
      // Without a carrier or an online port, as before the attach step, the network is taken to be
      // up and a request is simply tried.
      return !self || !self->online || self->online->online();
    };
    ports.isUnlocked = [owner](const std::string& vaultId) { return owner->unlockedVault() == vaultId; };
    owner->relay().setCloudRelayReadyCheck([weak](std::string vaultId) -> asio::awaitable<bool> {
      auto self = weak.lock();
      // This check is registered before carrier->cloud is assigned below, hence the test for it.
      if (!self || !self->cloud) co_return false;
      bool ready = false;
      ready = co_await self->cloud->isVaultCloudRelayReady(vaultId);
      co_return ready;
    });
    // Step 6 of a pull: the relay inbox polled quietly, then the share outbox's delivery states refreshed.
    ports.afterPull = [weak](const std::string&) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->app) co_return;
      std::shared_ptr<Engine> held = self->engine;
      platform::Application& program = *self->app;
      co_await pollRelayInboxQuietlyAfterSync(held, program);
      const std::string correlationId = core::events::newUuidV4();
      Json refreshed;
      refreshed = co_await refreshShareOutboxAfterSync(held, program, correlationId);
    };
    // The vault id is ignored because a carrier has at most one runtime.
    ports.stopRuntime = [weak](const std::string&) {
      if (auto self = weak.lock()) self->tearDownRuntime();
    };
    ports.recordSeen = [owner](const std::string& vaultId) {
      // The last-seen time is a side record: failing to write it must not fail the sync that
      // reports it.
      try {
        core::sync::touchLocalReplicaDeviceLastSeen(owner->replicaDevices(), vaultId);
      } catch (const std::exception&) {
      }
    };
    ports.mergeCompleted = [owner](const std::string& vaultId, const core::sync::MergeNoticeCounts& counts) {
      tellCloudMergeCompleted(*owner, vaultId, counts);
    };
    ports.stateChanged = [weak](const Json& state) {
      if (auto self = weak.lock()) self->publishState(state);
    };
    ports.warn = [](const std::string& text) { std::fprintf(stderr, "obx-vault: cloud sync: %s\n", text.c_str()); };
    ports.schedule = [weak](std::int64_t delayMs, std::function<void()> fn) -> sync::CloudTimerCancel {
      auto self = weak.lock();
      return self ? self->scheduler()(delayMs, std::move(fn)) : sync::CloudTimerCancel{};
    };
    ports.queueLivePush = [owner](const std::string& vaultId) { owner->queueP2pLivePush(vaultId); };
    ports.spawnFullSync = [weak](const std::string& vaultId) {
      if (auto self = weak.lock()) self->spawnFullSync(vaultId);
    };
    // Assigned before the recorder, lock and event hooks below are registered, as those use cloud
    // without a null check.
    carrier->cloud = std::make_shared<sync::CloudSync>(std::move(ports));
    // Every committed local change: the debounced full sync (writer only, cloud sync on).
    engine->syncRecorder().setScheduler([weak](const std::string& vaultId) {
      if (auto self = weak.lock()) self->cloud->scheduleSyncAfterLocalChange(vaultId);
    });
    engine->addAttachStep([weak](platform::Application& app) {
      auto self = weak.lock();
      if (!self) return;
      self->app = &app;
      self->online = platform::makeGioOnlinePort();
    });
    auto& session = engine->sessionParts().session();
    session.addUnlockStep([weak](const std::string&, bool) {
      auto self = weak.lock();
      if (!self || !self->app) return;
      // After the unlock has finished.
      asio::post(self->app->runtime().coreStrand(), [weak] {
        // ensureRuntime reads the unlocked vault afresh, so if the vault was locked again before
        // this ran, it tears down and starts nothing.
        if (auto held = weak.lock()) held->ensureRuntime();
      });
    });
    session.addLockServiceStep([weak](const std::optional<std::string>& vaultId) {
      auto self = weak.lock();
      if (!self) return;
      // Done within the lock step and not posted, so the socket and the listener are gone before
      // the step returns.
      self->tearDownRuntime();
      // The debounced sync after a local change belongs to CloudSync and not to the runtime, so
      // the tear-down above does not cancel it.
      if (vaultId) self->cloud->cancelScheduled(*vaultId);
    });
    // Attachments the attachment service removed here (deleted, replaced, their record deleted).
    engine->events().subscribe([weak](const core::events::VaultEventEnvelope& event) {
      if (auto self = weak.lock()) self->attachmentsRemoved(event);
    });
    engine->addWindowFocusStep([weak] {
      auto self = weak.lock();
      // Runs only while a runtime does, so focusing the window with the vault locked or cloud sync
      // off starts no sync.
      if (self && self->runtimeVault) self->spawnFullSync(*self->runtimeVault);
    });
  }

  // -> {syncing, error}; fails with the enabling's error text.
  table.async("sync.enableCloudSync", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    // enable takes the carrier by value, so the running work holds its own reference and does not
    // depend on this handler's capture. The other asynchronous commands do the same.
    co_return co_await onStrand(call.app, enable(carrier));
  });
  addCoreCommand(table, "sync.disableCloudSync", [carrier](Call&) -> Json {
    const std::string vaultId = requireUnlockedVault(*carrier->engine);
    // This handler does not touch the runtime itself; tearDownRuntime is reached through the
    // stopRuntime port given to CloudSync.
    carrier->cloud->disableCloudSync(vaultId);
    return carrier->cloud->state();
  });
  table.async("sync.runCloudSyncNow", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    co_return co_await onStrand(call.app, runNow(carrier));
  });
  // {syncing, error, apiConfigured, passwordRequired (the text while no signing keys are held, else null),
  // meta: the "sync" section's fields, remote: the status or null}
  table.async("sync.getCloudSyncOverview", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    co_return co_await onStrand(call.app, overview(carrier));
  });
  addCoreCommand(table, "sync.clearCloudSyncError", [carrier](Call&) -> Json {
    carrier->cloud->clearCloudSyncError();
    return carrier->cloud->state();
  });
  table.async("sync.isVaultCloudRelayReady", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    co_return co_await onStrand(call.app, relayReady(carrier));
  });
}

}  // namespace obx::app

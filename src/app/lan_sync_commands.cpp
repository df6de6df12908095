// LAN sync's carrier: the "sync.*" commands that host the unlocked vault on the local network, stop
// and watch hosting, and join another device's offer. Hosting drives the host's LAN sync server in
// process (host/lan_sync) and answers its bridge requests from the bridge hub; joining talks HTTP to
// the other device. The vault work runs on the core strand, in coroutines that leave it free while
// they wait for the network. Status and progress reach the page as the events "lan-sync-host-status"
// {active, httpBaseUrl, deepLink, pairingCode, ttlRemainingMs} and "lan-sync-progress"
// {phase, done, total}. A lock of the vault ends hosting.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/core_strand_call.h"
#include "app/link_origin.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/sync/lan_sync_vault.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "host/lan_sync/lan_sync.h"
#include "platform/application.h"
#include "platform/net/http_client.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace lan = host::lan_sync;
namespace sync = core::sync;

// Keeps one hosting session at a time in a shared carrier and runs the joining side as a sequence
// of HTTP requests. Hosting starts the server, stores the session only once everything has
// succeeded, and then leaves a watcher running that publishes the status or ends the session.
// Because coroutines give up the strand at every wait, a generation number tells a resumed one
// whether its session is still the current one. Joining goes through handshake, pull, merge and an
// optional push in that order, and a failure in any step throws and drops the rest.
constexpr auto kStatusInterval = std::chrono::milliseconds(5'000);
// 512 MiB, or 536,870,912 bytes: the limit set on the body of one pull answer.
constexpr std::uint64_t kMaxPullBytes = 512ull * 1024 * 1024;
constexpr const char* kHostStatusEvent = "lan-sync-host-status";
constexpr const char* kProgressEvent = "lan-sync-progress";

// Shared by the four commands, the bridge listener, the watcher and the lock step. A session that
// is set means hosting is active; the address and link are reported only while it is.
struct LanSyncCarrier {
  std::shared_ptr<Engine> engine;
  platform::Application* app = nullptr;  // the program's, from the first command
  // Core strand only.
  std::optional<sync::LanSyncHostVaultSession> session;
  std::string httpBaseUrl;
  std::string deepLink;
  // Raised at every start and every end of hosting. A coroutine keeps the value it began with and
  // gives up once the two differ.
  std::uint64_t generation = 0;
  // Set once and not reset when hosting ends, since the listener outlasts a session and a second
  // one would answer each bridge request again.
  bool listening = false;
};

// Without a session the answer holds "active" alone, and the given ttl is ignored. The remaining
// time is passed in because only the server knows it and asking it means waiting.
Json hostStatus(const LanSyncCarrier& carrier, const Json& ttl) {
  if (!carrier.session) return Json{{"active", false}};
  return Json{{"active", true},
              {"httpBaseUrl", carrier.httpBaseUrl},
              {"deepLink", carrier.deepLink},
              {"pairingCode", carrier.session->pairingCode ? Json(*carrier.session->pairingCode) : Json(nullptr)},
              {"ttlRemainingMs", ttl}};
}

void publish(const LanSyncCarrier& carrier, const Json& status) {
  if (carrier.app) carrier.app->emit(kHostStatusEvent, status);
}

// Ends hosting (strand): the session is forgotten at once, the server stopped in the background
// (unless a new start is about to replace it: the start stops it first, and a stop in the background
// could come after the new server started).
void endHosting(const std::shared_ptr<LanSyncCarrier>& carrier, bool stopServer = true) {
  // Read before the reset, so that the page hears of an end only if something was being hosted.
  const bool had = carrier->session.has_value();
  carrier->session.reset();
  carrier->httpBaseUrl.clear();
  carrier->deepLink.clear();
  // Raised before the early return below, so a watcher or a start that is waiting gives up even
  // when the server is left alone.
  ++carrier->generation;
  if (!carrier->app || !stopServer) return;
  // Detached, so the caller doesn't wait: the inactive status can reach the page before the server
  // has stopped.
  asio::co_spawn(carrier->app->runtime().io(), lan::stopLanSyncServer(carrier->app->state().shared<lan::LanSyncState>()),
                 asio::detached);
  if (had) publish(*carrier, Json{{"active", false}});
}

// Every 5 s while this session lasts: the server's status, and the end of hosting when it no longer
// runs or no time remains.
asio::awaitable<void> watchHosting(std::shared_ptr<LanSyncCarrier> carrier, std::uint64_t generation) {
  auto state = carrier->app->state().shared<lan::LanSyncState>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kStatusInterval);
    boost::system::error_code ignored;
    // The timer's error goes into a variable instead of being thrown; the generation check decides
    // whether to go on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (carrier->generation != generation) co_return;
    const Json status = co_await lan::lanSyncServerStatus(state);
    // Checked again because the session may have been ended or replaced while the server was
    // asked; without this, an old watcher could end the new session.
    if (carrier->generation != generation) co_return;
    const Json ttl = status.value("ttlRemainingMs", Json(nullptr));
    // A missing or non-numeric time counts as none left. A reading of 2,000 ms is still published;
    // the next round, 5 s later, finds the time used up and ends hosting.
    if (!status.value("running", false) || !ttl.is_number() || ttl.get<std::int64_t>() <= 0) {
      endHosting(carrier);
      co_return;
    }
    publish(*carrier, hostStatus(*carrier, ttl));
  }
}

// Bridge requests of the server, answered from the vault on the core strand.
void listenToBridge(const std::shared_ptr<LanSyncCarrier>& carrier) {
  if (carrier->listening || !carrier->app) return;
  carrier->listening = true;
  platform::Application* app = carrier->app;
  // Weak, so that the listener held by the hub doesn't keep the carrier, and through it the
  // engine, alive.
  std::weak_ptr<LanSyncCarrier> weak = carrier;
  app->state<lan::LanSyncBridgeHub>().events.listen(lan::kBridgeRequestEvent, [weak, app](const Json& request) {
    // Posted to the strand because the vault and the session may be touched only there, whichever
    // thread emits the request.
    asio::post(app->runtime().coreStrand(), [weak, app, request] {
      auto carrier = weak.lock();
      if (!carrier) return;
      lan::LanSyncBridgeAnswer answer;
      try {
        const sync::SyncServices& services = carrier->engine->syncServices();
        // The session is looked up when the request is handled, not when it arrives. With no
        // hosting, or with a start not yet finished, the operation gets a null session.
        answer.result = sync::handleLanSyncBridgeOperation(services, carrier->session ? &*carrier->session : nullptr,
                                                           request.value("op", ""), request.value("payload", Json()));
      } catch (const std::exception& error) {
        // An exception with an empty message would leave an empty error text, so the general one
        // stands in for it.
        answer.error = *error.what() ? std::string(error.what()) : std::string("LAN sync bridge handler failed.");
      } catch (...) {
        answer.error = "LAN sync bridge handler failed.";
      }
      (void)lan::answerLanSyncBridgeRequest(app->state<lan::LanSyncState>(), request.value("requestId", ""),
                                            std::move(answer));
    });
  });
}

// Gives the server a way to raise events on the bridge hub, where listenToBridge picks them up.
// The emitter shares ownership of the hub, so it stays valid as long as the server holds it, and
// it reports success whatever the listeners do.
lan::LanSyncEmitter hubEmitter(platform::Application& app) {
  auto hub = app.state().shared<lan::LanSyncBridgeHub>();
  return [hub](const std::string& event, const Json& payload) -> Result<void> {
    hub->events.emit(event, payload);
    return {};
  };
}

// The new session stays local until server, link and device id are all in place, so a status asked
// for meanwhile still says inactive. The parameters are taken by value because the coroutine runs
// on after its caller's statement.
asio::awaitable<Json> startHosting(std::shared_ptr<LanSyncCarrier> carrier, std::optional<std::string> pairingCode,
                                   bool usePairingCode, std::string origin) {
  Engine& engine = *carrier->engine;
  platform::Application& app = *carrier->app;
  listenToBridge(carrier);
  // Comes before the old session is ended: with a locked vault the command fails and leaves the
  // carrier's session as it was.
  const std::string vaultId = requireUnlockedVault(engine);
  const sync::SyncServices& services = engine.syncServices();
  if (carrier->session) endHosting(carrier, false);
  sync::LanSyncHostVaultSession session =
      sync::createLanSyncHostVaultSession(services, vaultId, std::move(pairingCode), usePairingCode);
  // Taken before the first wait, so that a stop or another start during that wait shows as a
  // changed number.
  const std::uint64_t generation = ++carrier->generation;
  auto state = app.state().shared<lan::LanSyncState>();
  Result<Json> started = co_await lan::startLanSyncServer(state, app.runtime().io(), session.seed.sessionId,
                                                          session.pairingCode, std::nullopt, hubEmitter(app));
  if (!started) {
    co_await lan::stopLanSyncServer(state);
    throw core::Error("lan_sync_start_failed", started.error());
  }
  if (carrier->generation != generation) {
    // Stopped (or started again) meanwhile: this start has lost.
    throw core::Error("lan_sync_start_failed", "LAN sync hosting was stopped while it started.");
  }
  // C++ forbids co_await inside a catch block, so the exception is kept and rethrown after the
  // server has been stopped.
  std::exception_ptr failure;
  try {
    const std::string baseUrl = started.value().at("httpBaseUrl").get<std::string>();
    carrier->deepLink = core::codec::buildLanSyncSessionLink(sync::lanSyncSessionOffer(session, baseUrl), origin,
                                                             core::events::nowMs());
    carrier->httpBaseUrl = baseUrl;
    (void)sync::getOrCreateSyncDeviceId(services, vaultId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The link may already be set when a later step throws, for example when the device id can't
    // be created.
    carrier->deepLink.clear();
    co_await lan::stopLanSyncServer(state);
    std::rethrow_exception(failure);
  }
  // Built before the session is moved into the carrier, as it still reads the pairing code from
  // the local one.
  const Json result{{"deepLink", carrier->deepLink},
                    {"httpBaseUrl", carrier->httpBaseUrl},
                    {"pairingCode", session.pairingCode ? Json(*session.pairingCode) : Json(nullptr)}};
  carrier->session = std::move(session);
  // The first status gives the full lifetime, in milliseconds, without asking the server; later
  // ones carry the server's own figure.
  publish(*carrier, hostStatus(*carrier, Json(lan::kHostSessionLifetime.count() * 1000)));
  asio::co_spawn(app.runtime().coreStrand(), watchHosting(carrier, generation), asio::detached);
  co_return result;
}

core::codec::LanSyncSessionPayload offerOf(const Json& value) {
  // A value that isn't an object is treated like one without the key, so both give
  // "invalid_arguments" naming the first key looked for, "httpBaseUrl".
  const auto text = [&](const char* key) -> std::string {
    const auto found = value.is_object() ? value.find(key) : value.end();
    if (found == value.end() || !found->is_string()) {
      throw core::Error("invalid_arguments", std::string("LAN sync offer is missing ") + key + ".");
    }
    return found->get<std::string>();
  };
  core::codec::LanSyncSessionPayload offer;
  offer.httpBaseUrl = text("httpBaseUrl");
  offer.sessionId = text("sessionId");
  offer.keyDid = text("keyDid");
  try {
    offer.serverNonce = util::base64Decode(text("serverNonce"));
  } catch (const core::Error&) {
    // The error for a missing "serverNonce" passes unchanged; another exception from decoding is
    // turned into the message below.
    throw;
  } catch (const std::exception&) {
    throw core::Error("invalid_arguments", "LAN sync serverNonce must be 16–32 bytes.");
  }
  offer.ephPubX = text("ephPubX");
  offer.ephPubY = text("ephPubY");
  const auto code = value.find("pairingCode");
  // Optional: a code that is absent, not text or empty leaves the offer without one instead of
  // failing.
  if (code != value.end() && code->is_string() && !code->get<std::string>().empty()) offer.pairingCode = code->get<std::string>();
  return offer;
}

// Text that can't be parsed gives JSON null, so callers must check the type before reading fields.
Json parsedBody(const std::string& body) {
  util::JsonParse parsed = util::parseBoundedJson(body);
  return parsed ? std::move(parsed.value) : Json();
}

// Throws only when no HTTP answer comes at all; the caller judges the status code. The failure
// text is held by reference, so the call must be awaited in the same expression that creates it.
asio::awaitable<platform::HttpResponse> exchange(platform::HttpRequest request, const std::string& failure) {
  request.plainHttp = platform::PlainHttp::AnyHost;
  Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
  if (!answer) throw core::Error("lan_sync_unreachable", failure + ": " + answer.error());
  co_return std::move(answer).value();
}

asio::awaitable<Json> runClient(std::shared_ptr<LanSyncCarrier> carrier, Json offerJson,
                                std::optional<std::string> typedCode, bool push) {
  Engine& engine = *carrier->engine;
  const std::string vaultId = requireUnlockedVault(engine);
  const sync::SyncServices& services = engine.syncServices();
  // The offer is checked before the first progress event and the first request, so a malformed one
  // fails without touching the network.
  sync::LanSyncJoin join = sync::beginLanSyncJoin(services, vaultId, offerOf(offerJson));
  // The steps count from 0: without a push they are handshake 0, pull 1, merge 2 and complete 3 of
  // 3; a push takes step 3 and moves complete to 4 of 4.
  const int total = push ? 4 : 3;
  const auto progress = [&](const char* phase, int done) {
    carrier->app->emit(kProgressEvent, Json{{"phase", phase}, {"done", done}, {"total", total}});
  };
  // Trailing slashes are dropped because the paths added below begin with one; a base ending in
  // "//" loses both.
  std::string base = join.offer.httpBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();

  progress("handshake", 0);
  platform::HttpRequest handshake;
  handshake.method = "POST";
  handshake.url = base + "/sync/lan/v1/handshake";
  handshake.headers = {{"Content-Type", "application/json"}};
  handshake.body = sync::lanSyncHandshakeBody(services, join, typedCode).dump();
  const platform::HttpResponse shook = co_await exchange(std::move(handshake), "LAN sync handshake failed");
  if (shook.status < 200 || shook.status > 299) {
    std::string message = "LAN sync handshake failed (" + std::to_string(shook.status) + ")";
    const Json body = parsedBody(shook.body);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      const std::string error = body["error"].get<std::string>();
      // A blank error text adds nothing: status 403 with "  " stays "failed (403)", while
      // "expired" gives "failed (403): expired".
      if (!util::trimJsWhiteSpace(error).empty()) message += ": " + error;
    }
    throw core::Error("lan_sync_handshake_failed", message);
  }
  const Json answer = parsedBody(shook.body);
  // Runs before the token is read and used, so an answer it rejects by throwing ends the join
  // before anything is pulled.
  sync::acceptLanSyncHandshakeAnswer(services, join, answer);
  const std::string token = answer.is_object() ? answer.value("sessionToken", "") : "";

  progress("pull", 1);
  platform::HttpRequest pull;
  // Asks for changes since the watermark this vault keeps for that host, so each host is followed
  // separately.
  pull.url = base + "/sync/lan/v1/batch?sinceWatermark=" +
             std::to_string(sync::getLanSyncPeerWatermark(services, vaultId, sync::lanSyncHostPeerId(join)));
  pull.headers = {{"Authorization", "Bearer " + token}};
  pull.maxBytes = kMaxPullBytes;
  const platform::HttpResponse pulled = co_await exchange(std::move(pull), "LAN sync pull failed");
  if (pulled.status < 200 || pulled.status > 299) {
    throw core::Error("lan_sync_pull_failed", "LAN sync pull failed (" + std::to_string(pulled.status) + ").");
  }
  progress("merge", 2);
  // An unreadable body reaches the merge as null; it isn't caught here.
  const sync::LanSyncPullResult merged = sync::mergeLanSyncPull(services, join, parsedBody(pulled.body));

  std::int64_t pushedItems = 0;
  if (push) {
    progress("push", 3);
    // Built after the merge, so it is drawn from the vault as it stands with the pulled records in
    // it.
    sync::LanSyncPush outgoing = sync::buildLanSyncPush(services, join);
    for (Json& envelope : outgoing.envelopes) {
      platform::HttpRequest put;
      put.method = "PUT";
      put.url = base + "/sync/lan/v1/batch";
      put.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", std::string(sync::LAN_SYNC_ENVELOPE_MEDIA_TYPE)}};
      put.body = util::dumpJsonCompact(envelope);
      // Releases each envelope once its text is made, so a large push doesn't hold every envelope
      // until the end.
      envelope = Json();
      const platform::HttpResponse pushed = co_await exchange(std::move(put), "LAN sync push failed");
      if (pushed.status < 200 || pushed.status > 299) {
        // Ends the push midway: the envelopes already sent stay with the host and the pulled
        // records stay merged, but no activity is recorded.
        throw core::Error("lan_sync_push_failed", "LAN sync push failed (" + std::to_string(pushed.status) + ").");
      }
    }
    pushedItems = outgoing.itemCount;
  }
  engine.activityLog().recordSecurityActivity(vaultId, "lan_sync_session_completed",
                                              Json{{"pulledItems", merged.pulledItems},
                                                   {"pulledDeletes", merged.pulledDeletes},
                                                   {"pushedItems", pushedItems},
                                                   {"watermark", merged.watermark}});
  progress("complete", total);
  co_return Json{{"pulledItems", merged.pulledItems},
                 {"pulledDeletes", merged.pulledDeletes},
                 {"pushedItems", pushedItems},
                 {"pushedDeletes", 0}};
}

// Nothing is awaited here; it is a coroutine so that awaitOnCore can run endHosting on the strand.
asio::awaitable<Json> stopHosting(std::shared_ptr<LanSyncCarrier> carrier) {
  endHosting(carrier);
  co_return Json(nullptr);
}

asio::awaitable<Json> statusOf(std::shared_ptr<LanSyncCarrier> carrier, Json ttl) {
  co_return hostStatus(*carrier, ttl);
}

// Runs a strand coroutine for an asynchronous command; a core failure answers {code, message}.
asio::awaitable<Result<Json>> awaitOnCore(platform::Application& app, asio::awaitable<Json> work) {
  return awaitOnCoreStrand(app, std::move(work), OtherFailure::Text);
}

// An absent switch gives nullopt, which leaves the default to the command; a value such as "true"
// in quotes is refused.
std::optional<bool> optionalSwitch(Call& call, const char* key) {
  const auto value = take(call.args().optionalAny(key));
  if (value && !value->is_boolean()) throw core::Error("invalid_arguments", std::string(key) + " must be a boolean.");
  return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

}  // namespace

void registerLanSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto carrier = std::make_shared<LanSyncCarrier>();
  carrier->engine = engine;
  // A lock (or a switch to another vault) ends hosting, whoever asked for it.
  std::weak_ptr<LanSyncCarrier> weak = carrier;
  // The step holds the carrier weakly because the carrier owns the engine; a strong pointer kept
  // by the engine would stop both from being freed.
  if (engine) engine->sessionParts().session().addLockServiceStep([weak](const std::optional<std::string>&) {
    if (auto held = weak.lock(); held && held->session) endHosting(held);
  });

  // {pairingCode?, usePairingCode? (default true), origin?} -> {deepLink, httpBaseUrl, pairingCode}
  table.async("sync.startLanSyncHost", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    // Must be set before the coroutine runs, since startHosting uses the pointer without checking
    // it.
    carrier->app = &call.app;
    std::optional<std::string> pairingCode;
    std::optional<bool> usePairingCode;
    std::string origin;
    try {
      pairingCode = take(call.args().optionalText("pairingCode"));
      usePairingCode = optionalSwitch(call, "usePairingCode");
      origin = linkOriginArg(call);
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    co_return co_await awaitOnCore(call.app, startHosting(carrier, pairingCode, usePairingCode.value_or(true), origin));
  });
  table.async("sync.stopLanSyncHost", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    // The stop begun by endHosting is detached, so this result is held back until the awaited stop
    // below has finished.
    Result<Json> done = co_await awaitOnCore(call.app, stopHosting(carrier));
    // The answer comes once the server has stopped.
    co_await lan::stopLanSyncServer(call.app.state().shared<lan::LanSyncState>());
    co_return done;
  });
  // {active, httpBaseUrl, deepLink, pairingCode, ttlRemainingMs}, with the server's remaining time.
  table.async("sync.getLanSyncHostStatus", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    // The server is asked before the strand is entered; if hosting has ended by then, statusOf
    // drops this time and answers inactive.
    const Json server = co_await lan::lanSyncServerStatus(call.app.state().shared<lan::LanSyncState>());
    Json ttl = server.value("ttlRemainingMs", Json(nullptr));
    co_return co_await awaitOnCore(call.app, statusOf(carrier, std::move(ttl)));
  });
  // {offer, pairingCode?, push?} -> {pulledItems, pulledDeletes, pushedItems, pushedDeletes}
  table.async("sync.runLanSyncClient", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->app = &call.app;
    Json offer;
    std::optional<std::string> pairingCode;
    std::optional<bool> push;
    try {
      offer = take(call.args().any("offer"));
      pairingCode = take(call.args().optionalText("pairingCode"));
      push = optionalSwitch(call, "push");
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    // Without "push" the join only pulls, and this device's records aren't sent.
    co_return co_await awaitOnCore(call.app, runClient(carrier, std::move(offer), std::move(pairingCode), push.value_or(false)));
  });
}

}  // namespace obx::app

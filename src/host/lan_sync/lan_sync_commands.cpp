/*
 * Registers the commands that start, stop and query LAN sync hosting and that bring the engine's
 * answers back to it. Each handler reads its arguments, fetches the shared LanSyncState from the
 * application and passes the work on; no hosting state is kept here. A request travels out through
 * the emitter given to the start command and comes back through lan_sync_bridge_response, matched
 * by its request id.
 */
#include "host/lan_sync/lan_sync.h"
#include "platform/application.h"
#include "platform/command.h"

namespace obx::host::lan_sync {

using platform::Call;

namespace {

// Bridge requests go to the engine's listeners on the program's bridge hub, in process.
LanSyncEmitter hubEmitter(std::shared_ptr<LanSyncBridgeHub> hub) {
  // The lambda holds the hub by shared pointer, so the hub lives as long as an emitter kept for
  // later requests. It reports success once emit returns; an exception from emit is turned into a
  // dispatch failure by bridgeRequest.
  return [hub](const std::string& event, const Json& payload) -> Result<void> {
    hub->events.emit(event, payload);
    return {};
  };
}

}  // namespace

void addLanSyncCommands(platform::CommandTable& table) {
  table.async("lan_sync_start_server", [](Call call) -> asio::awaitable<Result<Json>> {
    auto args = call.args();
    auto sessionId = args.text("sessionId");
    if (!sessionId) co_return fail(sessionId.error());
    auto pairingCode = args.optionalText("pairingCode");
    if (!pairingCode) co_return fail(pairingCode.error());
    auto port = args.optionalPort("port");
    if (!port) co_return fail(port.error());
    auto state = call.app.state().shared<LanSyncState>();
    co_return co_await startLanSyncServer(state, call.app.runtime().io(), std::move(sessionId).value(),
                                          std::move(pairingCode).value(), port.value(),
                                          hubEmitter(call.app.state().shared<LanSyncBridgeHub>()));
  });
  table.async("lan_sync_stop_server", [](Call call) -> asio::awaitable<Result<Json>> {
    co_await stopLanSyncServer(call.app.state().shared<LanSyncState>());
    co_return Json(nullptr);
  });
  table.async("lan_sync_server_status", [](Call call) -> asio::awaitable<Result<Json>> {
    co_return co_await lanSyncServerStatus(call.app.state().shared<LanSyncState>());
  });
  table.sync("lan_sync_get_lan_addresses", [](Call& call) -> Result<Json> {
    return lanSyncLanAddresses(call.app.state<LanSyncState>());
  });
  table.async("lan_sync_bridge_response", [](Call call) -> asio::awaitable<Result<Json>> {
    auto args = call.args();
    auto requestId = args.text("requestId");
    if (!requestId) co_return fail(requestId.error());
    // Result and error are both optional. When both are given, the waiting bridgeRequest reports
    // the error, and a JSON null result counts as no result.
    auto result = args.optionalAny("result");
    if (!result) co_return fail(result.error());
    auto error = args.optionalText("error");
    if (!error) co_return fail(error.error());
    Result<void> answered = answerLanSyncBridgeRequest(call.app.state<LanSyncState>(), requestId.value(),
                                                       LanSyncBridgeAnswer{result.value(), error.value()});
    if (!answered) co_return fail(answered.error());
    co_return Json(nullptr);
  });
}

}  // namespace obx::host::lan_sync

// Feeds raw request bytes to the LAN sync host's router, as a peer on the network would send them:
// parsed by the HTTP parser under the server's header and body limits, the head judged, then routed
// with a bridge that answers at once. Every request must get an answer of a status the routes use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "host/lan_sync/lan_sync.h"

namespace {

using namespace obx::host::lan_sync;
namespace http = boost::beast::http;

std::shared_ptr<LanSyncState> makeState() {
  LanSyncOptions options;
  options.detectAddress = [] { return std::optional<std::string>(); };
  options.warn = [](const std::string&) {};
  auto state = std::make_shared<LanSyncState>(options);
  state->hostSession = LanSyncHostSession{"s", std::string("123456"), Clock::now() + kHostSessionLifetime};
  state->sessions["tok"] = LanSyncSessionRecord{"s", "tok", Clock::now() + kClientSessionLifetime};
  std::weak_ptr<LanSyncState> weak = state;
  state->appHandle = [weak](const std::string&, const Json& request) -> obx::Result<void> {
    const Json result = request["op"] == "handshake" ? Json{{"serverSignature", "sig"}} : Json{{"ok", true}};
    if (auto held = weak.lock()) (void)answerLanSyncBridgeRequest(*held, request["requestId"], {result, std::nullopt});
    return {};
  };
  return state;
}

boost::asio::awaitable<void> route(std::shared_ptr<LanSyncState> state, Request request, bool tooLarge,
                                   std::optional<Response>& response) {
  response = co_await routeLanSyncRequest(std::move(state), std::move(request), tooLarge, [] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<LanSyncState> state = makeState();
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(kMaxAuthorizedPushBytes);
  boost::beast::error_code error;
  std::size_t used = parser.put(boost::asio::buffer(data, size), error);
  if (!error && !parser.is_done()) {
    parser.put_eof(error);
  }
  (void)used;
  if (!parser.is_header_done()) return 0;
  const bool tooLarge = error == http::error::body_limit;
  if (error && !tooLarge) return 0;
  if (!parser.is_done() && !tooLarge) return 0;

  boost::asio::io_context io;
  std::optional<Response> response;
  boost::asio::co_spawn(io, route(state, parser.release(), tooLarge, response), boost::asio::detached);
  io.run();
  if (!response) std::abort();
  switch (response->result_int()) {
    case 200: case 204: case 400: case 401: case 403: case 404: case 405: case 410: case 413: case 415: case 502:
      break;
    default:
      std::abort();
  }
  if (response->result_int() != 200 && response->result_int() != 502 &&
      response->find(http::field::access_control_allow_origin) == response->end()) {
    std::abort();
  }
  return 0;
}

#include "platform/browser/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace obx::platform {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Answer {
  int status = 0;
  std::string body;
};

Answer send(std::uint16_t port, http::verb method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{method, target, 11};
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackServerOptions options;
    options.token = newLaunchToken();
    options.content = [](std::string_view path) {
      return WebResponse{200, {{"Content-Type", "text/plain"}}, "page " + std::string(path)};
    };
    options.invoke = [this](InvokeRequest request, Responder respond) {
      ++invoked_;
      EXPECT_EQ(request.window, "main");
      EXPECT_EQ(request.origin, Origin::Local);
      if (request.command == "fail") {
        respond(Reply::failure(Json("Command fail not found")));
        return;
      }
      // Answer from another thread, as async commands do.
      std::thread([request, respond] {
        respond(Reply::success(Json{{"cmd", request.command}, {"args", std::get<Json>(request.payload)}}));
      }).detach();
    };
    server_ = std::make_unique<LoopbackServer>(io_, std::move(options));
    auto port = server_->listen(std::nullopt);
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    server_->close();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string bearer() const { return "Bearer " + server_->token(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> invoked_{0};
};

TEST_F(LoopbackServerTest, TokenIsFreshBase64Url) {
  const std::string token = server_->token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, newLaunchToken());
}

TEST_F(LoopbackServerTest, GuardsEveryRequestBeforeTheBridge) {
  const std::string own = "http://" + host();
  const std::string wrongToken = "Bearer " + std::string(43, 'A');
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string bodyContains;
  };
  const std::string invoke = R"({"cmd":"echo","args":{"a":1}})";
  const std::vector<Case> cases = {
      {"page", http::verb::get, "/index.html?x=1", {{"Host", host()}}, "", 200, "page /index.html"},
      {"page via localhost", http::verb::get, "/", {{"Host", "localhost:" + std::to_string(port_)}}, "", 200, "page /"},
      {"page with a foreign host", http::verb::get, "/", {{"Host", "evil.example:" + std::to_string(port_)}}, "", 403,
       "Host"},
      {"page with another port", http::verb::get, "/", {{"Host", "127.0.0.1:1"}}, "", 403, "Host"},
      {"invoke", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}, {"Origin", own}},
       invoke, 200, R"({"ok":true,"result":{"args":{"a":1},"cmd":"echo"}})"},
      {"invoke failing", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}},
       R"({"cmd":"fail"})", 200, R"({"error":"Command fail not found","ok":false})"},
      {"missing token", http::verb::post, "/ipc/invoke", {{"Host", host()}}, invoke, 401, "token"},
      {"wrong token", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", wrongToken}}, invoke, 401,
       "token"},
      {"token without scheme", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", server_->token()}},
       invoke, 401, "token"},
      {"foreign origin", http::verb::post, "/ipc/invoke",
       {{"Host", host()}, {"Authorization", bearer()}, {"Origin", "http://evil.example"}}, invoke, 403, "origin"},
      {"foreign host with token", http::verb::post, "/ipc/invoke",
       {{"Host", "attacker.example"}, {"Authorization", bearer()}}, invoke, 403, "Host"},
      {"not JSON", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}}, "{cmd", 400,
       "not valid JSON"},
      {"no cmd", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}}, R"({"args":{}})",
       400, "\\\"cmd\\\""},
      {"args not an object", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}},
       R"({"cmd":"echo","args":[1]})", 400, "\\\"args\\\""},
      {"GET on invoke", http::verb::get, "/ipc/invoke", {{"Host", host()}, {"Authorization", bearer()}}, "", 405,
       "Method"},
      {"unknown ipc path", http::verb::post, "/ipc/other", {{"Host", host()}, {"Authorization", bearer()}}, "{}", 404,
       "Not found"},
      {"emit", http::verb::post, "/ipc/emit", {{"Host", host()}, {"Authorization", bearer()}},
       R"({"event":"obx-global-shortcut-prefs","payload":{"lockEnabled":true}})", 200,
       R"({"ok":true,"result":{"args":{"event":"obx-global-shortcut-prefs","payload":{"lockEnabled":true}},"cmd":"plugin:event|emit"}})"},
      {"emit with a bad name", http::verb::post, "/ipc/emit", {{"Host", host()}, {"Authorization", bearer()}},
       R"({"event":"no spaces"})", 400, "event"},
      {"emit without token", http::verb::post, "/ipc/emit", {{"Host", host()}}, R"({"event":"x"})", 401, "token"},
      {"events without upgrade", http::verb::get, "/ipc/events?token=" + server_->token(), {{"Host", host()}}, "", 400,
       "WebSocket"},
  };
  for (const Case& c : cases) {
    const int before = invoked_.load();
    Answer answer = send(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.bodyContains), std::string::npos) << c.name << ": " << answer.body;
    if (c.status != 200 || c.target.rfind("/ipc/", 0) != 0) EXPECT_EQ(invoked_.load(), before) << c.name;
  }
  // Still serving after every refusal.
  EXPECT_EQ(send(port_, http::verb::get, "/", {{"Host", host()}}, "").status, 200);
}

TEST_F(LoopbackServerTest, EventSocketNeedsTheTokenAndCarriesEvents) {
  const auto handshake = [this](const std::string& target, const std::string& origin) {
    return send(port_, http::verb::get, target,
                {{"Host", host()}, {"Origin", origin}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}},
                "")
        .status;
  };
  const std::string own = "http://" + host();
  EXPECT_EQ(handshake("/ipc/events", own), 401);
  EXPECT_EQ(handshake("/ipc/events?token=wrong", own), 401);
  EXPECT_EQ(handshake("/ipc/events?token=" + server_->token(), "http://evil.example"), 403);

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  ws.set_option(websocket::stream_base::decorator(
      [own](websocket::request_type& request) { request.set(http::field::origin, own); }));
  ws.handshake(host(), "/ipc/events?token=" + server_->token());
  // The socket is registered once the handshake is done on the server side.
  for (int i = 0; i < 200 && server_->broadcast("obx-window-focus", nullptr) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"event":"obx-window-focus","payload":null})");
}

}  // namespace
}  // namespace obx::platform

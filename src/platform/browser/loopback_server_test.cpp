/*
 * Runs a real LoopbackServer on a free port and talks to it over real sockets, checking status
 * codes, answer bodies and how often a request reached the bridge. The fixture supplies stub
 * content, asset and invoke callbacks and runs the io_context on two threads, so those callbacks
 * run beside the test thread and share state through an atomic counter and heldMutex_. Well-formed
 * requests go through send(); RawClient writes the bytes itself, for partial, oversized or silent
 * connections. A test that needs other limits calls startServer again, which first stops the
 * server that SetUp started. Since the server works on other threads, tests poll its stats with
 * eventually() before they rely on a state.
 */
#include "platform/browser/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// Makes one request on a connection of its own and blocks until the whole answer is parsed.
// Connect, write and read throw on failure, which ends the calling test. The headers are exactly
// those the caller lists, plus the Content-Length that prepare_payload adds for a body, so a case
// can leave out Host or the token.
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

// A plain socket, for requests no HTTP library would send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The limit applies to each recv call, so it starts again with every chunk that arrives.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons and htonl.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Loops because send may take only part of the text. An error ends the write quietly: the server
  // may answer and close before it has read a large request, and the test then judges the answer.
  // MSG_NOSIGNAL keeps such a write from killing the process with SIGPIPE.
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes (or ten seconds pass).
  std::string readToEnd() {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Returns what one recv delivers, for an answer after which the connection stays open. Close,
  // error and timeout all give an empty string.
  std::string readSome() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
  }
  // True once the server has closed its side; false while it keeps the connection open.
  bool closedByServer() {
    // Looks without blocking: 0 means an orderly close, and an error other than "nothing to read
    // yet" (a reset, for instance) counts as closed too. A waiting byte is consumed and reported
    // as still open, so use this on connections that expect no answer.
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Takes the three digits after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 413 ..." gives
// 413. An empty or shorter answer gives 0, which no expected status equals. With several answers
// in the text, the first one counts.
int statusOf(const std::string& response) {
  if (response.size() < 12 || response.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(response.substr(9, 3));
}

// Builds balanced brackets, for example "[[]]" for depth 2, so the text is valid JSON and only its
// depth can be refused.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Polls every 10 ms, for about ten seconds of waiting, then checks a last time. The predicate runs
// on the test thread and may be called many times, so it must read shared state through a lock, an
// atomic or the server's own calls.
template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Owns the io_context, its threads and the server, and can replace the server within a test.
// Requests for "fail" and "hold" get special treatment in the invoke stub; any other command is
// echoed with its arguments.
class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  // Can be called again in a test: the port and the token change, so host() and bearer() must be
  // read afterwards. The ASSERT inside leaves only this function, not the test that called it.
  void startServer(LoopbackLimits limits) {
    if (server_) stopServer();
    LoopbackServerOptions options;
    options.limits = limits;
    options.token = newLaunchToken();
    options.content = [](std::string_view path) {
      return WebResponse{200, {{"Content-Type", "text/plain"}}, "page " + std::string(path)};
    };
    options.microAppAssets = [](std::string_view path, std::string_view self) {
      return WebResponse{200, {{"Content-Type", "text/plain"}}, "asset " + std::string(path) + " from " + std::string(self)};
    };
    options.invoke = [this](InvokeRequest request, Responder respond) {
      // Counted before any answer is given, so a client that has received its answer already sees
      // the new count.
      ++invoked_;
      EXPECT_EQ(request.window, "main");
      EXPECT_EQ(request.origin, Origin::Local);
      if (request.command == "fail") {
        respond(Reply::failure(Json("Command fail not found")));
        return;
      }
      if (request.command == "hold") {
        std::lock_guard lock(heldMutex_);
        // Keeps the request unanswered, and its connection busy, until releaseHeld.
        held_.push_back(std::move(respond));
        return;
      }
      // Answer from another thread, as async commands do. The thread is joined before the I/O context
      // goes: the answer holds the request's strand, which must not outlive it.
      std::lock_guard lock(heldMutex_);
      // The thread is added under the lock, so joinAnswerers finds it whole or not at all. It
      // takes copies of the request and the responder because the handler returns before it runs.
      answerers_.emplace_back([request, respond] {
        respond(Reply::success(Json{{"cmd", request.command}, {"args", std::get<Json>(request.payload)}}));
      });
    };
    server_ = std::make_unique<LoopbackServer>(io_, std::move(options));
    auto port = server_->listen(std::nullopt);
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
    // Two threads run the same context, so handlers of different connections can overlap. They
    // start after listen has succeeded; the work guard keeps run() from returning while nothing is
    // pending.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override { stopServer(); }

  // The order matters. Held and threaded answers go out first, because they refer to the context;
  // then the server closes, the context stops and its threads are joined. After that no handler
  // can add an answerer, so the second join is final and the server can be destroyed. restart() is
  // needed before a stopped context can run again, and a new guard replaces the released one.
  void stopServer() {
    releaseHeld();
    joinAnswerers();
    server_->close();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Requests answered while the server closed.
    joinAnswerers();
    server_.reset();
    io_.restart();
    work_.emplace(io_.get_executor());
  }

  void releaseHeld() {
    std::vector<Responder> held;
    {
      // Swaps the responders out and answers them after the lock is gone, so no responder runs
      // while heldMutex_ is held.
      std::lock_guard lock(heldMutex_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(Reply::success(Json("released")));
  }

  void joinAnswerers() {
    std::vector<std::thread> answerers;
    {
      // Joining happens outside the lock; otherwise an invoke handler waiting for heldMutex_ would
      // be stuck until the joins were over.
      std::lock_guard lock(heldMutex_);
      answerers.swap(answerers_);
    }
    for (auto& thread : answerers) thread.join();
  }

  std::size_t heldCount() {
    std::lock_guard lock(heldMutex_);
    return held_.size();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request head of ours (Host and token), closing after the answer.
  std::string head(std::string_view method, std::string_view target, std::string_view extra) const {
    // "Connection: close" lets readToEnd return right after the answer instead of waiting for its
    // timeout. Each line in extra must bring its own CRLF, since the last CRLF here is the blank
    // line that ends the head.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() +
           "\r\nAuthorization: " + bearer() + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
  }
  std::string post(std::string_view target, const std::string& body) const {
    return head("POST", target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  }
  // Shows that the server still serves after a test has strained it: a new connection, the right
  // token and a command that is echoed.
  int validInvokeStatus() {
    RawClient client(port_);
    client.write(post("/ipc/invoke", R"({"cmd":"echo"})"));
    return statusOf(client.readToEnd());
  }
  std::string bearer() const { return "Bearer " + server_->token(); }

  // Declared first so that it is destroyed last: the guard, the server and any held responders
  // below refer to this context.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{std::in_place, io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::thread> answerers_;
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> invoked_{0};
  std::mutex heldMutex_;
  std::vector<Responder> held_;
};

TEST_F(LoopbackServerTest, TokenIsFreshBase64Url) {
  const std::string token = server_->token();
  // 32 bytes are 256 bits. At six bits a character, 42 characters carry 252 and one more carries
  // the last four, which makes 43 without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, newLaunchToken());
}

TEST_F(LoopbackServerTest, GuardsEveryRequestBeforeTheBridge) {
  const std::string own = "http://" + host();
  // Has the length of a real token, so the refusal must come from its content.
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
  // Cases that break two rules fix the order of the checks: an opaque origin without a token
  // expects 403, not 401, so the origin is judged before the token. Expected JSON has its keys in
  // alphabetical order, "args" before "cmd". The doubled escapes match quotes inside an error
  // message that is itself a JSON string.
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
      // A micro-app's frame loads its files with an opaque origin and no token; nothing else admits it.
      {"app file from its frame", http::verb::get, "/micro-app-assets/v1/demo/app.js", {{"Host", host()}, {"Origin", "null"}},
       "", 200, "asset /v1/demo/app.js from http://" + host()},
      {"app file from the page", http::verb::get, "/micro-app-assets/v1/demo/app.js", {{"Host", host()}, {"Origin", own}},
       "", 200, "asset /v1/demo/app.js"},
      {"app file from elsewhere", http::verb::get, "/micro-app-assets/v1/demo/app.js",
       {{"Host", host()}, {"Origin", "http://evil.example"}}, "", 403, "origin"},
      {"app file posted", http::verb::post, "/micro-app-assets/v1/demo/app.js", {{"Host", host()}, {"Origin", "null"}},
       "{}", 405, "Method"},
      {"page from a frame", http::verb::get, "/index.html", {{"Host", host()}, {"Origin", "null"}}, "", 403, "origin"},
      // A sandboxed frame (an opaque origin) never reaches the bridge, with or without the token.
      {"opaque origin", http::verb::post, "/ipc/invoke", {{"Host", host()}, {"Origin", "null"}}, invoke, 403, "origin"},
      {"opaque origin with token", http::verb::post, "/ipc/invoke",
       {{"Host", host()}, {"Authorization", bearer()}, {"Origin", "null"}}, invoke, 403, "origin"},
      {"opaque origin emit", http::verb::post, "/ipc/emit",
       {{"Host", host()}, {"Authorization", bearer()}, {"Origin", "null"}}, R"({"event":"x"})", 403, "origin"},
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
    // Leaves out successful /ipc/ calls, which do reach the stub. "invoke failing" is one of them:
    // its status is 200 although its body says "ok":false.
    if (c.status != 200 || c.target.rfind("/ipc/", 0) != 0) {
      EXPECT_EQ(invoked_.load(), before) << c.name;
    }
  }
  // Still serving after every refusal.
  EXPECT_EQ(send(port_, http::verb::get, "/", {{"Host", host()}}, "").status, 200);
}

TEST_F(LoopbackServerTest, EventSocketNeedsTheTokenAndCarriesEvents) {
  // Sends the upgrade as a plain request, so a refusal can be read as an ordinary HTTP status.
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
  EXPECT_EQ(handshake("/ipc/events?token=" + server_->token(), "null"), 403);

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  // Adds the Origin header to the upgrade request, as a browser would.
  ws.set_option(websocket::stream_base::decorator(
      [own](websocket::request_type& request) { request.set(http::field::origin, own); }));
  ws.handshake(host(), "/ipc/events?token=" + server_->token());
  // The socket is registered once the handshake is done on the server side.
  for (int i = 0; i < 200 && server_->broadcast("obx-window-focus", nullptr) == 0; ++i) {
    // broadcast returns 0 until the socket is registered, so the loop repeats for up to 200 waits
    // of 5 ms and stops at the first event that has a receiver.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"event":"obx-window-focus","payload":null})");
}

TEST_F(LoopbackServerTest, OversizedDeepAndMalformedRequestsAreAnsweredAndTheServerLives) {
  LoopbackLimits limits;
  // Lowered to 1 MiB so that the chunked body below passes it without sending the default 21 MiB.
  limits.maxBodyBytes = 1024 * 1024;
  startServer(limits);
  const std::string hugeChunked = [] {
    std::string text;
    // Chunk sizes are hexadecimal: 10000 is 65,536 bytes, and 40 of them make 2,621,440, well over
    // the 1,048,576 allowed. No length is declared, so the server can find this out only while
    // reading.
    for (int i = 0; i < 40; ++i) text += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    return text + "0\r\n\r\n";
  }();
  const std::string withoutToken = "POST /ipc/invoke HTTP/1.1\r\nHost: " + host() +
                                   "\r\nContent-Length: 1073741824\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string bodyContains;
    bool reachesBridge;
  };
  // The depth cases sit on both sides of the limit: the outer object and "args" are two levels, so
  // 254 arrays reach 256 and pass, while 255 reach 257 and fail. The 65,400 arrays take only
  // 130,800 bytes, so depth and not size refuses them. In the last case "e" is 14, the length of
  // {"cmd":"echo"}.
  const std::vector<Case> cases = {
      {"declared body over the limit", head("POST", "/ipc/invoke", "Content-Length: 1073741824\r\n"), 413,
       "too large", false},
      {"declared body over the limit without the token", withoutToken, 401, "token", false},
      {"page request with a body", head("GET", "/", "Content-Length: 100000\r\n"), 413, "too large", false},
      {"head over the limit", head("GET", "/", "X-Filler: " + std::string(20000, 'a') + "\r\n"), 431,
       "header fields too large", false},
      {"bad chunk size", head("POST", "/ipc/invoke", "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n",
       400, "Bad request", false},
      {"chunked body past the limit", head("POST", "/ipc/invoke", "Transfer-Encoding: chunked\r\n") + hugeChunked,
       413, "too large", false},
      {"65,400 nested arrays as an event",
       post("/ipc/emit", R"({"event":"x","payload":)" + nestedArrays(65400) + "}"), 400,
       "nested deeper than 256 levels", false},
      {"65,400 nested arrays as arguments",
       post("/ipc/invoke", R"({"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":)" + nestedArrays(65400) + "}}"),
       400, "nested deeper than 256 levels", false},
      {"one level too deep", post("/ipc/invoke", R"({"cmd":"echo","args":{"a":)" + nestedArrays(255) + "}}"), 400,
       "nested deeper than 256 levels", false},
      {"as deep as allowed", post("/ipc/invoke", R"({"cmd":"echo","args":{"a":)" + nestedArrays(254) + "}}"), 200,
       R"("ok":true)", true},
      {"chunked body within the limit",
       head("POST", "/ipc/invoke", "Transfer-Encoding: chunked\r\n") + "e\r\n{\"cmd\":\"echo\"}\r\n0\r\n\r\n", 200,
       R"("cmd":"echo")", true},
  };
  for (const Case& c : cases) {
    const int before = invoked_.load();
    RawClient client(port_);
    ASSERT_TRUE(client.connected()) << c.name;
    client.write(c.request);
    const std::string answer = client.readToEnd();
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.bodyContains), std::string::npos) << c.name << ": " << answer.substr(0, 300);
    // Compares the exact difference, so a request passed on twice would fail as well.
    EXPECT_EQ(invoked_.load() - before, c.reachesBridge ? 1 : 0) << c.name;
  }
  EXPECT_EQ(validInvokeStatus(), 200);
}

TEST_F(LoopbackServerTest, ABodyAwaitingContinueIsAskedForOnlyWhenItWillBeRead) {
  const std::string body = R"({"cmd":"echo"})";
  RawClient client(port_);
  client.write(head("POST", "/ipc/invoke", "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  // The body has not been sent yet, so the interim answer arrives alone. Reading it here leaves
  // the final status line at the start of what readToEnd returns.
  EXPECT_EQ(client.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.write(body);
  EXPECT_EQ(statusOf(client.readToEnd()), 200);

  RawClient tooLarge(port_);
  tooLarge.write(head("POST", "/ipc/invoke", "Expect: 100-continue\r\nContent-Length: 1073741824\r\n"));
  // statusOf reads the first status line, so a "100 Continue" before the refusal would show up as
  // 100.
  EXPECT_EQ(statusOf(tooLarge.readToEnd()), 413);
}

TEST_F(LoopbackServerTest, ConnectionsBeyondTheCapPushOutTheLongestWaiting) {
  LoopbackLimits limits;
  limits.maxConnections = 4;
  startServer(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
    // One at a time, so the order of waiting is the order of connecting.
    ASSERT_TRUE(eventually([&] { return server_->stats().connections == std::min<std::size_t>(i + 1, 4); }));
  }
  // With room for 4 of the 12 connections, the first 8 must go. Once all 8 are closed, every
  // connection has been accepted, and the check that the last 4 are open needs no waiting.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(eventually([&] { return idle[i]->closedByServer(); })) << i;
  for (int i = 8; i < 12; ++i) EXPECT_FALSE(idle[i]->closedByServer()) << i;
  EXPECT_LE(server_->stats().connections, 4u);
  // The page still gets through, pushing out one more.
  EXPECT_EQ(validInvokeStatus(), 200);
  EXPECT_TRUE(idle[8]->closedByServer());
}

TEST_F(LoopbackServerTest, ThePagesRequestsInProgressAreKeptAndNewcomersTurnedAway) {
  LoopbackLimits limits;
  limits.maxConnections = 2;
  startServer(limits);
  RawClient first(port_);
  RawClient second(port_);
  first.write(post("/ipc/invoke", R"({"cmd":"hold"})"));
  second.write(post("/ipc/invoke", R"({"cmd":"hold"})"));
  // Both requests must have reached the stub before the third client connects; until then their
  // connections could still count as waiting for a request and be pushed out.
  ASSERT_TRUE(eventually([&] { return heldCount() == 2; }));
  RawClient third(port_);
  // The third client sends nothing: the refusal comes on connecting.
  EXPECT_EQ(statusOf(third.readToEnd()), 503);
  releaseHeld();
  EXPECT_EQ(statusOf(first.readToEnd()), 200);
  EXPECT_EQ(statusOf(second.readToEnd()), 200);
  EXPECT_EQ(validInvokeStatus(), 200);
}

TEST_F(LoopbackServerTest, ARequestHeadMustArriveWholeWithinTheHeadTime) {
  LoopbackLimits limits;
  limits.headTimeout = std::chrono::milliseconds(200);
  startServer(limits);
  RawClient silent(port_);
  RawClient partial(port_);
  partial.write("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
  // Both are closed without an answer well before the client's own ten-second limit.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readToEnd(), "");
  EXPECT_EQ(partial.readToEnd(), "");
  // readToEnd also returns an empty string when its own receive timeout ends it, so the elapsed
  // time is what shows that the server closed. The idle timeout keeps its default of 60 seconds
  // and cannot be the cause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 0; }));
}

TEST_F(LoopbackServerTest, AnEventSocketThatStopsReadingIsDroppedAtTheByteBound) {
  LoopbackLimits limits;
  limits.maxQueuedEventBytes = 256 * 1024;
  startServer(limits);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().open(tcp::v4());
  // Set between open and connect, because the option needs an open socket and the small buffer
  // should already apply when the connection is set up. Less data then disappears into the
  // client's side before events queue.
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  ws.handshake(host(), "/ipc/events?token=" + server_->token());
  ASSERT_TRUE(eventually([&] { return server_->stats().eventSockets == 1; }));

  // The client never reads: once the socket buffers are full, events queue on the server.
  const Json payload = std::string(32 * 1024, 'x');
  bool dropped = false;
  for (int i = 0; i < 20000 && !dropped; ++i) {
    // A return of 0 means that the only event socket is gone. The bound is checked after every
    // broadcast, so the queue may not exceed it even just before the drop.
    dropped = server_->broadcast("obx-vault-event", payload) == 0;
    EXPECT_LE(server_->stats().queuedEventBytes, limits.maxQueuedEventBytes);
    // Gives the server's threads a moment to write, so the queue grows because the client does not
    // read and not merely because this loop is faster.
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(dropped);
  // Dropping the socket must also take its queued bytes out of the statistics.
  EXPECT_EQ(server_->stats().queuedEventBytes, 0u);
  EXPECT_EQ(server_->stats().eventSockets, 0u);
}

}  // namespace
}  // namespace obx::platform

#include "platform/browser/loopback_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/events.h"

namespace obx::platform {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Whole backups travel as Base64 inside command arguments.
constexpr std::uint64_t kMaxBodyBytes = 256ull * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// A page that stops reading its events is dropped rather than buffered without bound.
constexpr std::size_t kMaxQueuedEvents = 4096;

std::string base64UrlNoPadding(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
  }
  return text;
}

bool sameToken(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response jsonResponse(http::status status, const Json& body, unsigned version) {
  Response response{status, version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = body.dump();
  response.prepare_payload();
  return response;
}

Response errorResponse(http::status status, std::string message, unsigned version) {
  return jsonResponse(status, Json{{"ok", false}, {"error", std::move(message)}}, version);
}

Json replyBody(const Reply& reply) {
  if (reply.ok) return Json{{"ok", true}, {"result", reply.value}};
  return Json{{"ok", false}, {"error", reply.value}};
}

// Awaits the bridge's answer to one request.
template <typename CompletionToken>
auto asyncInvoke(const std::function<void(InvokeRequest, Responder)>& invoke, InvokeRequest request,
                 CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Reply)>(
      [&invoke](auto handler, InvokeRequest request) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto answered = std::make_shared<std::atomic<bool>>(false);
        invoke(std::move(request), [shared, executor, answered](Reply reply) {
          if (answered->exchange(true)) return;
          asio::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
      },
      token, std::move(request));
}

}  // namespace

std::string newLaunchToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system random generator failed");
  std::string token = base64UrlNoPadding(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

// One page's event channel: a write queue on the connection's strand.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  explicit EventSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void start(std::function<void()> onClosed) {
    onClosed_ = std::move(onClosed);
    readNext();
  }

  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_) return;
      if (self->queue_.size() >= kMaxQueuedEvents) {
        self->shutdown();
        return;
      }
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->writeNext();
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

 private:
  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->finish();
        return;
      }
      // Pages send nothing on this channel; whatever arrives is discarded.
      self->buffer_.consume(self->buffer_.size());
      self->readNext();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->finish();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty() && !self->closed_) self->writeNext();
    });
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    finish();
  }

  void finish() {
    closed_ = true;
    queue_.clear();
    if (onClosed_) {
      auto onClosed = std::move(onClosed_);
      onClosed_ = nullptr;
      onClosed();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::function<void()> onClosed_;
};

struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  State(asio::io_context& context, LoopbackServerOptions opts)
      : io(context), options(std::move(opts)), acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  LoopbackServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};

  std::mutex mutex;
  std::vector<std::shared_ptr<EventSocket>> sockets;
  bool closed = false;

  // 403 unless Host is ours and Origin, when present, is our own origin.
  std::optional<Response> screenHostAndOrigin(const Request& request) const {
    const std::string suffix = ":" + std::to_string(port.load());
    const std::string_view host = request[http::field::host];
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
      return errorResponse(http::status::forbidden, "Forbidden: unexpected Host header", request.version());
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() != "http://" + std::string(host)) {
      return errorResponse(http::status::forbidden, "Forbidden: cross-origin request", request.version());
    }
    return std::nullopt;
  }

  bool bearerMatches(const Request& request) const {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view header = request[http::field::authorization];
    if (header.size() <= kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return false;
    return sameToken(header.substr(kScheme.size()), options.token);
  }

  Response serveContent(const Request& request) const {
    if (request.method() != http::verb::get) {
      Response response = errorResponse(http::status::method_not_allowed, "Method not allowed", request.version());
      response.set(http::field::allow, "GET");
      return response;
    }
    WebResponse page = options.content(pathOf(request.target()));
    Response response{static_cast<http::status>(page.status), request.version()};
    for (auto& [name, value] : page.headers) response.set(name, value);
    response.body() = std::move(page.body);
    response.prepare_payload();
    return response;
  }

  void addSocket(const std::shared_ptr<EventSocket>& socket) {
    bool accepted = false;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        sockets.push_back(socket);
        accepted = true;
      }
    }
    if (!accepted) {
      socket->close();
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    const EventSocket* raw = socket.get();
    socket->start([weak, raw] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      std::erase_if(self->sockets, [raw](const auto& open) { return open.get() == raw; });
    });
  }
};

namespace {

using StatePtr = std::shared_ptr<LoopbackServer::State>;

// Parses a POST body of /ipc/invoke or /ipc/emit into a bridge request, or says why it cannot.
Result<InvokeRequest> readInvoke(std::string_view path, const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fail("Bad request: the body is not valid JSON");
  if (!parsed.is_object()) return fail("Bad request: the body must be a JSON object");
  InvokeRequest request;
  if (path == "/ipc/invoke") {
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
      return fail("Bad request: \"cmd\" must be a non-empty string");
    }
    request.command = cmd->get<std::string>();
    auto args = parsed.find("args");
    if (args == parsed.end() || args->is_null()) {
      request.payload = Json::object();
    } else if (args->is_object()) {
      request.payload = std::move(*args);
    } else {
      return fail("Bad request: \"args\" must be a JSON object");
    }
    return request;
  }
  auto event = parsed.find("event");
  if (event == parsed.end() || !event->is_string() || !isValidEventName(event->get<std::string>())) {
    return fail("Bad request: \"event\" must be an event name (letters, digits, '-', '/', ':', '_')");
  }
  Json args = {{"event", *event}};
  if (auto payload = parsed.find("payload"); payload != parsed.end()) args["payload"] = std::move(*payload);
  request.command = "plugin:event|emit";
  request.payload = std::move(args);
  return request;
}

asio::awaitable<void> serveConnection(StatePtr state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      stream.expires_after(kIdleTimeout);
      co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
      const Request& head = parser.get();
      const std::string_view target = head.target();
      const std::string_view path = pathOf(target);
      std::optional<Response> rejected = state->screenHostAndOrigin(head);

      if (!rejected && path == "/ipc/events") {
        if (!websocket::is_upgrade(head)) {
          rejected = errorResponse(http::status::bad_request, "Bad request: expected a WebSocket upgrade",
                                   head.version());
        } else if (!sameToken(queryParam(target, "token").value_or(""), state->options.token)) {
          rejected = errorResponse(http::status::unauthorized, "Unauthorized: missing or wrong token", head.version());
        } else {
          websocket::stream<beast::tcp_stream> ws(std::move(stream));
          beast::get_lowest_layer(ws).expires_never();
          ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
          ws.read_message_max(64 * 1024);
          co_await ws.async_accept(head, asio::use_awaitable);
          state->addSocket(std::make_shared<EventSocket>(std::move(ws)));
          co_return;
        }
      }

      if (!rejected && path.substr(0, 5) == "/ipc/") {
        if (path != "/ipc/invoke" && path != "/ipc/emit") {
          rejected = errorResponse(http::status::not_found, "Not found", head.version());
        } else if (head.method() != http::verb::post) {
          rejected = errorResponse(http::status::method_not_allowed, "Method not allowed", head.version());
          rejected->set(http::field::allow, "POST");
        } else if (!state->bearerMatches(head)) {
          rejected = errorResponse(http::status::unauthorized, "Unauthorized: missing or wrong token", head.version());
        }
      }

      if (rejected) {
        rejected->keep_alive(false);
        co_await http::async_write(stream, *rejected, asio::use_awaitable);
        break;
      }

      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      Request request = parser.release();
      Response response;
      if (path == "/ipc/invoke" || path == "/ipc/emit") {
        Result<InvokeRequest> invoke = readInvoke(path, request.body());
        if (!invoke) {
          response = errorResponse(http::status::bad_request, invoke.error(), request.version());
        } else {
          stream.expires_never();
          Reply reply = co_await asyncInvoke(state->options.invoke, std::move(invoke).value(), asio::use_awaitable);
          response = jsonResponse(http::status::ok, replyBody(reply), request.version());
        }
      } else {
        response = state->serveContent(request);
      }
      response.keep_alive(request.keep_alive());
      stream.expires_after(kIdleTimeout);
      co_await http::async_write(stream, response, asio::use_awaitable);
      if (!response.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The connection failed, timed out or sent something unparsable: it ends here.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(StatePtr state) {
  for (;;) {
    try {
      tcp::socket socket = co_await state->acceptor.async_accept(asio::make_strand(state->io), asio::use_awaitable);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serveConnection(state, std::move(socket)), asio::detached);
    } catch (const boost::system::system_error& error) {
      if (!state->acceptor.is_open() || error.code() == asio::error::operation_aborted) co_return;
    }
  }
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, LoopbackServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::uint16_t> LoopbackServer::listen(std::optional<std::uint16_t> port) {
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port.value_or(0));
  state_->acceptor.open(endpoint.protocol(), error);
  if (!error) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) state_->acceptor.bind(endpoint, error);
  if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port.value_or(0)) + ": " + error.message());
  }
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
  return state_->port.load();
}

std::uint16_t LoopbackServer::port() const { return state_->port.load(); }

const std::string& LoopbackServer::token() const { return state_->options.token; }

std::size_t LoopbackServer::broadcast(const std::string& event, const nlohmann::json& payload) {
  std::vector<std::shared_ptr<EventSocket>> sockets;
  {
    std::lock_guard lock(state_->mutex);
    sockets = state_->sockets;
  }
  const std::string message = Json{{"event", event}, {"payload", payload}}.dump();
  for (const auto& socket : sockets) socket->send(message);
  return sockets.size();
}

void LoopbackServer::close() {
  std::vector<std::shared_ptr<EventSocket>> sockets;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    sockets.swap(state_->sockets);
  }
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (const auto& socket : sockets) socket->close();
}

}  // namespace obx::platform

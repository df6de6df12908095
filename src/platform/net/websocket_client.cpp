/*
 * Rewrites the WebSocket address as an HTTP one so that parseHttpUrl applies its rules, then
 * starts a coroutine that resolves, connects, shakes hands and reads frames until the connection
 * fails. Text sent before the handshake ends waits in the session's queue; after that a second
 * coroutine writes it out, one message at a time. Both coroutines hold the session by shared_ptr,
 * so it outlives a caller that lets go. The session's flags and queue have no lock, so the
 * executor must run one handler at a time.
 */
#include "platform/net/websocket_client.h"

#include <openssl/ssl.h>

#include <deque>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/http_client.h"

namespace obx::platform {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

template <class Stream>
class Session : public WebSocketConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The extra arguments build the stream: an executor for the plain one, an executor and the TLS
  // context for the other.
  template <class... Args>
  Session(WebSocketHandlers handlers, Args&&... args)
      : handlers_(std::move(handlers)), ws_(std::forward<Args>(args)...) {}

  void send(std::string text) override {
    if (closed_) return;
    queue_.push_back(std::move(text));
    // With a writer already running, queueing is enough, since its loop picks the text up. Before
    // opening, opened() starts the writer.
    if (opened_ && !writing_) startWriting();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Dropping the handlers keeps them from being called again and releases whatever they
    // captured.
    handlers_ = {};
    beast::error_code ignored;
    // Closing the socket makes a pending read or write fail, which ends its coroutine.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Stream& ws() { return ws_; }
  bool closed() const { return closed_; }

  void opened() {
    opened_ = true;
    if (handlers_.onOpen) {
      // Called through a copy because the handler may call close(), which clears handlers_ and
      // would destroy the function while it runs.
      auto onOpen = handlers_.onOpen;
      onOpen();
    }
    if (!queue_.empty() && !writing_) startWriting();
  }
  void text(std::string text) {
    if (closed_ || !handlers_.onText) return;
    auto onText = handlers_.onText;
    onText(std::move(text));
  }
  // Does nothing after close(), so a close asked for by the caller is not reported. Otherwise
  // closed_ is set before onClose runs, which makes a close() from inside that handler harmless
  // and keeps the report to one.
  void dropped() {
    if (closed_) return;
    closed_ = true;
    auto onClose = std::move(handlers_.onClose);
    handlers_ = {};
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (onClose) onClose();
  }

 private:
  void startWriting() {
    // Set before the coroutine is spawned, so a send() in between does not start a second writer;
    // a WebSocket stream allows one write at a time.
    writing_ = true;
    auto self = this->shared_from_this();
    asio::co_spawn(ws_.get_executor(), write(self), asio::detached);
  }
  static asio::awaitable<void> write(std::shared_ptr<Session> self) {
    try {
      while (!self->closed_ && !self->queue_.empty()) {
        // The buffer given to async_write only points at the text, so the string must live in the
        // coroutine until the write completes.
        std::string text = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->ws_.text(true);
        co_await self->ws_.async_write(asio::buffer(text), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The reader sees the drop and closes.
    }
    // Nothing suspends between finding the queue empty and this line, so no text can be queued in
    // between and left without a writer.
    self->writing_ = false;
  }

  WebSocketHandlers handlers_;
  Stream ws_;
  std::deque<std::string> queue_;
  bool opened_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class S>
asio::awaitable<void> readLoop(std::shared_ptr<S> session) {
  for (;;) {
    beast::flat_buffer buffer;
    co_await session->ws().async_read(buffer, asio::use_awaitable);
    // close() may have run while this frame was on its way; the frame is then discarded.
    if (session->closed()) co_return;
    session->text(beast::buffers_to_string(buffer.data()));
  }
}

asio::awaitable<void> runPlain(std::shared_ptr<Session<PlainSocket>> session, HttpUrl url,
                               std::chrono::milliseconds timeout) {
  try {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    auto& lowest = beast::get_lowest_layer(session->ws());
    // The limit starts after the name lookup and covers the TCP connect.
    lowest.expires_after(timeout);
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    // The WebSocket stream keeps its own timers from here on. Left running, the connect limit
    // would cut an open connection.
    lowest.expires_never();
    session->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await session->ws().async_handshake(url.host + ":" + url.port, url.target, asio::use_awaitable);
    // Closing a socket that is not yet open stops nothing, so a close() made during the lookup is
    // noticed here.
    if (session->closed()) co_return;
    session->opened();
    co_await readLoop(session);
  } catch (const std::exception&) {
  }
  // A failed lookup, connect, handshake or read arrives here alike, as one onClose.
  session->dropped();
}

// As runPlain, with a TLS handshake between the TCP connect and the WebSocket handshake. Holding
// the context by value keeps it alive as long as the coroutine.
asio::awaitable<void> runTls(std::shared_ptr<Session<TlsSocket>> session, std::shared_ptr<ssl::context> context,
                             HttpUrl url, std::chrono::milliseconds timeout) {
  try {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    auto& tls = session->ws().next_layer();
    // Names the host in the TLS hello, so a server with several certificates can pick the right
    // one. It must be set before the handshake.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) throw std::runtime_error("sni");
    // Chain checking alone would accept a valid certificate of another host; this also compares
    // its name with url.host.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto& lowest = beast::get_lowest_layer(session->ws());
    // One limit spans both the TCP connect and the TLS handshake.
    lowest.expires_after(timeout);
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    lowest.expires_never();
    session->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await session->ws().async_handshake(url.host, url.target, asio::use_awaitable);
    if (session->closed()) co_return;
    session->opened();
    co_await readLoop(session);
  } catch (const std::exception&) {
  }
  (void)context;
  session->dropped();
}

}  // namespace

Result<std::shared_ptr<WebSocketConnection>> openWebSocket(asio::any_io_executor executor, const std::string& url,
                                                           WebSocketHandlers handlers,
                                                           std::chrono::milliseconds connectTimeout) {
  std::string httpUrl;
  if (url.rfind("wss://", 0) == 0) httpUrl = "https://" + url.substr(6);
  else if (url.rfind("ws://", 0) == 0) httpUrl = "http://" + url.substr(5);
  else return fail(kHttpAddressRefused, "the address must use wss: " + url);
  auto parsed = parseHttpUrl(httpUrl);
  if (!parsed) return parsed.failure();
  if (!parsed.value().secure) {
    auto session = std::make_shared<Session<PlainSocket>>(std::move(handlers), executor);
    // Returns before anything is connected; later failures reach the caller through onClose, not
    // through this Result.
    asio::co_spawn(executor, runPlain(session, parsed.value(), connectTimeout), asio::detached);
    return std::shared_ptr<WebSocketConnection>(session);
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  auto session = std::make_shared<Session<TlsSocket>>(std::move(handlers), executor, *context);
  asio::co_spawn(executor, runTls(session, context, parsed.value(), connectTimeout), asio::detached);
  return std::shared_ptr<WebSocketConnection>(session);
}

}  // namespace obx::platform

/*
 * Serves the page, micro-app files, bridge calls and the event channel over HTTP on the loopback
 * address. An accept loop starts one coroutine per admitted connection, each on its own strand; it
 * reads a request head, screens it, and only then reads the body and answers. A request for the
 * event channel turns the connection into a web socket, which leaves the HTTP count and receives
 * broadcasts. One shared State, kept alive by the coroutines, holds the counts and lists under its
 * mutex; connections are closed and callbacks made after that mutex is released.
 */
#include "platform/browser/loopback_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/bridge_message.h"
#include "platform/net/http_refusal.h"

namespace obx::platform {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// After an error answer, what the client still sends is read and dropped for a moment, so closing
// with unread data (which resets the connection) does not destroy the answer before it is read.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
// Upper bound on the waiting connections closed in one go when the process runs out of
// descriptors.
constexpr std::size_t kPushedOutPerPause = 64;
// Ceiling of the doubling pause: 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 instead of 1280.
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

// Encodes three bytes as four characters, six bits each. One byte left over gives two characters
// and two give three, with no "=" added, so the result can stand in a URL as it is. 32 bytes make
// ten full groups and two bytes over: 40 + 3 = 43 characters.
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

// An empty expected token matches nothing, so a server without a token refuses instead of
// accepting an empty one. CRYPTO_memcmp takes the same time wherever the first difference lies; it
// needs equal lengths, hence the size check first.
bool sameToken(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Cuts at the first "?" or "#": "/ipc/events?token=abc" gives "/ipc/events". With neither present
// the search returns npos and the whole target is kept.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// Returns the first value with this name as a view into `target`, so the target must outlive it.
// "/a?x=1&token=abc" gives "abc" for "token"; a bare "token" gives an empty view, and a missing
// one gives nothing. Percent escapes are not decoded, which the launch token does not need, as its
// alphabet has none.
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

// prepare_payload() sets the Content-Length from the body, so it has to come after the body is
// filled in.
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

// A failed command is still a complete answer: "ok" tells the page which of "result" and "error"
// to read, and the caller sends both with status 200.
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
        // The coroutine's executor is taken before the handler is moved away, since the answer has
        // to resume the coroutine there.
        auto executor = asio::get_associated_executor(handler);
        // A coroutine's handler can only be moved; held by a shared pointer, it can sit in a
        // callback that may be copied.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto answered = std::make_shared<std::atomic<bool>>(false);
        invoke(std::move(request), [shared, executor, answered](Reply reply) {
          // A handler may be completed only once, so a second answer to the same request is
          // dropped.
          if (answered->exchange(true)) return;
          // Posting brings the coroutine back to its connection's strand whichever thread answers,
          // and keeps it from resuming inside the call to invoke() when the answer comes at once.
          asio::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
      },
      token, std::move(request));
}

}  // namespace

// Draws 32 random bytes and returns them as 43 URL-safe characters. It throws when the generator
// fails rather than return a predictable token, and wipes the raw bytes from the stack.
std::string newLaunchToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system random generator failed");
  std::string token = base64UrlNoPadding(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

// One page's event channel: a write queue on the connection's strand, bounded in bytes. Messages are
// shared between the sockets they go to; a write in flight keeps its own reference.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  using Message = std::shared_ptr<const std::string>;

  EventSocket(websocket::stream<beast::tcp_stream> ws, std::size_t maxQueuedBytes,
              std::shared_ptr<std::atomic<std::size_t>> totalQueued)
      : ws_(std::move(ws)), maxQueuedBytes_(maxQueuedBytes), totalQueued_(std::move(totalQueued)) {}

  // `onClosed(pageLeft)`: pageLeft when the page closed the channel itself (its page went away), not
  // when the server dropped it.
  void start(std::function<void(bool)> onClosed) {
    // Must run on the connection's strand. A send() or close() from another thread is posted to
    // that strand, so it takes effect only after the callback is set.
    onClosed_ = std::move(onClosed);
    readNext();
  }

  // May be called from another thread: the work is posted to the strand, which alone touches the
  // queue. The limit covers the message being written too: with a limit of 100 and 80 queued, a
  // message of 30 makes 110 and drops the page.
  void send(Message message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      if (self->closed_) return;
      // A page that stops reading is dropped rather than buffered: it reconnects when it reads again.
      if (self->queuedBytes_ + message->size() > self->maxQueuedBytes_) {
        self->shutdown();
        return;
      }
      self->queuedBytes_ += message->size();
      *self->totalQueued_ += message->size();
      self->queue_.push_back(std::move(message));
      // A size of 1 means the queue was empty and no write is running, so this message starts one.
      // Otherwise the running write picks it up when it finishes; a web socket allows one write at
      // a time.
      if (self->queue_.size() == 1) self->writeNext();
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

 private:
  // Keeps a read pending at all times, although the data is unwanted: it is how a page's departure
  // is noticed and how control frames such as ping and close get handled.
  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        // After a shutdown by the server this read fails as well, but by then the callback has
        // been used, so setting the flag has no effect.
        self->pageLeft_ = error == websocket::error::closed || error == asio::error::eof ||
                          error == asio::error::connection_reset;
        self->shutdown();
        return;
      }
      // Pages send nothing on this channel; whatever arrives is discarded.
      self->buffer_.consume(self->buffer_.size());
      self->readNext();
    });
  }

  void writeNext() {
    ws_.text(true);
    Message message = queue_.front();
    // The message stays at the front of the queue while it is written. The handler holds its own
    // reference because shutdown() empties the queue during a write, and the bytes must live until
    // the operation ends.
    ws_.async_write(asio::buffer(*message),
                    [self = shared_from_this(), message](beast::error_code error, std::size_t) {
                      // On a closed socket the queue has already been emptied and its bytes taken
                      // off the total, so dropFront() must not run: it would read the front of an
                      // empty queue.
                      if (error || self->closed_) {
                        self->shutdown();
                        return;
                      }
                      self->dropFront();
                      if (!self->queue_.empty()) self->writeNext();
                    });
  }

  // Both byte counts go down before the message is popped, because its size is read from the
  // front. The queue must not be empty.
  void dropFront() {
    queuedBytes_ -= queue_.front()->size();
    *totalQueued_ -= queue_.front()->size();
    queue_.pop_front();
  }

  // Runs on the strand and does its work once. It takes all remaining bytes off the server's total
  // in one step, clears the queue, then reports the closure.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    *totalQueued_ -= queuedBytes_;
    queuedBytes_ = 0;
    std::deque<Message>().swap(queue_);
    if (onClosed_) {
      // The callback is moved out first, so the socket no longer holds it while it runs. A socket
      // refused by a closed server was never started and has none.
      auto onClosed = std::move(onClosed_);
      onClosed_ = nullptr;
      onClosed(pageLeft_);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Message> queue_;
  std::size_t queuedBytes_ = 0;
  const std::size_t maxQueuedBytes_;
  std::shared_ptr<std::atomic<std::size_t>> totalQueued_;
  bool closed_ = false;
  bool pageLeft_ = false;
  std::function<void(bool)> onClosed_;
};

// One HTTP connection. Its place in the server's books (counted, waiting for a request) is guarded by
// State::mutex; the stream belongs to the connection's strand.
struct HttpConnection {
  explicit HttpConnection(tcp::socket socket) : stream(std::move(socket)) {}

  // Ends the connection from another strand: the pending read fails and the coroutine finishes.
  static void closeSoon(const std::shared_ptr<HttpConnection>& connection) {
    // The stream belongs to its strand, so the close is posted there; the captured pointer keeps
    // the connection alive until then.
    asio::post(connection->stream.get_executor(), [connection] {
      beast::error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection->stream.socket().close(ignored);
    });
  }

  beast::tcp_stream stream;
  // Set by the accept loop right after construction. The waiting list stores copies of it, so
  // being listed does not keep a connection alive.
  std::weak_ptr<HttpConnection> weakSelf;
  // True while this connection is part of State::connections. It is cleared when the connection is
  // pushed out, which stops a later release() from taking it off the count twice.
  bool counted = false;
  bool waiting = false;
  // Valid only while `waiting` is true. List iterators survive changes to other entries, so a
  // connection can leave from the middle without a search.
  std::list<std::weak_ptr<HttpConnection>>::iterator waitingSlot;
};

using ConnectionPtr = std::shared_ptr<HttpConnection>;

struct LoopbackServer::State : std::enable_shared_from_this<LoopbackServer::State> {
  // `limits` is copied from the member `options`, not from `opts`, which has been moved from by
  // then; this relies on `options` being declared first.
  State(asio::io_context& context, LoopbackServerOptions opts)
      : io(context), options(std::move(opts)), limits(options.limits), acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  LoopbackServerOptions options;
  const LoopbackLimits limits;
  tcp::acceptor acceptor;
  // Zero until listen() succeeds. Atomic because connections on other threads read it for the Host
  // check.
  std::atomic<std::uint16_t> port{0};
  // Shared with the event sockets rather than owned here, since a socket may still be subtracting
  // its bytes after the state is gone.
  std::shared_ptr<std::atomic<std::size_t>> queuedEventBytes = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::uint64_t> acceptPauses{0};

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<EventSocket>> sockets;
  std::size_t connections = 0;
  // Connections waiting for a request (or answering one without the token), longest waiting first:
  // the ones that give way when the cap is reached.
  std::list<std::weak_ptr<HttpConnection>> waiting;
  bool closed = false;

  // Counts a new connection, pushing out the longest-waiting one at the cap. False when every counted
  // connection is busy with a request of the page (or the server is closed).
  bool admit(const ConnectionPtr& connection) {
    ConnectionPtr pushedOut;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      if (connections >= limits.maxConnections) {
        // At the cap the count stays level: with a cap of 4, taking one out gives 3 and adding the
        // newcomer gives 4 again. If nothing is waiting the newcomer is refused.
        pushedOut = takeLongestWaiting();
        if (!pushedOut) return false;
      }
      ++connections;
      connection->counted = true;
    }
    // The close is asked for after the mutex is released, so that no connection's work is started
    // under it.
    if (pushedOut) HttpConnection::closeSoon(pushedOut);
    return true;
  }

  // Frees descriptors when the process has run out of them: up to `count` connections that only wait.
  std::size_t pushOutLongestWaiting(std::size_t count) {
    std::vector<ConnectionPtr> pushedOut;
    {
      std::lock_guard lock(mutex);
      while (pushedOut.size() < count) {
        ConnectionPtr next = takeLongestWaiting();
        if (!next) break;
        pushedOut.push_back(std::move(next));
      }
    }
    for (const auto& connection : pushedOut) HttpConnection::closeSoon(connection);
    return pushedOut.size();
  }

  // Marks a connection as waiting (it may be pushed out) or busy with the page's request.
  // False when it has already been pushed out.
  bool setWaiting(HttpConnection& connection, bool isWaiting) {
    std::lock_guard lock(mutex);
    // A connection that is no longer counted was pushed out, and its coroutine must stop rather
    // than put itself back on the list.
    if (!connection.counted) return false;
    if (isWaiting && !connection.waiting) {
      // Joining at the back keeps the list ordered by waiting time. A connection that is already
      // waiting keeps its place, so page and asset requests do not renew it.
      waiting.push_back(connection.weakSelf);
      connection.waitingSlot = std::prev(waiting.end());
      connection.waiting = true;
    } else if (!isWaiting && connection.waiting) {
      waiting.erase(connection.waitingSlot);
      connection.waiting = false;
    }
    return true;
  }

  // Takes the connection out of the list and the count. Both flags are cleared, so a second call,
  // as happens after an upgrade to a web socket, changes nothing.
  void release(HttpConnection& connection) {
    std::lock_guard lock(mutex);
    if (connection.waiting) waiting.erase(connection.waitingSlot);
    connection.waiting = false;
    if (connection.counted) --connections;
    connection.counted = false;
  }

  // 403 unless Host is ours and Origin, when present, is our own origin (or, for a micro-app's files
  // only, the opaque origin "null" of its sandboxed frame).
  std::optional<Response> screenHostAndOrigin(const Request& request, bool microAppAsset = false) const {
    const std::string suffix = ":" + std::to_string(port.load());
    const std::string_view host = request[http::field::host];
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
      return errorResponse(http::status::forbidden, "Forbidden: unexpected Host header", request.version());
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() != "http://" + std::string(host) &&
        !(microAppAsset && origin->value() == "null")) {
      return errorResponse(http::status::forbidden, "Forbidden: cross-origin request", request.version());
    }
    return std::nullopt;
  }

  bool bearerMatches(const Request& request) const {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view header = request[http::field::authorization];
    // The header must be longer than the scheme, so "Bearer " with nothing after it fails here.
    // The scheme is matched with its exact letter case.
    if (header.size() <= kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return false;
    return sameToken(header.substr(kScheme.size()), options.token);
  }

  Response serveMicroAppAsset(const Request& request) const {
    if (request.method() != http::verb::get) {
      Response response = errorResponse(http::status::method_not_allowed, "Method not allowed", request.version());
      response.set(http::field::allow, "GET");
      return response;
    }
    if (!options.microAppAssets) return errorResponse(http::status::not_found, "Not found", request.version());
    // The caller has checked that the path starts with the route, so this cut stays within it. The
    // route's last character is kept and becomes the first one of the path given to the provider.
    const std::string_view path = pathOf(request.target()).substr(kMicroAppAssetRoute.size() - 1);
    WebResponse file = options.microAppAssets(path, "http://" + std::string(request[http::field::host]));
    Response response{static_cast<http::status>(file.status), request.version()};
    for (auto& [name, value] : file.headers) response.set(name, value);
    response.body() = std::move(file.body);
    response.prepare_payload();
    return response;
  }

  Response serveContent(const Request& request) const {
    if (request.method() != http::verb::get) {
      Response response = errorResponse(http::status::method_not_allowed, "Method not allowed", request.version());
      response.set(http::field::allow, "GET");
      return response;
    }
    // The content provider gets the path without query or fragment and decides status, headers and
    // body; only GET gets this far.
    WebResponse page = options.content(pathOf(request.target()));
    Response response{static_cast<http::status>(page.status), request.version()};
    for (auto& [name, value] : page.headers) response.set(name, value);
    response.body() = std::move(page.body);
    response.prepare_payload();
    return response;
  }

  void addSocket(websocket::stream<beast::tcp_stream> ws) {
    auto socket = std::make_shared<EventSocket>(std::move(ws), limits.maxQueuedEventBytes, queuedEventBytes);
    std::shared_ptr<EventSocket> oldest;
    bool accepted = false;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        // At the limit the longest-connected page gives way to the new one. Its entry is erased
        // here, so its closing callback later finds nothing to remove.
        if (sockets.size() >= limits.maxEventSockets && !sockets.empty()) {
          oldest = sockets.front();
          sockets.erase(sockets.begin());
        }
        sockets.push_back(socket);
        accepted = true;
      }
    }
    if (oldest) oldest->close();
    if (!accepted) {
      socket->close();
      return;
    }
    // The socket's callback holds the state weakly, since the state's list already holds the
    // socket; strong references both ways would keep both alive.
    std::weak_ptr<State> weak = weak_from_this();
    // Used only to find the entry by address, never dereferenced. Capturing the shared pointer
    // instead would make the socket hold itself.
    const EventSocket* raw = socket.get();
    socket->start([weak, raw](bool pageLeft) {
      auto self = weak.lock();
      if (!self) return;
      bool lastPageGone = false;
      {
        std::lock_guard lock(self->mutex);
        std::erase_if(self->sockets, [raw](const auto& open) { return open.get() == raw; });
        // Only the last page to leave counts: with two tabs open, closing one leaves one socket
        // and nothing is reported. Sockets dropped by the server, and a server that is closing,
        // report nothing either.
        lastPageGone = pageLeft && self->sockets.empty() && !self->closed;
      }
      // Called without the mutex, so the callback may use the server, for example to broadcast,
      // without locking it a second time.
      if (lastPageGone && self->options.onPageGone) self->options.onPageGone();
    });
  }

 private:
  // The caller must hold the mutex. It skips entries whose connection is already gone and takes
  // the first live one off both the list and the count, so its place is free at once, before its
  // socket is closed.
  ConnectionPtr takeLongestWaiting() {
    while (!waiting.empty()) {
      ConnectionPtr connection = waiting.front().lock();
      waiting.pop_front();
      if (!connection) continue;
      connection->waiting = false;
      connection->counted = false;
      --connections;
      return connection;
    }
    return nullptr;
  }
};

namespace {

using StatePtr = std::shared_ptr<LoopbackServer::State>;

// Errors from outside the HTTP parser, such as a timeout or a reset, count as the connection
// ending, and so do the parser's own reports of a stream that stopped early. The bad_target code
// serves only to name the parser's error category.
bool isReadFailure(const beast::error_code& error) {
  // The peer went away, the time ran out or the connection was pushed out: nobody to answer.
  return error.category() != http::make_error_code(http::error::bad_target).category() || error == http::error::end_of_stream ||
         error == http::error::partial_message || error == http::error::need_more;
}

// The answer to a request that could not be read, or nothing when the connection just ends.
std::optional<Response> answerToReadError(const beast::error_code& error) {
  if (isReadFailure(error)) return std::nullopt;
  if (error == http::error::header_limit) {
    // No request was completed, so there is no version to echo and HTTP/1.1 is used.
    return errorResponse(http::status::request_header_fields_too_large, "Request header fields too large", 11);
  }
  if (error == http::error::body_limit) {
    return errorResponse(http::status::payload_too_large, "Payload too large", 11);
  }
  return errorResponse(http::status::bad_request, "Bad request: " + error.message(), 11);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, Response response) {
  co_await platform::sendRefusalAndLinger(stream, std::move(response));
}

// Serves requests one after another until the peer leaves, a request is refused, keep-alive ends
// or the connection is pushed out. Each exit from the loop leads to the same release at the end.
asio::awaitable<void> serveConnection(StatePtr state, ConnectionPtr connection) {
  const LoopbackLimits& limits = state->limits;
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  beast::error_code error;
  bool upgraded = false;
  for (bool first = true;; first = false) {
    // From here until a bridge call has passed its checks, the connection may be pushed out in
    // favour of a newcomer.
    if (!state->setWaiting(*connection, true)) break;
    // Skipped for the first request, which gets the short limit from the start, and when bytes of
    // the next request were already read along with the previous one.
    if (!first && buffer.size() == 0) {
      // Keep-alive: the next request may come much later; once it starts, its head has the short limit.
      stream.expires_after(limits.idleTimeout);
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                            asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    // The declared length is judged below, after the Host and the token, so a stranger learns nothing.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(limits.headTimeout);
    // Only the head is read here; body bytes that came with it stay in `buffer` for the later
    // read.
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (auto answer = answerToReadError(error)) co_await refuse(stream, std::move(*answer));
      break;
    }
    const Request& head = parser.get();
    const std::string_view target = head.target();
    const std::string_view path = pathOf(target);
    const bool bridgeCall = path == "/ipc/invoke" || path == "/ipc/emit";
    const bool microAppAsset = path.substr(0, kMicroAppAssetRoute.size()) == kMicroAppAssetRoute;
    std::optional<Response> rejected = state->screenHostAndOrigin(head, microAppAsset);

    if (!rejected && path == "/ipc/events") {
      if (!websocket::is_upgrade(head)) {
        rejected = errorResponse(http::status::bad_request, "Bad request: expected a WebSocket upgrade",
                                 head.version());
      } else if (!sameToken(queryParam(target, "token").value_or(""), state->options.token)) {
        rejected = errorResponse(http::status::unauthorized, "Unauthorized: missing or wrong token", head.version());
      } else {
        // An event channel is no longer counted as an HTTP connection; its number is bounded by
        // the event socket limit instead.
        state->release(*connection);
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        // The web socket layer has its own timeouts, set on the next line, and the TCP stream's
        // timer must not run beside them.
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(64 * 1024);
        // The handshake request has already been read, so it is passed in rather than read again
        // from the socket.
        co_await ws.async_accept(head, asio::redirect_error(asio::use_awaitable, error));
        if (!error) state->addSocket(std::move(ws));
        // Set even when the handshake failed: the stream has been moved away, so the shutdown at
        // the end must not touch it.
        upgraded = true;
        break;
      }
    }

    if (!rejected && path.substr(0, 5) == "/ipc/") {
      // The checks run from route to method to token, so an unknown route answers 404 and a GET
      // answers 405 even without a token.
      if (!bridgeCall) {
        rejected = errorResponse(http::status::not_found, "Not found", head.version());
      } else if (head.method() != http::verb::post) {
        rejected = errorResponse(http::status::method_not_allowed, "Method not allowed", head.version());
        rejected->set(http::field::allow, "POST");
      } else if (!state->bearerMatches(head)) {
        rejected = errorResponse(http::status::unauthorized, "Unauthorized: missing or wrong token", head.version());
      }
    }

    // Bodies over the limit are refused from their declared length, before any of them is read.
    const std::uint64_t bodyLimit = bridgeCall ? limits.maxBodyBytes : limits.maxPageBodyBytes;
    if (!rejected && parser.content_length() && *parser.content_length() > bodyLimit) {
      rejected = errorResponse(http::status::payload_too_large, "Payload too large", head.version());
    }

    // A refusal ends the connection, because the unread body would otherwise be taken for the next
    // request.
    if (rejected) {
      co_await refuse(stream, std::move(*rejected));
      break;
    }

    // The page's own requests are not pushed out while they are read and answered.
    if (bridgeCall && !state->setWaiting(*connection, false)) break;
    // A chunked body declares no length and passes the check above; this limit stops it while it
    // is being read.
    parser.body_limit(bodyLimit);
    stream.expires_after(limits.idleTimeout);
    // Such a client holds its body back until told to go on. By now the request has passed all the
    // checks on its head, so a refused one never sends the body.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, head.version()};
      co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    // Continues with the same parser and buffer, so the head is not read twice.
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (auto answer = answerToReadError(error)) co_await refuse(stream, std::move(*answer));
      break;
    }
    Request request = parser.release();
    Response response;
    if (bridgeCall) {
      Result<BridgeCall> call = readBridgeBody(path, request.body());
      if (!call) {
        // The body was read in full, so the connection can stay open after this 400, unlike after
        // a refusal.
        response = errorResponse(http::status::bad_request, call.error(), request.version());
      } else {
        InvokeRequest invoke;
        invoke.command = std::move(call.value().command);
        invoke.payload = std::move(call.value().args);
        // A command may take any length of time. The timer is set again below, before the answer
        // is written.
        stream.expires_never();
        Reply reply = co_await asyncInvoke(state->options.invoke, std::move(invoke), asio::use_awaitable);
        response = jsonResponse(http::status::ok, replyBody(reply), request.version());
      }
    } else if (microAppAsset) {
      response = state->serveMicroAppAsset(request);
    } else {
      response = state->serveContent(request);
    }
    // Follows the client's wish: HTTP/1.1 stays open unless it asks to close, HTTP/1.0 closes
    // unless it asks to stay.
    response.keep_alive(request.keep_alive());
    stream.expires_after(limits.idleTimeout);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !response.keep_alive()) break;
  }
  state->release(*connection);
  if (!upgraded) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
}

// Answers a connection beyond the cap without waiting on it: it gets what fits in its socket buffer.
void turnAway(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";
  beast::error_code ignored;
  // Non-blocking, so a peer that does not read cannot hold up the accept loop; whatever does not
  // fit is lost.
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Covers the limit of this process, the limit of the whole system, and lack of buffer space or
// memory. For these, closing waiting connections can help.
bool outOfDescriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// Accepts until the acceptor is closed. A success sets the pause back to 10 ms; failures that free
// nothing double it up to one second.
asio::awaitable<void> acceptLoop(StatePtr state) {
  asio::steady_timer pause(state->acceptor.get_executor());
  auto nextPause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstAcceptPause);
  for (;;) {
    boost::system::error_code error;
    // Each accepted socket gets a strand of its own, so one connection's handlers never overlap
    // while different connections can run in parallel.
    tcp::socket socket = co_await state->acceptor.async_accept(asio::make_strand(state->io),
                                                               asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      nextPause = kFirstAcceptPause;
      auto connection = std::make_shared<HttpConnection>(std::move(socket));
      connection->weakSelf = connection;
      if (!state->admit(connection)) {
        turnAway(std::move(connection->stream.socket()));
        continue;
      }
      // Taken beforehand because the next line moves `connection` away, and function arguments may
      // be evaluated in either order.
      auto executor = connection->stream.get_executor();
      asio::co_spawn(executor, serveConnection(state, std::move(connection)), asio::detached);
      continue;
    }
    // Also ends the loop when the acceptor was closed during a pause: the next accept then fails
    // and finds it no longer open.
    if (!state->acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    // The connection that failed stays queued and fails again at once: without a pause this loop
    // spins. Out of descriptors, connections that only wait give theirs up (a batch, so a long queue of
    // newcomers drains), and the loop resumes once they are closed; with nothing to free it waits a
    // little longer each time.
    ++state->acceptPauses;
    if (outOfDescriptors(error) && state->pushOutLongestWaiting(kPushedOutPerPause) > 0) {
      // Closing was only posted, so a short wait lets it happen. `nextPause` is left as it was,
      // since progress was made.
      pause.expires_after(kFirstAcceptPause);
    } else {
      pause.expires_after(nextPause);
      nextPause = std::min(nextPause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestAcceptPause));
    }
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, LoopbackServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

// Coroutines hold the state themselves, so destroying the server only asks them to stop and does
// not wait for them.
LoopbackServer::~LoopbackServer() { close(); }

// Without a port, 0 is bound and the system picks a free one, which is then read back from the
// acceptor. Each step runs only if the one before succeeded, and a failure closes the acceptor
// again.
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
  // Stored before the accept loop starts, because the first request's Host header is compared with
  // it.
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
    // The list is copied so that sending happens without the mutex; a socket that closes meanwhile
    // ignores the message.
    sockets = state_->sockets;
  }
  if (sockets.empty()) return 0;
  // Written out once and shared by all sockets, for example {"event":"x","payload":null}. Each
  // page's queue still counts the full size.
  auto message = std::make_shared<const std::string>(Json{{"event", event}, {"payload", payload}}.dump());
  for (const auto& socket : sockets) socket->send(message);
  // Counts the pages the event was handed to, which does not prove that each one received it.
  return sockets.size();
}

void LoopbackServer::close() {
  std::vector<std::shared_ptr<EventSocket>> sockets;
  std::vector<ConnectionPtr> waiting;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // Set under the mutex, so a connection or event socket that arrives afterwards is turned away.
    // A second call returns above, which lets the destructor follow an explicit close().
    state_->closed = true;
    sockets.swap(state_->sockets);
    // The list itself is left alone: each connection removes its own entry when its coroutine
    // ends.
    for (const auto& weak : state_->waiting) {
      if (auto connection = weak.lock()) waiting.push_back(connection);
    }
  }
  // The accept loop uses the acceptor on this strand, so it is closed there too; the captured
  // state keeps it alive until then.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (const auto& socket : sockets) socket->close();
  for (const auto& connection : waiting) HttpConnection::closeSoon(connection);
}

// The two counts under the mutex belong to the same moment; the two atomics are read afterwards
// and may be slightly newer.
LoopbackStats LoopbackServer::stats() const {
  LoopbackStats stats;
  {
    std::lock_guard lock(state_->mutex);
    stats.connections = state_->connections;
    stats.eventSockets = state_->sockets.size();
  }
  stats.queuedEventBytes = state_->queuedEventBytes->load();
  stats.acceptPauses = state_->acceptPauses.load();
  return stats;
}

}  // namespace obx::platform

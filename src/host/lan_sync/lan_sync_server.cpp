/*
 * Accepts HTTP connections for LAN sync, checks each request and turns the accepted ones into
 * bridge requests. acceptLoop starts one serveConnection per socket, which reads the head, has
 * inspectLanSyncRequestHead refuse it or set a body limit, reads the body and sends what
 * routeLanSyncRequest answers. A ServerTask holds the connection list and the stop flag under one
 * mutex. To stop, requestShutdown must come before waitForServerEnd, which resumes once the accept
 * loop and the last connection have ended.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <limits>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/util/bounded_json.h"
#include "host/lan_sync/lan_sync.h"
#include "platform/net/http_refusal.h"

namespace obx::host::lan_sync {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Paths are compared whole and case-sensitively after the query is cut off, so
// "/sync/lan/v1/batch?x=1" matches but "/sync/lan/v1/batch/" is unknown and answers 404.
constexpr std::string_view kHandshakePath = "/sync/lan/v1/handshake";
constexpr std::string_view kBatchPath = "/sync/lan/v1/batch";
constexpr std::string_view kSessionPath = "/sync/lan/v1/session";
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// After an early refusal, what the client still sends is read and dropped for a moment, so closing
// with unread data (which resets the connection) does not destroy the answer before it is read.

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Setting a field replaces its old value, so an answer that passes through here twice, first from
// the head inspection and then from the routing, still carries each header once.
void addCors(Response& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response emptyResponse(http::status status, unsigned version) {
  Response response{status, version};
  response.prepare_payload();
  return response;
}

Response textResponse(http::status status, std::string text, unsigned version) {
  Response response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  // prepare_payload derives the length headers from the body, so it has to follow the assignment
  // of the body. On a kept-alive connection the client needs that length to find the end of the
  // answer.
  response.prepare_payload();
  return response;
}

Response jsonResponse(http::status status, const Json& body, unsigned version) {
  Response response{status, version};
  response.set(http::field::content_type, "application/json");
  response.body() = util::dumpJsonCompact(body);
  response.prepare_payload();
  return response;
}

// Space and tab pass, as does empty text. Bytes from 0x80 up fail whether char is signed or not:
// as negative values they miss the lower bound, as positive ones the upper.
bool visibleAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "application/json" or any "application/<subtype>+json", parameters allowed, letter case ignored.
bool isJsonMediaType(std::string_view contentType) {
  // Parameters are cut at the first semicolon and the blanks around the rest are trimmed: "
  // Application/JSON ; charset=utf-8" becomes "application/json". Text that is empty or blank
  // before the semicolon is rejected.
  std::string essence = lower(contentType.substr(0, contentType.find(';')));
  const auto first = essence.find_first_not_of(" \t");
  const auto last = essence.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  essence = essence.substr(first, last - first + 1);
  constexpr std::string_view kPrefix = "application/";
  if (essence.rfind(kPrefix, 0) != 0) return false;
  const std::string_view subtype = std::string_view(essence).substr(kPrefix.size());
  if (subtype == "json") return true;
  // The length must exceed the five characters of "+json", so "application/+json" fails while
  // "application/a+json" passes. A second slash in the subtype is refused as well.
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json" &&
         subtype.find('/') == std::string_view::npos;
}

enum class Route { Handshake, Batch, Session, Unknown };

Route routeOf(std::string_view path) {
  if (path == kHandshakePath) return Route::Handshake;
  if (path == kBatchPath) return Route::Batch;
  if (path == kSessionPath) return Route::Session;
  return Route::Unknown;
}

// The methods a known path serves (HEAD with GET); nothing for an unknown path.
std::optional<std::string_view> allowedMethods(Route route) {
  // This text fills the Allow header of a 405 answer, while methodServed makes the decision. The
  // two must list the same methods for a route, so change them together.
  switch (route) {
    case Route::Handshake: return "POST";
    case Route::Batch: return "GET,HEAD,PUT";
    case Route::Session: return "DELETE";
    case Route::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

bool methodServed(Route route, http::verb method) {
  switch (route) {
    case Route::Handshake: return method == http::verb::post;
    case Route::Batch: return method == http::verb::get || method == http::verb::head || method == http::verb::put;
    case Route::Session: return method == http::verb::delete_;
    case Route::Unknown: return false;
  }
  return false;
}

// Both the Content-Type check on the head and the JSON parsing in routeLanSyncRequest depend on
// this one answer. The handshake and push branches dereference the parsed body without testing it,
// so a route that needs a body must be listed here.
bool takesJsonBody(Route route, http::verb method) {
  return (route == Route::Handshake && method == http::verb::post) ||
         (route == Route::Batch && method == http::verb::put);
}

// Decodes form style, where '+' stands for a space. "a%41+b" gives "aA b", while a cut-off "%4" or
// a non-hex "%4g" gives nothing.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned value = 0;
      // The end pointer is compared too, because from_chars succeeds after a single valid digit
      // and would otherwise accept "%4g" as 4.
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `sinceWatermark` of the query: 0 when absent; an error text for a bad or repeated value.
Result<std::uint64_t> sinceWatermarkOf(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::uint64_t{0};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::uint64_t> found;
  // Takes one pair per round and skips empty ones, so "?a=1&&sinceWatermark=42" yields 42. Names
  // are decoded before the comparison, which means an escaped spelling counts as the same field,
  // also for the duplicate check. Bad escapes in another field's name fail the query, but the
  // values of other fields are not decoded.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto name = percentDecoded(pair.substr(0, eq));
    if (!name) return fail("Failed to deserialize query string: invalid percent-encoding");
    if (*name != "sinceWatermark") continue;
    if (found) return fail("Failed to deserialize query string: duplicate field `sinceWatermark`");
    const auto value = percentDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::uint64_t number = 0;
    // Covers a missing "=", an empty value, a sign, blanks and broken escapes. What is left is all
    // digits, so the conversion below can fail only by overflow: 18446744073709551615 passes and
    // 18446744073709551616 gets the "too large" text.
    if (!value || value->empty() || !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("Failed to deserialize query string: sinceWatermark: invalid digit found in string");
    }
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc() || end != value->data() + value->size()) {
      return fail("Failed to deserialize query string: sinceWatermark: number too large to fit in target type");
    }
    found = number;
  }
  return found.value_or(0);
}

// Used by the handshake only: the error text is logged and also sent to the client with the 502. A
// failed batch request answers an empty 502 instead.
Response bridgeErrorResponse(const LanSyncState& state, const std::string& text, unsigned version) {
  state.warn("LAN sync bridge error: " + text);
  return jsonResponse(http::status::bad_gateway, Json{{"error", text}}, version);
}

// Works on a copy so that the lock is released before the caller goes on to wait for the bridge. A
// session counts as expired from the very instant of expiresAt; the stored one is left in place.
std::optional<LanSyncHostSession> liveHostSession(LanSyncState& state) {
  std::optional<LanSyncHostSession> session;
  {
    std::lock_guard guard(state.hostSessionMutex);
    session = state.hostSession;
  }
  if (session && session->expiresAt <= state.options().now()) session.reset();
  return session;
}

// The checks run from form to secret: 400 for a missing or empty sessionId, 404 for another or
// expired session, 403 for a wrong pairing code. Only then is the engine asked. Request and body
// are references into the caller's coroutine frame, so the caller must await this call rather than
// detach it.
asio::awaitable<Response> handleHandshake(std::shared_ptr<LanSyncState> state, const Request& request,
                                          const Json& body) {
  const unsigned version = request.version();
  const auto sessionIdMember = body.is_object() ? body.find("sessionId") : body.end();
  if (!body.is_object() || sessionIdMember == body.end() || !sessionIdMember->is_string() ||
      sessionIdMember->get_ref<const std::string&>().empty()) {
    co_return emptyResponse(http::status::bad_request, version);
  }
  const std::string sessionId = sessionIdMember->get<std::string>();
  const auto session = liveHostSession(*state);
  if (!session || session->sessionId != sessionId) co_return emptyResponse(http::status::not_found, version);
  // The clock is read a second time here, so 410 is the answer when the session runs out between
  // the two readings; one that had already run out was reported as 404 above.
  if (session->expiresAt <= state->options().now()) co_return emptyResponse(http::status::gone, version);
  if (session->pairingCode) {
    const auto code = body.find("pairingCode");
    // A missing or non-string code is compared as empty text. When the host session has no pairing
    // code, this block is skipped and whatever the client sent is not compared.
    const std::string given = code != body.end() && code->is_string() ? code->get<std::string>() : std::string();
    if (given != *session->pairingCode) co_return emptyResponse(http::status::forbidden, version);
  }
  // The body goes to the engine whole, so members this server does not look at reach it too.
  Result<Json> answer = co_await bridgeRequest(state, std::string("handshake"), body);
  if (!answer) co_return bridgeErrorResponse(*state, answer.error(), version);
  const auto signature = answer.value().is_object() ? answer.value().find("serverSignature") : answer.value().end();
  if (!answer.value().is_object() || signature == answer.value().end() || !signature->is_string()) {
    co_return bridgeErrorResponse(*state, "LAN sync bridge returned no serverSignature.", version);
  }
  // The token is created only after the engine has supplied a signature, so a failed handshake
  // leaves no session record behind. The token is also the map key, which is how authorizeSession
  // finds the record. Each client gets its own 600 seconds from this moment, independent of the
  // time left to the host session.
  const std::string token = randomTokenB64();
  {
    std::lock_guard guard(state->sessionsMutex);
    state->sessions[token] =
        LanSyncSessionRecord{sessionId, token, state->options().now() + kClientSessionLifetime};
  }
  // Built in this member order on purpose (the JSON library would sort an object's keys).
  Response response{http::status::ok, version};
  response.set(http::field::content_type, "application/json");
  // Dumping each string through Json adds the quotes and escapes, which keeps the hand-built text
  // valid JSON whatever characters the signature holds.
  response.body() = "{\"serverSignature\":" + Json(signature->get<std::string>()).dump() +
                    ",\"sessionToken\":" + Json(token).dump() + "}";
  response.prepare_payload();
  co_return response;
}

}  // namespace

// Returns a copy of the record, so callers hold no lock while they wait for the bridge. A missing
// header, an unknown token and an expired one all give the same empty result.
std::optional<LanSyncSessionRecord> authorizeSession(LanSyncState& state, const Request& request) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return std::nullopt;
  const std::string_view value = header->value();
  if (!visibleAscii(value)) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched with exact case and one space, and at least one character must follow:
  // "Bearer x" passes this test, "bearer x" and "Bearer " do not.
  if (value.size() <= kScheme.size() || value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const std::string token(value.substr(kScheme.size()));
  std::optional<LanSyncSessionRecord> record;
  {
    std::lock_guard guard(state.sessionsMutex);
    const auto found = state.sessions.find(token);
    if (found != state.sessions.end() && found->second.expiresAt > state.options().now()) record = found->second;
  }
  if (record && record->expiresAt <= state.options().now()) record.reset();
  return record;
}

// Runs twice per request: serveConnection calls it before the body is read, and
// routeLanSyncRequest repeats it so that it also holds when called directly. The order fixes which
// answer wins: 404, then 405, then 415, then 413. A push without a valid token is not refused
// here; it keeps the common limit and gets its 401 from the routing.
HeadDecision inspectLanSyncRequestHead(LanSyncState& state, const Request& head) {
  HeadDecision decision;
  const unsigned version = head.version();
  // The preflight is answered before routing and without any access check.
  if (head.method() == http::verb::options && head.find(http::field::access_control_request_method) != head.end()) {
    Response response = emptyResponse(http::status::ok, version);
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*,authorization");
    addCors(response);
    decision.answer = std::move(response);
    return decision;
  }
  const Route route = routeOf(targetPath(head.target()));
  if (route == Route::Unknown) {
    decision.answer = emptyResponse(http::status::not_found, version);
  } else if (!methodServed(route, head.method())) {
    Response response = emptyResponse(http::status::method_not_allowed, version);
    // Dereferencing is valid because Route::Unknown, the one route without methods, was handled in
    // the branch before.
    response.set(http::field::allow, *allowedMethods(route));
    decision.answer = std::move(response);
  } else if (takesJsonBody(route, head.method())) {
    const auto contentType = head.find(http::field::content_type);
    if (contentType == head.end() || !isJsonMediaType(contentType->value())) {
      decision.answer = textResponse(http::status::unsupported_media_type,
                                     "Expected request with `Content-Type: application/json`", version);
    } else if (route == Route::Batch && authorizeSession(state, head)) {
      // Only a joining device that holds a token may send more than the common limit.
      decision.bodyLimit = kMaxAuthorizedPushBytes;
    }
  }
  // Refuses on the declared length alone, before any of the body is read. With the common limit,
  // 2097152 bytes pass and 2097153 are refused. A body sent in chunks declares no length and is
  // caught by the parser's limit while it is read.
  if (!decision.answer) {
    const auto length = head.find(http::field::content_length);
    std::uint64_t declared = 0;
    if (length != head.end()) {
      const std::string_view text = length->value();
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), declared);
      if (error == std::errc() && end == text.data() + text.size() && declared > decision.bodyLimit) {
        decision.answer = textResponse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded",
                                       version);
      }
    }
  }
  if (decision.answer) addCors(*decision.answer);
  return decision;
}

// Builds one response along whichever branch applies, so that the CORS headers and the HEAD
// handling at the end cover them all. The request is taken by value because its target, headers
// and body are still used after the bridge has been awaited.
asio::awaitable<Response> routeLanSyncRequest(std::shared_ptr<LanSyncState> state, Request request,
                                              bool bodyTooLarge, std::function<void()> stopServer) {
  const unsigned version = request.version();
  HeadDecision decision = inspectLanSyncRequestHead(*state, request);
  Response response;
  if (decision.answer) {
    response = std::move(*decision.answer);
  } else if (bodyTooLarge) {
    response = textResponse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded",
                            version);
  } else {
    const Route route = routeOf(targetPath(request.target()));
    std::optional<Json> body;
    bool badBody = false;
    if (takesJsonBody(route, request.method())) {
      util::JsonParse parsed = util::parseBoundedJson(request.body());
      if (!parsed) {
        badBody = true;
        response = textResponse(http::status::bad_request,
                                "Failed to parse the request body as JSON: " + util::jsonFaultText(*parsed.fault), version);
      } else {
        body = std::move(parsed.value);
      }
    }
    if (badBody) {
      // answered above
    } else if (route == Route::Handshake) {
      response = co_await handleHandshake(state, request, *body);
    } else if (route == Route::Batch && request.method() != http::verb::put) {
      // GET and HEAD share this branch. The query is checked before the token, so a malformed
      // sinceWatermark answers 400 even when no token was sent.
      Result<std::uint64_t> since = sinceWatermarkOf(request.target());
      if (!since) {
        response = textResponse(http::status::bad_request, since.error(), version);
      } else if (!authorizeSession(*state, request)) {
        response = emptyResponse(http::status::unauthorized, version);
      } else {
        Json payload = Json::object();
        payload["sinceWatermark"] = since.value();
        Result<Json> answer = co_await bridgeRequest(state, std::string("export_batch"), std::move(payload));
        response = answer ? jsonResponse(http::status::ok, answer.value(), version)
                          : emptyResponse(http::status::bad_gateway, version);
      }
    } else if (route == Route::Batch) {
      const std::string_view contentType = request[http::field::content_type];
      if (!authorizeSession(*state, request)) {
        // The token is checked before the exact media type. The head inspection let any JSON type
        // through; here the value must begin with the envelope type in exact case, parameters
        // allowed after it, so a plain "application/json" push with a valid token ends in 415.
        response = emptyResponse(http::status::unauthorized, version);
      } else if (!visibleAscii(contentType) || contentType.substr(0, std::string_view(kEnvelopeMediaType).size()) !=
                                                   kEnvelopeMediaType) {
        response = emptyResponse(http::status::unsupported_media_type, version);
      } else {
        Result<Json> answer = co_await bridgeRequest(state, std::string("import_batch"), std::move(*body));
        response = answer ? jsonResponse(http::status::ok, answer.value(), version)
                          : emptyResponse(http::status::bad_gateway, version);
      }
    } else {
      if (!authorizeSession(*state, request)) {
        response = emptyResponse(http::status::unauthorized, version);
      } else {
        // Ending one client's session ends the hosting; the stop runs apart, so the drain it waits
        // for never waits for this request.
        stopServer();
        response = emptyResponse(http::status::no_content, version);
      }
    }
  }
  addCors(response);
  // A HEAD answer states the length that GET would have sent but carries no body. The length is
  // taken before the body is cleared, otherwise it would read 0.
  if (request.method() == http::verb::head) {
    const std::size_t length = response.body().size();
    response.body().clear();
    response.set(http::field::content_length, std::to_string(length));
  }
  co_return response;
}

// --- the server task -------------------------------------------------------------------------------

struct LanSyncConnection {
  explicit LanSyncConnection(tcp::socket socket) : stream(std::move(socket)) {}
  // The stream runs on the strand its socket was accepted with; other threads touch it only by
  // posting to that executor, as closeSoon does.
  beast::tcp_stream stream;
  bool idle = true;  // guarded by ServerTask::mutex
};

// The mutex guards stopping, acceptEnded, connections and endWaiters. The list holds weak
// pointers: a connection is kept alive by its coroutine and that coroutine's completion handler,
// not by the server.
class ServerTask : public std::enable_shared_from_this<ServerTask> {
 public:
  ServerTask(asio::io_context& context, tcp::acceptor listener) : io(context), acceptor(std::move(listener)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::mutex mutex;
  bool stopping = false;
  bool acceptEnded = false;
  std::list<std::weak_ptr<LanSyncConnection>> connections;
  std::vector<std::function<void()>> endWaiters;

  // Both parts are needed: with no connections but a running accept loop, another one could still
  // arrive. Call it with the mutex held.
  bool ended() const { return acceptEnded && connections.empty(); }

  // Called with the lock held by whichever finishes last, the accept loop or a connection. The
  // waiters are moved out first, so each is called once, and they run after the unlock so that
  // none of them executes under the mutex. If the server has not ended, the lock stays with the
  // caller.
  void noteEnded(std::unique_lock<std::mutex>& lock) {
    if (!ended()) return;
    auto waiters = std::move(endWaiters);
    endWaiters.clear();
    lock.unlock();
    for (auto& waiter : waiters) waiter();
  }
};

namespace {

// Posts to the connection's strand because a socket must not be used from two threads at once.
// Closing it makes the pending read fail, which takes serveConnection out of its loop.
void closeSoon(const std::shared_ptr<LanSyncConnection>& connection) {
  asio::post(connection->stream.get_executor(), [connection] {
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.socket().close(ignored);
  });
}

// False once the server stops: the connection then takes no further request.
bool setIdle(ServerTask& task, LanSyncConnection& connection, bool idle) {
  std::lock_guard guard(task.mutex);
  connection.idle = idle;
  return !task.stopping;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, Response response) {
  co_await platform::sendRefusalAndLinger(stream, std::move(response));
}

// Each round of the loop serves one request and goes from idle to busy and back. Leaving the loop
// by break ends in the close at the bottom, and the completion handler set in acceptLoop then
// removes the connection from the list.
asio::awaitable<void> serveConnection(std::shared_ptr<LanSyncState> state, std::shared_ptr<ServerTask> task,
                                      std::shared_ptr<LanSyncConnection> connection) {
  beast::tcp_stream& stream = connection->stream;
  // Room for 64 KiB per read: a pushed batch's body would otherwise come in reads of a few hundred bytes.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  beast::error_code error;
  const auto stopServer = [state, &io = task->io] {
    asio::co_spawn(asio::make_strand(io), stopLanSyncServer(state), asio::detached);
  };
  for (;;) {
    if (!setIdle(*task, *connection, true)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The parser compares a declared Content-Length with its limit while it reads the head. The
    // limit is therefore opened fully at first, so that the head can be inspected and the real
    // limit chosen from it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The whole request, head and body, must arrive within the read limit.
    stream.expires_after(state->options().readTimeout);
    // Bytes left over from the previous read belong to the next request, so there is nothing to
    // wait for. Otherwise this separate first read keeps the connection marked idle until a byte
    // arrives, which lets a stop close it while it waits.
    if (buffer.size() == 0) {
      const std::size_t n =
          co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      buffer.commit(n);
    }
    // A request has begun: it is finished even when a stop arrives meanwhile.
    setIdle(*task, *connection, false);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // A head over 16 KiB answers 431 and other errors of the HTTP category answer 400. Timeouts,
      // closed connections and network errors end without an answer. The version is given as 11,
      // HTTP/1.1, because the request's own may not have been parsed.
      if (error == http::error::header_limit) {
        co_await refuse(stream, emptyResponse(http::status::request_header_fields_too_large, 11));
      } else if (error != beast::error::timeout && error != http::error::end_of_stream &&
                 error.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await refuse(stream, textResponse(http::status::bad_request, "Bad request", 11));
      }
      break;
    }
    HeadDecision decision = inspectLanSyncRequestHead(*state, parser.get());
    if (decision.answer) {
      // The body is still unread at this point, so the connection cannot be reused: its bytes
      // would be taken for the next request.
      decision.answer->keep_alive(false);
      co_await refuse(stream, std::move(*decision.answer));
      break;
    }
    parser.body_limit(decision.bodyLimit);
    // Such a client holds its body back until it sees this interim answer. It is sent only after
    // the head has been accepted, so a refused client gets the final status instead.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    bool tooLarge = false;
    // Exceeding the limit is not treated as a broken connection: the flag goes to
    // routeLanSyncRequest, which builds the 413.
    if (error == http::error::body_limit) {
      tooLarge = true;
    } else if (error) {
      // All HTTP errors share one category, so any member of it can be used for the comparison.
      // partial_message is left out because it means the client closed in the middle of the body.
      if (error != beast::error::timeout && error != http::error::end_of_stream &&
          error.category() == http::make_error_code(http::error::bad_target).category() &&
          error != http::error::partial_message) {
        co_await refuse(stream, textResponse(http::status::bad_request, "Bad request", 11));
      }
      break;
    }
    // Read before parser.release() moves the request away. An oversized body rules out reuse
    // because part of it is still unread.
    const bool keepAlive = !tooLarge && parser.get().keep_alive();
    // The answer may wait for the bridge: no read limit meanwhile (the bridge has its own).
    stream.expires_never();
    Response response = co_await routeLanSyncRequest(state, parser.release(), tooLarge, stopServer);
    bool stopping = false;
    {
      // A stop may have begun while the answer was being prepared. The flag is read again so that
      // the client is told the connection will close.
      std::lock_guard guard(task->mutex);
      stopping = task->stopping;
    }
    response.keep_alive(keepAlive && !stopping);
    // Writing gets a fresh time limit, so a client that does not read its answer cannot hold the
    // connection, and with it a stop, indefinitely.
    stream.expires_after(state->options().readTimeout);
    if (tooLarge) {
      co_await refuse(stream, std::move(response));
      break;
    }
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LanSyncState> state, std::shared_ptr<ServerTask> task) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await task->acceptor.async_accept(asio::make_strand(task->io), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (!task->acceptor.is_open() || error == asio::error::operation_aborted) break;
      // With descriptors or buffers exhausted, accept would fail again at once, so the loop rests
      // 50 ms instead of spinning. Other errors are retried immediately, and a closed or cancelled
      // acceptor ends the loop.
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space) {
        asio::steady_timer pause(task->acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;
    }
    auto connection = std::make_shared<LanSyncConnection>(std::move(socket));
    std::list<std::weak_ptr<LanSyncConnection>>::iterator slot;
    {
      // Testing stopping and adding to the list under one lock leaves no gap: either
      // requestShutdown finds this connection in the list, or this loop sees the flag and drops
      // the socket. The slot stays valid while others are added and erased because the container
      // is a std::list.
      std::lock_guard guard(task->mutex);
      if (task->stopping) break;
      task->connections.push_back(connection);
      slot = std::prev(task->connections.end());
    }
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serveConnection(state, task, connection),
                   [task, slot, connection](std::exception_ptr failure) mutable {
                     // Runs whether the coroutine returned or threw, so the slot is erased in both
                     // cases and the wait for the end is not held up. This handler's own reference
                     // is dropped before the end is announced.
                     connection.reset();
                     std::unique_lock lock(task->mutex);
                     task->connections.erase(slot);
                     task->noteEnded(lock);
                     (void)failure;
                   });
  }
  std::unique_lock lock(task->mutex);
  task->acceptEnded = true;
  task->noteEnded(lock);
}

}  // namespace

std::shared_ptr<ServerTask> runLanSyncServer(std::shared_ptr<LanSyncState> state, asio::io_context& io,
                                             tcp::acceptor acceptor) {
  // The accept loop holds the task too, so it stays alive while accepting even if the caller drops
  // the returned pointer. An exception that leaves the loop ends up as a warning.
  auto task = std::make_shared<ServerTask>(io, std::move(acceptor));
  asio::co_spawn(task->acceptor.get_executor(), acceptLoop(state, task),
                 [state](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& error) {
                     state->warn(std::string("LAN sync server stopped with error: ") + error.what());
                   }
                 });
  return task;
}

void requestShutdown(const std::shared_ptr<ServerTask>& task) {
  std::vector<std::shared_ptr<LanSyncConnection>> idle;
  {
    // The flag is set and the idle connections are collected under one lock, matching the test in
    // setIdle. A second call returns here without effect. This function only starts the stop;
    // waitForServerEnd tells when it is complete.
    std::lock_guard guard(task->mutex);
    if (task->stopping) return;
    task->stopping = true;
    for (const auto& weak : task->connections) {
      if (auto connection = weak.lock(); connection && connection->idle) idle.push_back(connection);
    }
  }
  // The acceptor is used by the accept loop, so it is closed on its own executor. The pending
  // accept then fails and the loop leaves.
  asio::post(task->acceptor.get_executor(), [task] {
    boost::system::error_code ignored;
    task->acceptor.cancel(ignored);
    task->acceptor.close(ignored);
  });
  for (const auto& connection : idle) closeSoon(connection);
}

std::size_t busyConnections(const std::shared_ptr<ServerTask>& task) {
  std::lock_guard guard(task->mutex);
  std::size_t busy = 0;
  // A connection counts from the first byte of a request until it turns idle again or is gone, so
  // one that is still sending its answer is included.
  for (const auto& weak : task->connections) {
    if (auto connection = weak.lock(); connection && !connection->idle) ++busy;
  }
  return busy;
}

// Not a coroutine itself but the operation returned as the awaitable: as a coroutine, g++ 12 released
// its by-value parameter once too often.
asio::awaitable<void> waitForServerEnd(std::shared_ptr<ServerTask> task) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [task](auto handler) {
        // The handler can only be moved, while std::function needs something copyable, so it is
        // kept behind a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          // Posting resumes the waiting coroutine on its own executor rather than inside the
          // thread that closed the last connection.
          asio::post(executor, [shared] { (*shared)(); });
        };
        std::unique_lock lock(task->mutex);
        // The test and the registration share one lock, so an end that happens between them cannot
        // be missed. If the server has already ended, no later noteEnded would call the waiter, so
        // it is resumed here.
        if (task->ended()) {
          lock.unlock();
          resume();
          return;
        }
        task->endWaiters.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

}  // namespace obx::host::lan_sync

/*
 * Runs a small blocking HTTP server on one background thread, which takes one connection at a
 * time, reads one request, answers it and closes. The configured answer and the recorded requests
 * are shared between that thread and the test's calls, so both sides reach them under the state's
 * mutex. Destruction raises a flag, wakes the accept with a connection of its own and joins the
 * thread.
 */
#include "fake_support.h"

#include <mutex>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace obx::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct FakeSupport::State {
  mutable std::mutex mutex;
  net::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  bool stopping = false;
  unsigned status = 201;
  std::string body = R"({"referenceCode":"BR-TEST-0001"})";
  std::vector<Request> requests;
};

FakeSupport::FakeSupport() : state_(std::make_unique<State>()) {
  // Port 0 lets the system pick a free port, which is read back once the acceptor is bound.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last, so the thread finds a listening acceptor and baseUrl() can read the port without
  // the lock.
  thread_ = std::thread([this] { serve(); });
}

FakeSupport::~FakeSupport() {
  {
    // The flag must be set before the connection below, or serve() could take that connection for
    // a request and block in accept again.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Wakes the blocked accept.
  try {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), state_->port));
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
}

void FakeSupport::serve() {
  for (;;) {
    tcp::socket socket(state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
    }
    if (ec) continue;
    struct timeval tv {1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 1u << 20 is 1,048,576 bytes; a longer body fails the read, so the request is neither
    // recorded nor answered.
    parser.body_limit(1u << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) continue;
    const auto& request = parser.get();
    const std::string target(request.target());
    // "/a?b=1" becomes "/a"; without a '?', find gives npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    http::response<http::string_body> response;
    {
      // Recording comes before the write, so a client holding its answer already finds its request
      // in requests().
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back({std::string(request.method_string()), path,
                                  std::string(request[http::field::content_type]), request.body()});
      const bool routed = path == "/api/support/bug-report" && request.method() == http::verb::post;
      response.result(routed ? static_cast<http::status>(state_->status) : http::status::not_found);
      response.body() = routed ? state_->body : R"({"error":"Not found"})";
    }
    response.version(11);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::connection, "close");
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::string FakeSupport::baseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeSupport::answer(unsigned status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
}

std::vector<FakeSupport::Request> FakeSupport::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace obx::testing

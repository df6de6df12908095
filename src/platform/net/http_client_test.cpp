// The HTTP client against a loopback server of the test's own: methods, headers and bodies both
// ways, the address rules (https, or http to this machine only), the body limit and a cut connection.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/net/http_client.h"

namespace obx::platform {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Answers `answers` requests in turn on 127.0.0.1: each reply echoes the method, target, one header
// and the body; a reply of `cut` closes the connection unanswered.
class EchoServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect at once:
  // the connection waits in the backlog until accept takes it.
  explicit EchoServer(int answers, bool cut = false) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which url() reads back, so test runs side by side
    // do not collide.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this, answers, cut] {
      for (int i = 0; i < answers; ++i) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        // The error code form is needed on this thread: an exception leaving a std::thread ends
        // the whole process.
        http::read(socket, buffer, request, ec);
        // The request has been read by now; leaving the iteration destroys the socket, so the
        // client sees the connection close where it expected an answer.
        if (cut) continue;
        http::response<http::string_body> response{http::status::created, 11};
        // A request without X-Probe gives an empty value here, not an error.
        response.set("X-Seen", std::string(request["X-Probe"]));
        response.body() = std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                          request.body();
        // Sets Content-Length from the body, so it must follow the assignment of the body.
        response.prepare_payload();
        http::write(socket, response, ec);
      }
    });
  }
  // Waits until `answers` connections have been served, so a test must make that many requests or
  // it hangs here.
  ~EchoServer() { thread_.join(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The server puts what it received into its answer, so one exchange checks both directions.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  EchoServer server(1);
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/shares?x=1");
  request.headers.emplace_back("X-Probe", "seen");
  request.body = "{\"a\":1}";
  const auto answer = httpRequestBlocking(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value().status, 201u);
  EXPECT_TRUE(answer.value().ok());
  // The server sends "X-Seen"; the client's header map is looked up by the lower-case name.
  EXPECT_EQ(answer.value().headers.at("x-seen"), "seen");
  EXPECT_EQ(answer.value().body, "POST /v1/shares?x=1 {\"a\":1}");
}

TEST(HttpClient, RefusesPlainHttpBeyondThisMachineAndBoundsTheBody) {
  const struct {
    const char* url;
    bool accepted;
    bool loopback;
  } cases[] = {
      {"https://relay.example/v1", true, false},   {"http://127.0.0.1:8080/v1", true, true},
      {"http://localhost/v1", true, true},          {"http://relay.example/v1", false, false},
      {"http://192.0.2.1:9/v1", false, false},      {"ftp://relay.example", false, false},
      {"https://user@relay.example/", false, false}, {"http://127.0.0.1.example.com/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(parseHttpUrl(c.url)), c.accepted) << c.url;
    EXPECT_EQ(isLoopbackHttpUrl(c.url), c.loopback) << c.url;
  }
  // No server exists yet: the refusal has to come from the address alone.
  HttpRequest refused;
  refused.url = "http://relay.example/";
  EXPECT_EQ(httpRequestBlocking(refused).errorCode(), kHttpAddressRefused);

  EchoServer server(1);
  HttpRequest small;
  small.method = "PUT";
  small.url = server.url("/");
  small.body = std::string(100, 'x');
  // The echo is "PUT / " and 100 characters, 106 bytes in all, well over this limit of 10.
  small.maxBytes = 10;
  EXPECT_EQ(httpRequestBlocking(small).errorCode(), kHttpTooLarge);
}

TEST(HttpClient, ACutConnectionIsUnreachable) {
  EchoServer server(1, true);
  HttpRequest request;
  request.url = server.url("/");
  // Sets a time limit of five seconds for the request, while the server closes as soon as it has
  // read it.
  request.timeout = std::chrono::seconds(5);
  EXPECT_EQ(httpRequestBlocking(request).errorCode(), kHttpUnreachable);
}

}  // namespace
}  // namespace obx::platform

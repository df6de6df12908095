// The LAN sync host on loopback: requests sent with curl (each under its own time limit) to a started
// server whose bridge listener is a test double, the state commands' edge cases, and the bridge's
// answers (late, twice, empty, error "", ten in flight answered out of order). Lifetimes run on a
// fake monotonic clock; nothing sleeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "host/lan_sync/lan_sync.h"

namespace obx::host::lan_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A free loopback port: bound, read and released (the server binds it right after).
std::uint16_t freePort() {
  // Port 0 lets the system choose the port. The acceptor closes on return, after the port number
  // has been read, so the server can bind it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A status of 0 means that no final answer could be read. A header sent twice keeps its last
// value.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs curl with the given options against the URL; at most 20 s.
HttpAnswer curl(const std::string& method, const std::string& url, const std::vector<std::string>& options = {}) {
  // The option -i puts the response heads into the output, where the parser below needs them. The
  // empty Expect header stops curl from asking for "100 Continue" before it sends a large body.
  std::string command = "curl -sS -i --max-time 20 -H 'Expect:' -X " + method;
  // With -X HEAD curl would still wait for the body that Content-Length announces. The option -I
  // makes it stop after the head.
  if (method == "HEAD") command = "curl -sS -i --max-time 20 -I";
  for (const auto& option : options) command += " " + shellQuoted(option);
  // Error text goes into the same stream, so a failed connection shows up in the failure message
  // below.
  command += " " + shellQuoted(url) + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  HttpAnswer answer;
  std::size_t at = 0;
  // Each turn reads one response head. Interim 1xx answers are passed over, and the first status
  // of 200 or more ends the loop.
  for (;;) {
    const std::size_t end = output.find("\r\n\r\n", at);
    if (output.compare(at, 5, "HTTP/") != 0 || end == std::string::npos) {
      ADD_FAILURE() << "no HTTP answer from curl: " << output;
      return answer;
    }
    const std::string head = output.substr(at, end - at);
    // In "HTTP/1.1 200 OK" the first blank is at index 8, so the three characters from index 9
    // give 200.
    answer.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    at = end + 4;
    if (answer.status >= 200) {
      // The variable line stands on the line break before a field, which skips the status line.
      // The head was cut before its closing blank line, so its last field has no break after it
      // and runs to the end.
      std::size_t line = head.find("\r\n");
      while (line != std::string::npos) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        const std::size_t colon = field.find(':');
        if (colon != std::string::npos) {
          std::string name = field.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          answer.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
        }
        line = next;
      }
      // The rest of the output is the body. Curl has already undone any chunked encoding.
      answer.body = output.substr(at);
      return answer;
    }
  }
}

// The result in an optional, which futures can hold (Result has no empty state).
template <typename T>
asio::awaitable<std::optional<T>> optionalOf(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// A bridge listener that answers by a rule of the test, on a thread of its own (as the engine's
// strand would), or not at all.
struct TestBridge {
  // Held while the rule runs as well as while a request is recorded, so a rule must not call
  // seen(): the mutex is not recursive and the call would deadlock.
  std::mutex mutex;
  std::vector<Json> requests;
  // An unset rule or an empty optional means that the bridge stays silent. The request is still
  // recorded, and stays pending until someone else answers it or its deadline passes.
  std::function<std::optional<LanSyncBridgeAnswer>(const Json&)> rule;
  // Must be pointed at the current state whenever a test replaces it, as answers are delivered
  // through this pointer.
  std::weak_ptr<LanSyncState> state;

  LanSyncEmitter emitter() {
    // The returned function keeps a plain pointer to this object, so the bridge must outlive every
    // call the host makes through it.
    return [this](const std::string& event, const Json& payload) -> Result<void> {
      EXPECT_EQ(event, "lan-sync-bridge-request");
      std::optional<LanSyncBridgeAnswer> answer;
      {
        std::lock_guard guard(mutex);
        requests.push_back(payload);
        if (rule) answer = rule(payload);
      }
      if (answer) {
        // The answer is sent after the mutex is released and from another thread, so the emit can
        // return before it arrives. The thread holds a shared pointer to the state and copies of
        // the id and answer, because it is detached and may outlast this call.
        std::thread([state = state.lock(), id = payload["requestId"].get<std::string>(), answer = *answer] {
          (void)answerLanSyncBridgeRequest(*state, id, answer);
        }).detach();
      }
      // Success only says that the event was delivered. A silent bridge also returns it, which is
      // how the tests reach the host's own deadline.
      return {};
    };
  }
  std::vector<Json> seen() {
    // Returns a copy, so a test can look through the list while further requests arrive.
    std::lock_guard guard(mutex);
    return requests;
  }
};

// Sets up a state with a fake clock, a free port and a scripted bridge. Two worker threads run the
// host's coroutines while the test thread blocks in run() or in curl, so a test can wait for the
// host without stalling it.
class LanSyncHost : public ::testing::Test {
 protected:
  void SetUp() override {
    LanSyncOptions options;
    options.bindAddress = "127.0.0.1";
    // Used by each start that names no port, so repeated starts in one test share the same port.
    options.defaultPort = freePort();
    // Reports no LAN address, so the results do not depend on the network of the machine running
    // the tests.
    options.detectAddress = [] { return std::optional<std::string>(); };
    // Turns milliseconds into clock ticks of one nanosecond: the initial 1'000'000 ms become 10^12
    // ticks. Time moves only when a test changes clockMs.
    options.now = [this] { return Clock::time_point(Clock::duration(clockMs.load() * 1'000'000)); };
    // The value is copied here, so a derived fixture has to change bridgeTimeout before it calls
    // this SetUp.
    options.bridgeTimeout = bridgeTimeout;
    options.warn = [this](const std::string& message) {
      std::lock_guard guard(warningsMutex);
      warnings.push_back(message);
    };
    state = std::make_shared<LanSyncState>(options);
    bridge.state = state;
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // The stop is itself a coroutine and needs the workers, so it comes before they are shut down.
    // It also works for tests that never started a server or have already stopped it.
    run(stopLanSyncServer(state));
    // Once the guard is released and the context stopped, io.run() returns in each worker and the
    // joins can finish.
    work.reset();
    io.stop();
    for (auto& worker : workers) worker.join();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(io), optionalOf(std::move(task)), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the host did not answer within 60 s";
      // There is no T to return, and the coroutine may still refer to objects of the test, so the
      // process ends here instead of unwinding.
      std::abort();
    }
    // The optional is always filled when the task completes. If the task threw, get() throws the
    // same exception here.
    return std::move(*future.get());
  }
  // The overload for tasks without a result. A timeout fails the test but returns to the caller;
  // get() passes on an exception from the task.
  void run(asio::awaitable<void> task) {
    auto future = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    future.get();
  }

  // Starts on the default port and returns the base URL, or an empty string after recording a
  // failure. Starting again in the same test replaces the running server.
  std::string start(std::optional<std::string> pairingCode = std::nullopt, std::string sessionId = "session-1") {
    Result<Json> info = run(startLanSyncServer(state, io, sessionId, pairingCode, std::nullopt, bridge.emitter()));
    EXPECT_TRUE(info) << info.error();
    return info ? info.value()["httpBaseUrl"].get<std::string>() : std::string();
  }

  // A token from a handshake the bridge signs.
  std::string handshake(const std::string& base, const std::string& extra = "") {
    // The test's own rule is put aside and restored after curl returns, so a handshake can be made
    // in the middle of a test whose rule answers something else.
    const auto previous = bridge.rule;
    bridge.rule = [](const Json&) { return LanSyncBridgeAnswer{Json{{"serverSignature", "sig"}}, std::nullopt}; };
    // The text in extra is placed right behind the session id, so it must begin with a comma:
    // ,"pairingCode":"999" gives {"sessionId":"session-1","pairingCode":"999"}.
    HttpAnswer answer = curl("POST", base + "/sync/lan/v1/handshake",
                                   {"-H", "Content-Type: application/json", "--data",
                                    R"({"sessionId":"session-1")" + extra + "}"});
    bridge.rule = previous;
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // function returns an empty token instead of throwing.
    const Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("sessionToken") ? body["sessionToken"].get<std::string>() : "";
  }

  std::vector<std::string> warningsSeen() {
    std::lock_guard guard(warningsMutex);
    return warnings;
  }

  // Longer than curl's limit of 20 s, so over HTTP a silent bridge would show as a curl failure
  // before the host's deadline.
  std::chrono::milliseconds bridgeTimeout{30'000};
  // Atomic because the workers read it while the test thread moves it forward.
  std::atomic<std::int64_t> clockMs{1'000'000};
  // Declared before the guard, the threads and the state, so that it is destroyed after them.
  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is waiting. It is optional so that TearDown
  // can release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<LanSyncState> state;
  TestBridge bridge;
  std::mutex warningsMutex;
  std::vector<std::string> warnings;
};

// The process id keeps test processes running side by side apart. The stream is a temporary, so
// the file is flushed and closed before its path is returned. The caller removes the file.
std::string tempFileOf(const std::string& name, const std::string& contents) {
  const fs::path path = fs::temp_directory_path() / ("obx-lan-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << contents;
  return path.string();
}

// Goes through the refusals in a table, then the bridge's failures during a handshake, and last
// the expiry. The order matters: the bridge calls and warnings are counted, and the clock is moved
// only at the end.
TEST_F(LanSyncHost, EveryFailureRowOfTheHttpApi) {
  const std::string base = start("123456");
  // Handshakes succeed and batch requests fail, so a batch row that passes all the host's own
  // checks shows up as 502.
  bridge.rule = [](const Json& request) -> std::optional<LanSyncBridgeAnswer> {
    if (request["op"] == "handshake") return LanSyncBridgeAnswer{Json{{"serverSignature", "sig"}}, std::nullopt};
    return LanSyncBridgeAnswer{std::nullopt, "vault says no"};
  };
  const std::string token = handshake(base, R"(,"pairingCode":"123456")");
  ASSERT_EQ(token.size(), 44u);
  // The handshake above has already reached the bridge, so later calls are counted from here.
  const std::size_t bridgeCallsBefore = bridge.seen().size();
  // Two quotes around 2'097'152 letters make 2'097'154 bytes, just over the limit. The content is
  // valid JSON, so only its size can cause the refusal.
  const std::string bigJson = tempFileOf("big.json", "\"" + std::string(2 * 1024 * 1024, 'a') + "\"");
  const std::string json = "application/json";
  const std::string envelopeType = "application/vnd.obx.lan-sync-envelope+json";
  const std::string bearer = "Authorization: Bearer " + token;

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> options;
    int status;
    std::string body;  // "*" for any plain-text reason
  };
  // Rows with two faults pin the order of the checks. A bad watermark without a token gives 400,
  // so the query is read before the token; a push that is too large or not JSON, also without a
  // token, gives 413 or 400 and not 401. The exact envelope type is checked after the token: plain
  // JSON with a valid token gives 415 with an empty body, while text/plain fails earlier with a
  // reason. Letter case counts in that type, but a charset parameter is allowed.
  const std::vector<Case> cases = {
      {"handshake text/plain", "POST", "/sync/lan/v1/handshake",
       {"-H", "Content-Type: text/plain", "--data", R"({"sessionId":"session-1"})"}, 415, "*"},
      {"handshake over 2 MiB", "POST", "/sync/lan/v1/handshake",
       {"-H", "Content-Type: " + json, "--data-binary", "@" + bigJson}, 413, "*"},
      {"handshake not JSON", "POST", "/sync/lan/v1/handshake", {"-H", "Content-Type: " + json, "--data", "{nope"}, 400,
       "*"},
      {"sessionId empty", "POST", "/sync/lan/v1/handshake", {"-H", "Content-Type: " + json, "--data", R"({"sessionId":""})"},
       400, ""},
      {"sessionId not text", "POST", "/sync/lan/v1/handshake", {"-H", "Content-Type: " + json, "--data", R"({"sessionId":7})"},
       400, ""},
      {"body an array", "POST", "/sync/lan/v1/handshake", {"-H", "Content-Type: " + json, "--data", "[]"}, 400, ""},
      {"unknown session", "POST", "/sync/lan/v1/handshake",
       {"-H", "Content-Type: " + json, "--data", R"({"sessionId":"other","pairingCode":"123456"})"}, 404, ""},
      {"code lacks a digit", "POST", "/sync/lan/v1/handshake",
       {"-H", "Content-Type: application/merge+json", "--data", R"({"sessionId":"session-1","pairingCode":"12345"})"}, 403,
       ""},
      {"no code", "POST", "/sync/lan/v1/handshake", {"-H", "Content-Type: " + json, "--data", R"({"sessionId":"session-1"})"},
       403, ""},
      {"pull bad watermark -1", "GET", "/sync/lan/v1/batch?sinceWatermark=-1", {}, 400, "*"},
      {"pull bad watermark 1.5", "GET", "/sync/lan/v1/batch?sinceWatermark=1.5", {"-H", bearer}, 400, "*"},
      {"pull repeated watermark", "GET", "/sync/lan/v1/batch?sinceWatermark=1&sinceWatermark=2", {"-H", bearer}, 400, "*"},
      {"pull without token", "GET", "/sync/lan/v1/batch", {}, 401, ""},
      {"pull scheme in lower case", "GET", "/sync/lan/v1/batch", {"-H", "Authorization: bearer " + token}, 401, ""},
      {"pull empty bearer", "GET", "/sync/lan/v1/batch", {"-H", "Authorization: Bearer "}, 401, ""},
      {"pull token with a blank", "GET", "/sync/lan/v1/batch", {"-H", "Authorization: Bearer  " + token}, 401, ""},
      {"pull bridge failure", "GET", "/sync/lan/v1/batch?sinceWatermark=5", {"-H", bearer}, 502, ""},
      {"push not JSON type", "PUT", "/sync/lan/v1/batch", {"-H", bearer, "-H", "Content-Type: text/plain", "--data", "{}"},
       415, "*"},
      {"push over 2 MiB without token", "PUT", "/sync/lan/v1/batch",
       {"-H", "Content-Type: " + envelopeType, "--data-binary", "@" + bigJson}, 413, "*"},
      {"push not JSON", "PUT", "/sync/lan/v1/batch", {"-H", "Content-Type: " + envelopeType, "--data", "nope"}, 400, "*"},
      {"push without token", "PUT", "/sync/lan/v1/batch", {"-H", "Content-Type: " + envelopeType, "--data", "{}"}, 401, ""},
      {"push plain JSON with token", "PUT", "/sync/lan/v1/batch", {"-H", bearer, "-H", "Content-Type: " + json, "--data", "{}"},
       415, ""},
      {"push type in other case", "PUT", "/sync/lan/v1/batch",
       {"-H", bearer, "-H", "Content-Type: application/VND.obx.lan-sync-envelope+json", "--data", "{}"}, 415, ""},
      {"push bridge failure", "PUT", "/sync/lan/v1/batch",
       {"-H", bearer, "-H", "Content-Type: " + envelopeType + "; charset=utf-8", "--data", "{}"}, 502, ""},
      {"end session without token", "DELETE", "/sync/lan/v1/session", {}, 401, ""},
      {"unknown path", "GET", "/sync/lan/v2/batch", {}, 404, ""},
      {"wrong method", "POST", "/sync/lan/v1/session", {}, 405, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = curl(c.method, base + c.path, c.options);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.body == "*") {
      EXPECT_FALSE(answer.body.empty()) << c.name;
      // Compares only the beginning, so a charset after the type is accepted.
      EXPECT_EQ(answer.headers["content-type"].rfind("text/plain", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.name;
    }
    // Refusals carry the header too; without it a page from another origin could not read the
    // status in a browser.
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*") << c.name;
  }
  // Only the two batch requests that passed every check reached the vault.
  const auto calls = bridge.seen();
  // The two are the "pull bridge failure" and "push bridge failure" rows. Each other row must be
  // refused without asking the bridge.
  ASSERT_EQ(calls.size(), bridgeCallsBefore + 2);
  EXPECT_EQ(calls[bridgeCallsBefore]["op"], "export_batch");
  // The query text "5" reaches the bridge as a number.
  EXPECT_EQ(calls[bridgeCallsBefore]["payload"], Json({{"sinceWatermark", 5}}));
  EXPECT_EQ(calls[bridgeCallsBefore + 1]["op"], "import_batch");
  fs::remove(bigJson);

  // The vault refuses the handshake: 502 with its text and one warning record.
  bridge.rule = [](const Json&) { return LanSyncBridgeAnswer{std::nullopt, "Incorrect pairing code."}; };
  // Unlike a failed batch, whose 502 has an empty body, a refused handshake passes the bridge's
  // text on as JSON.
  HttpAnswer refused = curl("POST", base + "/sync/lan/v1/handshake",
                            {"-H", "Content-Type: " + json, "--data", R"({"sessionId":"session-1","pairingCode":"123456"})"});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Json::parse(refused.body), Json({{"error", "Incorrect pairing code."}}));
  // The list holds just this entry, so the two "vault says no" failures of the batch rows left no
  // warning.
  EXPECT_EQ(warningsSeen(), std::vector<std::string>{"LAN sync bridge error: Incorrect pairing code."});
  // A signature of the wrong type, here a number, is treated like a missing one.
  bridge.rule = [](const Json&) { return LanSyncBridgeAnswer{Json{{"serverSignature", 5}}, std::nullopt}; };
  refused = curl("POST", base + "/sync/lan/v1/handshake",
                 {"-H", "Content-Type: " + json, "--data", R"({"sessionId":"session-1","pairingCode":"123456"})"});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Json::parse(refused.body), Json({{"error", "LAN sync bridge returned no serverSignature."}}));

  // Tokens and the hosting session expire on their own clocks: 601 s later both are refused.
  clockMs += 601'000;
  EXPECT_EQ(curl("GET", base + "/sync/lan/v1/batch", {"-H", bearer}).status, 401);
  EXPECT_EQ(curl("POST", base + "/sync/lan/v1/handshake",
                 {"-H", "Content-Type: " + json, "--data", R"({"sessionId":"session-1","pairingCode":"123456"})"})
                .status,
            404);
}

TEST_F(LanSyncHost, SuccessfulExchangePreflightHeadAndEndOfSession) {
  const std::string base = start();
  // Returns the request's payload as the envelope, so the test can read from the HTTP answer what
  // the host passed on. Handshakes do not reach this rule, because handshake() puts its own in
  // place.
  bridge.rule = [](const Json& request) -> std::optional<LanSyncBridgeAnswer> {
    if (request["op"] == "export_batch") return LanSyncBridgeAnswer{Json{{"envelope", request["payload"]}}, std::nullopt};
    return LanSyncBridgeAnswer{Json{{"upserted", 3}}, std::nullopt};
  };
  // Without a pairing code on the host, any code or none is accepted; every handshake gets its token.
  const std::string first = handshake(base, R"(,"pairingCode":"999")");
  const std::string second = handshake(base);
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  const auto handshakes = bridge.seen();
  // The host has no code to compare with, but the client's code is still handed to the bridge as
  // it was sent.
  EXPECT_EQ(handshakes[0]["payload"], Json({{"sessionId", "session-1"}, {"pairingCode", "999"}}));
  EXPECT_EQ(handshakes[0]["requestId"].get<std::string>().size(), 36u);
  EXPECT_NE(handshakes[0]["requestId"], handshakes[1]["requestId"]);

  HttpAnswer pull = curl("GET", base + "/sync/lan/v1/batch", {"-H", "Authorization: Bearer " + first});
  EXPECT_EQ(pull.status, 200);
  EXPECT_EQ(pull.headers["content-type"], "application/json");
  // A pull without a watermark asks the bridge for everything since 0.
  EXPECT_EQ(Json::parse(pull.body), Json({{"envelope", {{"sinceWatermark", 0}}}}));
  // This is 2^64 - 1, the largest unsigned 64-bit value. It would be changed by a signed integer
  // or a double on the way, so it shows that the whole range is kept.
  pull = curl("GET", base + "/sync/lan/v1/batch?sinceWatermark=18446744073709551615",
              {"-H", "Authorization: Bearer " + second});
  EXPECT_EQ(Json::parse(pull.body)["envelope"]["sinceWatermark"].get<std::uint64_t>(), 18446744073709551615ull);
  // HEAD takes the same route as GET and needs the token too, but the answer has no body.
  HttpAnswer head = curl("HEAD", base + "/sync/lan/v1/batch", {"-H", "Authorization: Bearer " + first});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  HttpAnswer push = curl("PUT", base + "/sync/lan/v1/batch",
                               {"-H", "Authorization: Bearer " + first, "-H",
                                "Content-Type: application/vnd.obx.lan-sync-envelope+json; charset=utf-8", "--data",
                                R"({"seq":1})"});
  EXPECT_EQ(push.status, 200);
  EXPECT_EQ(Json::parse(push.body), Json({{"upserted", 3}}));
  EXPECT_EQ(bridge.seen().back()["payload"], Json({{"seq", 1}}));

  // Browsers send a preflight without the Authorization header, so it has to succeed without a
  // token.
  HttpAnswer preflight = curl("OPTIONS", base + "/sync/lan/v1/batch",
                                    {"-H", "Access-Control-Request-Method: PUT", "-H",
                                     "Access-Control-Request-Headers: authorization, content-type", "-H",
                                     "Origin: http://other.example"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*");
  // The wildcard does not cover Authorization in browsers, so that name must be listed beside the
  // star.
  EXPECT_NE(preflight.headers["access-control-allow-headers"].find("authorization"), std::string::npos);
  EXPECT_NE(preflight.headers["access-control-allow-headers"].find('*'), std::string::npos);
  // Browsers reject credentials together with a wildcard origin, so this header must stay absent.
  EXPECT_EQ(preflight.headers.count("access-control-allow-credentials"), 0u);
  EXPECT_EQ(preflight.headers.count("access-control-max-age"), 0u);
  EXPECT_NE(preflight.headers["vary"].find("access-control-request-headers"), std::string::npos);

  // Ending the session answers 204, then the whole hosting stops.
  std::shared_ptr<ServerTask> task;
  {
    // The test thread is not a coroutine and cannot await this mutex. No start or stop is running,
    // so tryLock succeeds. The task is copied now, because the state no longer has a running
    // server once the session has ended.
    ASSERT_TRUE(state->serverMutex.tryLock());
    task = state->server->task;
    state->serverMutex.unlock();
  }
  // Either token may end the hosting, and it ends for both clients.
  EXPECT_EQ(curl("DELETE", base + "/sync/lan/v1/session", {"-H", "Authorization: Bearer " + second}).status, 204);
  // The 204 is sent before the server has stopped, so reading the status without this wait would
  // be a race.
  run(waitForServerEnd(task));
  const Json status = run(lanSyncServerStatus(state));
  // A stopped server reports each field as null instead of leaving it out.
  EXPECT_EQ(status, Json({{"running", false}, {"httpBaseUrl", nullptr}, {"port", nullptr}, {"sessionId", nullptr},
                          {"expiresAtMs", nullptr}, {"ttlRemainingMs", nullptr}}));
  // After a new start the old token is refused.
  const std::string again = start();
  EXPECT_EQ(curl("GET", again + "/sync/lan/v1/batch", {"-H", "Authorization: Bearer " + first}).status, 401);
}

// The same 5 MiB body is sent with a valid token, with a bad one, and with a bad one in chunks.
// Only the token decides whether the larger size is allowed.
TEST_F(LanSyncHost, AuthorisedPushesMayExceedTheCommonLimit) {
  const std::string base = start();
  // Returns the length of the padding, which shows that the whole body arrived: 5 * 1024 * 1024 is
  // 5'242'880.
  bridge.rule = [](const Json& request) {
    return LanSyncBridgeAnswer{Json{{"bytes", request["payload"]["pad"].get<std::string>().size()}}, std::nullopt};
  };
  const std::string token = handshake(base);
  const std::string fiveMiB = tempFileOf("push.json", R"({"pad":")" + std::string(5 * 1024 * 1024, 'p') + "\"}");
  const std::vector<std::string> options = {"-H", "Content-Type: application/vnd.obx.lan-sync-envelope+json",
                                            "--data-binary", "@" + fiveMiB};
  std::vector<std::string> withToken = options;
  withToken.insert(withToken.end(), {"-H", "Authorization: Bearer " + token});
  HttpAnswer accepted = curl("PUT", base + "/sync/lan/v1/batch", withToken);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(Json::parse(accepted.body)["bytes"], 5 * 1024 * 1024);
  std::vector<std::string> badToken = options;
  badToken.insert(badToken.end(), {"-H", "Authorization: Bearer nope"});
  // The answer is 413 and not 401: a bad token does not lift the size limit, and the limit is
  // applied before the token is refused.
  EXPECT_EQ(curl("PUT", base + "/sync/lan/v1/batch", badToken).status, 413);
  // Chunked, so the size shows only while reading: still refused past the limit without a token.
  std::vector<std::string> chunked = badToken;
  chunked.insert(chunked.end(), {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(curl("PUT", base + "/sync/lan/v1/batch", chunked).status, 413);
  fs::remove(fiveMiB);
}

// Holds a loopback port in a python3 process until the returned guard closes its input.
struct PortHolder {
  pid_t pid = -1;
  int input = -1;
  std::uint16_t port = 0;
  // The input must be closed first. The python process then reads the end of its input and exits,
  // and waitpid collects it; in the other order the wait would last until the 60 s limit of the
  // timeout command.
  ~PortHolder() {
    if (input >= 0) ::close(input);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

std::unique_ptr<PortHolder> holdPortWithPython() {
  // The pipe in becomes the child's standard input and out its standard output.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return nullptr;
  auto holder = std::make_unique<PortHolder>();
  // The child turns into python3 under a limit of 60 s, so it cannot stay behind for long if the
  // test dies. If exec fails, _exit leaves at once without running this process's cleanup a second
  // time. The parent closes its copies of the child's pipe ends, without which the read below
  // would never see the end of the output.
  holder->pid = ::fork();
  if (holder->pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("timeout", "timeout", "60", "python3", "-c",
             "import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
             "print(s.getsockname()[1],flush=True)\nsys.stdin.read()",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  holder->input = in[1];
  // Reading up to the line break also serves as the signal to go on: python prints the port only
  // after listen(), so the port is taken once the line is here.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // No output, for example when python3 is missing, gives port 0, which the caller checks for.
  holder->port = static_cast<std::uint16_t>(std::stoi(line.empty() ? "0" : line));
  return holder;
}

TEST_F(LanSyncHost, StateCommandsEdgeCases) {
  // A blank session id changes nothing: the running server keeps its sessions.
  const std::string base = start();
  const std::string token = handshake(base);
  // Blanks and tabs alone count as empty. The check comes before the running server is stopped, so
  // the earlier token still works below.
  Result<Json> blank = run(startLanSyncServer(state, io, "  \t ", std::nullopt, std::nullopt, bridge.emitter()));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "sessionId is required.");
  bridge.rule = [](const Json&) { return LanSyncBridgeAnswer{Json::object(), std::nullopt}; };
  EXPECT_EQ(curl("GET", base + "/sync/lan/v1/batch", {"-H", "Authorization: Bearer " + token}).status, 200);

  // Just after start: the session's whole lifetime remains, and the wall-clock expiry agrees with it.
  Json status = run(lanSyncServerStatus(state));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["httpBaseUrl"], base);
  EXPECT_EQ(status["port"], state->options().defaultPort);
  EXPECT_EQ(status["sessionId"], "session-1");
  // Exact, because the fake clock has not moved since the start.
  EXPECT_EQ(status["ttlRemainingMs"], 600'000);
  // The expiry is reported in real wall-clock time while lifetimes follow the fake clock, so it is
  // compared with the system clock and given 5 s of tolerance.
  const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(status["expiresAtMs"].get<double>() - static_cast<double>(wallMs), 600'000.0, 5'000.0);
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(state->options().defaultPort))
      << "without a LAN address the base URL names loopback and the default port";
  EXPECT_EQ(lanSyncLanAddresses(*state), Json::array());

  // 601 s later the server still runs, without a hosting session.
  clockMs += 601'000;
  status = run(lanSyncServerStatus(state));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], state->options().defaultPort);
  EXPECT_EQ(status["sessionId"], nullptr);
  EXPECT_EQ(status["ttlRemainingMs"], nullptr);
  EXPECT_EQ(status["expiresAtMs"], nullptr);

  // A second start stops the first and drops its tokens.
  const std::string second = start();
  EXPECT_EQ(curl("GET", second + "/sync/lan/v1/batch", {"-H", "Authorization: Bearer " + token}).status, 401);

  // A port another program holds: the reason of the system, and nothing left running.
  auto holder = holdPortWithPython();
  ASSERT_TRUE(holder && holder->port != 0);
  // The server started just above is still running at this point. It is stopped before the new
  // port is bound, which is why the failed start leaves nothing running.
  Result<Json> bound =
      run(startLanSyncServer(state, io, "session-2", std::nullopt, holder->port, bridge.emitter()));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Failed to bind LAN sync port " + std::to_string(holder->port) + ": Address already in use");
  EXPECT_EQ(run(lanSyncServerStatus(state)),
            Json({{"running", false}, {"httpBaseUrl", nullptr}, {"port", nullptr}, {"sessionId", nullptr},
                  {"expiresAtMs", nullptr}, {"ttlRemainingMs", nullptr}}));
  // Stopping with nothing running is fine.
  run(stopLanSyncServer(state));
  EXPECT_EQ(kDefaultPort, 3847);
}

// Calls the router directly, without a server or a socket, because the result depends on which
// clock reading sees which time.
TEST_F(LanSyncHost, ASessionExpiringDuringTheChecksIsGone) {
  // The clock passes the hosting session's end between the lookup and the second reading.
  std::atomic<int> reads{0};
  const std::int64_t startedAt = clockMs.load();
  LanSyncOptions options = state->options();
  // A second state with a clock of its own; the fixture's state keeps the normal one and is what
  // TearDown stops.
  auto scripted = std::make_shared<LanSyncState>([&] {
    LanSyncOptions o = options;
    o.now = [&reads, startedAt] {
      // The first reading gives the start, 1'000'000 ms, and later ones 1'600'000 ms, exactly the
      // session's end. The test therefore also fixes the boundary: a session is over at its end
      // time, not just after it.
      const std::int64_t ms = reads++ == 0 ? startedAt : startedAt + 600'000;
      return Clock::time_point(Clock::duration(ms * 1'000'000));
    };
    return o;
  }());
  scripted->hostSession = LanSyncHostSession{"session-1", std::nullopt,
                                             Clock::time_point(Clock::duration((startedAt + 600'000) * 1'000'000))};
  Request request{boost::beast::http::verb::post, "/sync/lan/v1/handshake", 11};
  request.set(boost::beast::http::field::content_type, "application/json");
  request.body() = R"({"sessionId":"session-1"})";
  // Sets the Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  // Starts the script afresh, in case setting up the state has read the clock.
  reads = 0;
  // The head's checks read no clock for a handshake; the handler reads it twice.
  const Response response = run(routeLanSyncRequest(scripted, request, false, [] {}));
  // The session was found at the first reading and had ended by the second, hence 410; an id that
  // is not found at all gives 404.
  EXPECT_EQ(response.result_int(), 410);
  EXPECT_TRUE(bridge.seen().empty());
}

TEST_F(LanSyncHost, AStalledClientCannotHoldAStop) {
  // Options are fixed when a state is built, so a shorter read limit needs a new one. It copies
  // the old options and with them the port.
  state = std::make_shared<LanSyncState>([&] {
    LanSyncOptions o = state->options();
    o.readTimeout = 300ms;  // a timer of the server, not a sleep of the test
    return o;
  }());
  // Without this the bridge would still point to the replaced state.
  bridge.state = state;
  start();
  // A client that sends half a request head and then nothing.
  asio::ip::tcp::socket client(io);
  client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), state->options().defaultPort));
  // Breaks off inside a header name, so the head never ends and the server has to keep reading.
  const std::string partial = "POST /sync/lan/v1/handshake HTTP/1.1\r\nHost: x\r\nContent-Le";
  asio::write(client, asio::buffer(partial));
  // Wait (bounded) until the server is reading that request, then stop: without the read limit the
  // stop would wait for the client for ever (run() gives up after 60 s).
  std::shared_ptr<ServerTask> task;
  ASSERT_TRUE(state->serverMutex.tryLock());
  task = state->server->task;
  state->serverMutex.unlock();
  // Uses the real clock, since the fake one stands still and would never end the wait.
  const auto deadline = Clock::now() + 30s;
  while (busyConnections(task) == 0 && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(busyConnections(task), 1u);
  run(stopLanSyncServer(state));
  // The server gave up on the request: the client sees its connection closed.
  char byte;
  boost::system::error_code error;
  client.read_some(asio::buffer(&byte, 1), error);
  // Both mean that the server closed the connection; which one the client sees depends on how the
  // system ended it.
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
  EXPECT_EQ(run(lanSyncServerStatus(state))["running"], false);
}

// Tests bridgeRequest on its own. No server is started, so SetUp places the emitter in the state
// itself, under the mutex that guards it.
class LanSyncBridge : public LanSyncHost {
 protected:
  void SetUp() override {
    bridgeTimeout = 300ms;  // the deadline of this fixture's requests (a timer, not a sleep)
    LanSyncHost::SetUp();
    std::lock_guard guard(state->appMutex);
    state->appHandle = bridge.emitter();
  }

  // Puts result and error into one text with different prefixes, so that an empty error still
  // differs from a result.
  std::string answerOf(const std::string& op) {
    Result<Json> result = run(bridgeRequest(state, op, Json::object()));
    return result ? "result " + result.value().dump() : "error \"" + result.error() + "\"";
  }
};

TEST_F(LanSyncBridge, AnswersDecideAsTheyCome) {
  struct Case {
    const char* name;
    std::optional<LanSyncBridgeAnswer> answer;
    std::string expected;
  };
  // An error wins over a result, even an empty error counts as one, and a null result counts as
  // none. The row without an answer has to stay last, because the code after the loop takes the id
  // of the most recent request as the one that timed out.
  const std::vector<Case> cases = {
      {"result", LanSyncBridgeAnswer{Json{{"a", 1}}, std::nullopt}, R"(result {"a":1})"},
      {"result null, error null", LanSyncBridgeAnswer{Json(nullptr), std::nullopt},
       "error \"LAN sync bridge returned no result.\""},
      {"error empty", LanSyncBridgeAnswer{std::nullopt, ""}, "error \"\""},
      {"both", LanSyncBridgeAnswer{Json{{"a", 1}}, "it failed"}, "error \"it failed\""},
      {"no answer", std::nullopt, "error \"LAN sync bridge request timed out.\""},
  };
  for (const Case& c : cases) {
    bridge.rule = [&](const Json&) { return c.answer; };
    EXPECT_EQ(answerOf("export_batch"), c.expected) << c.name;
  }
  // The late answer and a second answer find nothing pending.
  const std::string lateId = bridge.seen().back()["requestId"];
  EXPECT_EQ(answerLanSyncBridgeRequest(*state, lateId, {Json(1), std::nullopt}).error(), "Unknown LAN sync bridge request.");
  bridge.rule = [](const Json&) { return LanSyncBridgeAnswer{Json(1), std::nullopt}; };
  EXPECT_EQ(answerOf("x"), "result 1");
  // The rule has already answered this id, so each request accepts one answer and the value 2 is
  // dropped.
  EXPECT_EQ(answerLanSyncBridgeRequest(*state, bridge.seen().back()["requestId"], {Json(2), std::nullopt}).error(),
            "Unknown LAN sync bridge request.");

  // Without an application handle nothing is emitted; an emit that fails removes its entry.
  {
    std::lock_guard guard(state->appMutex);
    // The failed emit is reported at once with the emitter's reason, not as a timeout.
    state->appHandle = [](const std::string&, const Json&) -> Result<void> { return fail("no window"); };
  }
  EXPECT_EQ(answerOf("x"), "error \"Failed to dispatch LAN sync bridge request: no window\"");
  EXPECT_TRUE(state->pendingRequests.empty());
  {
    std::lock_guard guard(state->appMutex);
    // With no emitter at all the request fails with a different text from that of a failing one.
    state->appHandle.reset();
  }
  EXPECT_EQ(answerOf("x"), "error \"LAN sync host app handle is not available.\"");
}

TEST_F(LanSyncHost, TenBridgeRequestsInFlightAnsweredOutOfOrder) {
  {
    std::lock_guard guard(state->appMutex);
    state->appHandle = bridge.emitter();
  }
  bridge.rule = nullptr;  // held until all ten wait
  std::vector<std::future<std::optional<Result<Json>>>> waiting;
  for (int i = 0; i < 10; ++i) {
    Json payload{{"n", i}};
    // Each request gets its own strand, so the two workers can run them side by side. They may
    // therefore reach the bridge in another order than i.
    waiting.push_back(asio::co_spawn(asio::make_strand(io), optionalOf(bridgeRequest(state, "op", std::move(payload))),
                                     asio::use_future));
  }
  // Each request is pending once it has been emitted; wait for all ten (bounded).
  const auto deadline = Clock::now() + 30s;
  while (bridge.seen().size() < 10 && Clock::now() < deadline) std::this_thread::yield();
  const auto requests = bridge.seen();
  ASSERT_EQ(requests.size(), 10u);
  // Answers from the newest request to the oldest. Each answer repeats the number in its own
  // request, so the check below holds whatever order the requests arrived in.
  for (int i = 9; i >= 0; --i) {
    const Json& request = requests[static_cast<std::size_t>(i)];
    ASSERT_TRUE(answerLanSyncBridgeRequest(*state, request["requestId"],
                                           {Json{{"echo", request["payload"]["n"]}}, std::nullopt}));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(waiting[static_cast<std::size_t>(i)].wait_for(30s), std::future_status::ready);
    Result<Json> result = *waiting[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(result) << result.error();
    // Future i belongs to payload n = i, so a mix-up between request ids would show here as a
    // wrong number.
    EXPECT_EQ(result.value()["echo"], i) << "each request gets its own answer";
  }
  // Each answered request has removed its entry, so nothing is left to time out later.
  EXPECT_TRUE(state->pendingRequests.empty());
}

}  // namespace
}  // namespace obx::host::lan_sync

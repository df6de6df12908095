// Holds many idle connections to the browser-mode server (25,000 by default) and checks that a valid
// invoke is still answered, printing its latency against a baseline measured in the same run with no
// idle connections. Run by hand (see docs/architecture.md), preferably from the release build:
//
//   build/release/tests/loopback_stress [--connections N] [--holders K] [--cap N]
//
// The connections are held by K child processes (one process may not have 25,000 descriptors); the
// server runs in this process with the program's own limits, or with --cap N as its connection cap and
// no short head time (a cap above the descriptor limit shows the accept back-off at work). Exits 1
// when the invoke is not answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/loopback_server.h"

namespace {

using namespace obx::platform;
using Clock = std::chrono::steady_clock;

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readExactly(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A holder: opens its share of connections once told the port, reports how many it holds, and keeps
// them until the parent closes its end of the control pipe.
[[noreturn]] void holder(int control, int report, int count) {
  raiseDescriptorLimit();
  std::uint16_t port = 0;
  if (!readExactly(control, &port, sizeof port)) std::_Exit(2);
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(count));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) {
      ++failed;
    } else {
      held.push_back(fd);
    }
  }
  const int counts[2] = {static_cast<int>(held.size()), failed};
  if (::write(report, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) std::_Exit(2);
  char ignored;
  while (::read(control, &ignored, 1) > 0) {
  }
  std::_Exit(0);
}

// One valid invoke over a fresh connection: its latency, or a negative value when it failed.
double timedInvoke(std::uint16_t port, const std::string& token) {
  const std::string body = R"({"cmd":"stress.ping"})";
  const std::string request = "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto started = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  const bool ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find(R"("ok":true)") != std::string::npos;
  return ok ? ms : -1;
}

// The median of a few invokes (negative when any failed).
double medianInvoke(std::uint16_t port, const std::string& token, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double ms = timedInvoke(port, token);
    if (ms < 0) return ms;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 25000;
  int holders = 4;
  std::size_t cap = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--connections") connections = std::atoi(argv[i + 1]);
    else if (flag == "--holders") holders = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--cap") cap = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--connections N] [--holders K] [--cap N]\n", argv[0]);
      return 2;
    }
  }
  raiseDescriptorLimit();

  // The holders start before any thread of this process does.
  std::vector<int> controls;
  std::vector<int> reports;
  std::vector<pid_t> children;
  for (int h = 0; h < holders; ++h) {
    int control[2];
    int report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) return 2;
    const int share = connections / holders + (h < connections % holders ? 1 : 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(control[1]);
      ::close(report[0]);
      for (int fd : controls) ::close(fd);
      holder(control[0], report[1], share);
    }
    ::close(control[0]);
    ::close(report[1]);
    controls.push_back(control[1]);
    reports.push_back(report[0]);
    children.push_back(child);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  LoopbackServerOptions options;
  options.token = newLaunchToken();
  options.content = [](std::string_view) { return WebResponse{404, {}, ""}; };
  options.invoke = [](InvokeRequest request, Responder respond) {
    respond(Reply::success(Json{{"pong", request.command}}));
  };
  if (cap > 0) {
    // The head time would close the idle connections before the descriptors run out.
    options.limits.maxConnections = cap;
    options.limits.headTimeout = std::chrono::minutes(10);
  }
  const std::size_t serverCap = options.limits.maxConnections;
  LoopbackServer server(io, std::move(options));
  auto listening = server.listen(std::nullopt);
  if (!listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 2;
  }
  const std::uint16_t port = listening.value();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  const double baseline = medianInvoke(port, server.token(), 5);

  const auto openStarted = Clock::now();
  for (int fd : controls) {
    if (::write(fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 2;
  }
  int held = 0;
  int failed = 0;
  for (int fd : reports) {
    int counts[2] = {0, 0};
    if (readExactly(fd, counts, sizeof counts)) {
      held += counts[0];
      failed += counts[1];
    }
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - openStarted).count();

  // While every connection is held: the server's CPU time over two quiet seconds (an accept loop that
  // spins shows here), then the invoke.
  const double cpuBefore = cpuMilliseconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idleCpu = cpuMilliseconds() - cpuBefore;
  const LoopbackStats during = server.stats();
  const double loaded = medianInvoke(port, server.token(), 5);

  for (int fd : controls) ::close(fd);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  server.close();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();

  std::printf("idle connections opened by the clients: %d (%d failed) in %.1f s\n", held, failed, openSeconds);
  std::printf("server: cap %zu, %zu connections open while held, %llu accept pauses\n", serverCap,
              during.connections, static_cast<unsigned long long>(during.acceptPauses));
  std::printf("server CPU time over 2 s while the connections were held: %.0f ms\n", idleCpu);
  if (baseline < 0 || loaded < 0) {
    std::printf("invoke with %d idle connections: NOT ANSWERED\n", held);
    return 1;
  }
  std::printf("invoke latency with %d idle connections: %.2f ms (baseline without them: %.2f ms)\n", held, loaded,
              baseline);
  return 0;
}

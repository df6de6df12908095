/*
 * Keeps one running instance per socket path and passes later launches on to it. A file lock
 * decides who is first; the holder listens on a Unix socket, while a later process sends its
 * arguments and working folder as JSON and waits for "ok". acquire() has to come before listen(),
 * which starts the thread running serve(). That thread hands valid messages to the receiver, and
 * receiveHandOver moves the resulting work to the main loop. The destructor stops the thread
 * before it gives up the socket and, last, the lock.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/bounded_json.h"
#include "host/deep_link.h"
#include "host/desktop_shell.h"
#include "host/open_intents.h"
#include "platform/application.h"

namespace obx::host {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxMessage = 1 << 20;

Result<int> unixSocket(const std::string& path, sockaddr_un& address) {
  // The path needs room for its closing zero byte, so a length equal to the array size is already
  // too long. On success the caller owns the descriptor.
  if (path.size() >= sizeof address.sun_path) return fail("the instance socket path is too long: " + path);
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("cannot make the instance socket: ") + std::strerror(errno));
  return fd;
}

// Has to stay above the two-argument send() below, which would hide the socket call of the same
// name. MSG_NOSIGNAL turns a peer that has gone away into an error instead of a SIGPIPE that ends
// the process.
bool writeAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer stops sending, an error or a timeout, and returns what has arrived. It
// stops once the limit is passed, so a result longer than the limit tells the caller that the
// message was too big.
std::string readAll(int fd, std::size_t limit) {
  std::string data;
  char buffer[4096];
  while (data.size() <= limit) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Sends the hand-over to the running instance; false when nobody answers.
bool send(const std::string& path, const HandOver& handOver) {
  sockaddr_un address;
  Result<int> fd = unixSocket(path, address);
  if (!fd) return false;
  bool ok = connect(fd.value(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) {
    nlohmann::json message = {{"args", handOver.args}, {"cwd", handOver.cwd}};
    // Arguments may hold bytes that are not UTF-8, on which dump() would throw by default; they
    // are replaced instead.
    ok = writeAll(fd.value(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The receiver reads until the end of the stream. Without this it would wait for its timeout
    // while we wait for its answer.
    shutdown(fd.value(), SHUT_WR);
    ok = ok && readAll(fd.value(), 16) == "ok";
  }
  close(fd.value());
  return ok;
}

}  // namespace

std::vector<std::string> resolveArguments(const HandOver& handOver) {
  std::vector<std::string> resolved;
  for (const std::string& argument : handOver.args) {
    // Only relative file names are resolved, since they refer to the sender's folder and not to
    // ours: "../b.obxshare" sent from "/home/ada/docs" becomes "/home/ada/b.obxshare". Links,
    // options and absolute paths pass unchanged.
    bool looksLikeLink = argument.find(':') != std::string::npos && argument.find('/') != 0;
    if (!looksLikeLink && !argument.empty() && argument.front() != '/' && argument.front() != '-' &&
        !handOver.cwd.empty() && isOpenIntentFile(argument)) {
      resolved.push_back((fs::path(handOver.cwd) / argument).lexically_normal().string());
    } else {
      resolved.push_back(argument);
    }
  }
  return resolved;
}

std::string singleInstanceSocketPath(const std::string& identifier, const std::string& appDataDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder = runtime != nullptr && *runtime != '\0' ? fs::path(runtime) : fs::path(appDataDir);
  // The runtime folder is shared by the user's programs, so the data folder's hash goes into the
  // name and different data folders get sockets of their own. The low 32 bits give eight hex
  // digits.
  std::size_t hash = std::hash<std::string>{}(appDataDir);
  return (folder / fmt::format("{}-{:08x}.sock", identifier, hash & 0xffffffffu)).string();
}

// Three outcomes: an object when this process got the lock, a success holding null when the
// running instance took the hand-over, and an error when it did not answer in about five seconds
// (50 tries, 100 ms apart).
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& socketPath,
                                                                const HandOver& handOver) {
  std::error_code ignored;
  fs::create_directories(fs::path(socketPath).parent_path(), ignored);
  std::string lockPath = socketPath + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail("cannot open the instance lock " + lockPath + ": " + std::strerror(errno));
  // The kernel drops the lock when its holder ends, even in a crash, so a lock file left on disk
  // does not block the next start.
  if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    return std::unique_ptr<SingleInstance>(new SingleInstance(socketPath, lockFd));
  }
  close(lockFd);
  // The running instance may still be starting: give its socket a few seconds to appear.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (send(socketPath, handOver)) return std::unique_ptr<SingleInstance>();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("another instance is running but does not answer on " + socketPath);
}

Result<void> SingleInstance::listen(Receiver receiver) {
  sockaddr_un address;
  Result<int> fd = unixSocket(socketPath_, address);
  if (!fd) return fail(fd.error());
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  unlink(socketPath_.c_str());
  if (bind(fd.value(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.value(), 8) != 0) {
    std::string reason = std::strerror(errno);
    close(fd.value());
    return fail("cannot listen on the instance socket " + socketPath_ + ": " + reason);
  }
  chmod(socketPath_.c_str(), 0600);
  // Both members are set before the thread starts, because serve() reads them without a lock.
  listenFd_ = fd.value();
  receiver_ = std::move(receiver);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstance::serve() {
  while (!stopping_) {
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      close(client);
      return;
    }
    // Only the same user can reach the socket (0600 in a private folder); check the peer anyway.
    ucred peer{};
    socklen_t size = sizeof peer;
    bool sameUser = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
    // Clients are served one at a time, so a silent one may hold up the others for at most five
    // seconds per read.
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text = sameUser ? readAll(client, kMaxMessage) : std::string();
    nlohmann::json message = util::parseBoundedJson(text).value;
    HandOver handOver;
    // The order matters: indexing by key throws on a value such as an array, so is_object() comes
    // first. A missing key reads as null and fails its type check.
    bool valid = sameUser && text.size() <= kMaxMessage && message.is_object() && message["args"].is_array() &&
                 message["cwd"].is_string();
    if (valid) {
      for (const auto& argument : message["args"]) {
        if (argument.is_string()) handOver.args.push_back(argument.get<std::string>());
      }
      handOver.cwd = message["cwd"].get<std::string>();
    }
    // Answered and closed before the receiver runs, so the launching process does not wait for
    // that work.
    writeAll(client, valid ? "ok" : "bad");
    close(client);
    if (valid && receiver_) receiver_(std::move(handOver));
  }
}

void receiveHandOver(platform::Application& app, HandOver handOver) {
  std::vector<OpenIntent> intents = collectOpenIntents(resolveArguments(handOver));
  // The arguments are parsed on the calling thread; window and events are left to the main loop.
  // The task holds the application by reference, so the application must outlive it.
  app.postMain([&app, intents = std::move(intents)]() mutable {
    // Shown through the shell so the tray's Open and Hide items follow; a launch without a file or
    // link shows the window too, as the user asked for the program.
    showMainWindow(app);
    if (intents.empty()) return;
    // Has to precede the next call, which moves the intents away. The ready event comes last, so
    // that whoever reacts to it finds them queued.
    announceDeepLinks(app, intents);
    enqueueOpenIntents(app, std::move(intents));
    emitOpenIntentsReady(app);
  });
}

SingleInstance::~SingleInstance() {
  // Set before the wake-up below, so that serve() sees it as soon as accept4() returns.
  stopping_ = true;
  if (listenFd_ >= 0) {
    shutdown(listenFd_, SHUT_RDWR);
    // accept() on a shut-down listening socket returns on Linux; wake it by connecting if not.
    sockaddr_un address;
    if (Result<int> fd = unixSocket(socketPath_, address)) {
      connect(fd.value(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      close(fd.value());
    }
  }
  // Joined before the descriptor is closed; otherwise its number could be reused while the thread
  // still accepts on it.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
  }
  // Released last: a new instance could otherwise take the lock and bind its socket just before
  // the unlink above removed that file.
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace obx::host

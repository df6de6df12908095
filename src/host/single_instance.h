// Single instance: the first launch holds a lock and listens on a Unix socket; a later launch hands
// its arguments and working directory to it and exits. The socket lives in $XDG_RUNTIME_DIR (else
// the application data folder), named after the identifier and a short hash of the data folder, so
// programs with separate data folders stay separate.
//
// Hand-over message: one JSON text {"args": [..], "cwd": ".."} up to end of stream; the running
// instance answers "ok". Relative paths among the arguments are made absolute with the sender's cwd.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/result.h"

namespace obx::host {

struct HandOver {
  std::vector<std::string> args;  // without the program's path
  std::string cwd;
};

// Arguments with relative file paths joined to `cwd`; links and absolute paths unchanged.
std::vector<std::string> resolveArguments(const HandOver& handOver);

std::string singleInstanceSocketPath(const std::string& identifier, const std::string& appDataDir);

class SingleInstance {
 public:
  using Receiver = std::function<void(HandOver)>;

  ~SingleInstance();

  // Takes the instance lock at `socketPath` + ".lock". When another instance holds it, sends it
  // `handOver` and returns nullptr (the caller exits); when it cannot be reached the error says so.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& socketPath, const HandOver& handOver);

  // Starts accepting hand-overs on a thread of its own; `receiver` runs on that thread.
  Result<void> listen(Receiver receiver);

 private:
  SingleInstance(std::string socketPath, int lockFd) : socketPath_(std::move(socketPath)), lockFd_(lockFd) {}
  void serve();

  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  Receiver receiver_;
  std::thread thread_;
};

}  // namespace obx::host

namespace obx::platform {
class Application;
}

namespace obx::host {

// What the running instance does with a hand-over (from the listener's thread, moved to the main
// loop): the main window is shown and focused (also for a launch without files or links, so a second
// start always brings the program back); files and links join the open-intent queue and then
// "obx-open-intents-ready" goes to window "main".
void receiveHandOver(platform::Application& app, HandOver handOver);

}  // namespace obx::host

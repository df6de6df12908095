// A web view backend for tests: the main loop is the thread that posts (tasks run at once), the
// configured windows exist while run() runs and after start(), and delivered events are recorded.
// `beforeReady` runs inside run() before the windows are reported ready: what a page does there is
// what a page served at once does before the set-up (browser mode serves as soon as it listens).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/application.h"
#include "platform/testing/fake_shell.h"

namespace obx::platform::testing {

class FakeBackend : public WebViewBackend {
 public:
  struct Delivered {
    std::string window;
    std::string event;
    nlohmann::json payload;
  };

  explicit FakeBackend(std::vector<std::string> windows = {"main"}, std::shared_ptr<FakeShell> shell = nullptr)
      : windows_(std::move(windows)), shell_(std::move(shell)) {}

  ShellPlatform* shell() override { return shell_.get(); }

  Result<int> run(Application& app, std::function<void()> ready) override {
    if (beforeReady_) beforeReady_(app);
    ready();
    return exitCode_;
  }
  void beforeReady(std::function<void(Application&)> step) { beforeReady_ = std::move(step); }
  void postMain(std::function<void()> task) override {
    std::lock_guard lock(mainMutex_);
    task();
  }
  void quit(int exitCode) override {
    exitCode_ = exitCode;
    quitCalls_->push_back(exitCode);
  }
  // The exit codes quit() was called with, in order.
  std::shared_ptr<std::vector<int>> quitCalls() const { return quitCalls_; }
  bool hasWindow(std::string_view label) const override {
    for (const auto& window : windows_) {
      if (window == label) return true;
    }
    return false;
  }
  bool deliverEvent(std::string_view label, const std::string& event, const nlohmann::json& payload) override {
    if (!hasWindow(label)) return false;
    std::lock_guard lock(log_->mutex);
    log_->delivered.push_back({std::string(label), event, payload});
    return true;
  }

  std::vector<Delivered> delivered() const {
    std::lock_guard lock(log_->mutex);
    return log_->delivered;
  }

  // The record of delivered events, which outlives the backend.
  struct Log {
    std::mutex mutex;
    std::vector<Delivered> delivered;
  };
  std::shared_ptr<Log> log() const { return log_; }

 private:
  std::vector<std::string> windows_;
  std::shared_ptr<FakeShell> shell_;
  std::function<void(Application&)> beforeReady_;
  int exitCode_ = 0;
  std::recursive_mutex mainMutex_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<std::vector<int>> quitCalls_ = std::make_shared<std::vector<int>>();
};

// Invokes and waits for the answer.
Reply invokeAndWait(Application& app, InvokeRequest request);

// Grants `commands` to window "main" of the program's own pages. Tests reach host services and
// commands through the bridge that the page itself is not granted.
void grantToMain(AccessControl& access, const std::vector<std::string>& commands);

}  // namespace obx::platform::testing

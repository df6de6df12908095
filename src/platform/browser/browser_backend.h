// Browser mode: the windows of the configuration become pages served by a LoopbackServer on
// 127.0.0.1; a browser opens the announced address, whose fragment carries the launch token. The
// main loop is an io_context run on the thread that calls run(); events for a window go to every
// page connected to the event channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio.h"
#include "platform/browser/loopback_server.h"
#include "platform/web_view.h"

namespace obx::platform {

struct BrowserOptions {
  std::optional<std::uint16_t> port;
  // Told the address to open, "http://127.0.0.1:<port>/#token=<token>", once the server listens.
  std::function<void(const std::string& url)> announce;
};

class BrowserBackend : public WebViewBackend {
 public:
  explicit BrowserBackend(BrowserOptions options);
  ~BrowserBackend() override;

  Result<int> run(Application& app, std::function<void()> ready) override;
  void postMain(std::function<void()> task) override;
  void quit(int exitCode) override;
  bool hasWindow(std::string_view label) const override;
  bool deliverEvent(std::string_view label, const std::string& event, const nlohmann::json& payload) override;

 private:
  BrowserOptions options_;
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<int> exitCode_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> windows_;
  std::shared_ptr<LoopbackServer> server_;
};

}  // namespace obx::platform

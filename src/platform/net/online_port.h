// Whether this machine has a network, and a call when that changes: GIO's GNetworkMonitor (the
// desktop's own view, NetworkManager where it runs). Changes are told on the GLib main context that
// the program's window loop runs; without one the state is still read fresh at every call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace obx::platform {

class OnlinePort {
 public:
  virtual ~OnlinePort() = default;
  virtual bool online() const = 0;
  // `onChange(online)` at every change until the returned operation is called.
  virtual std::function<void()> subscribe(std::function<void(bool online)> onChange) = 0;
};

// The GNetworkMonitor of this process.
std::shared_ptr<OnlinePort> makeGioOnlinePort();

// A port that a test sets (starts online).
class ManualOnlinePort : public OnlinePort {
 public:
  bool online() const override;
  std::function<void()> subscribe(std::function<void(bool online)> onChange) override;
  void set(bool online);

 private:
  mutable std::mutex mutex_;
  bool online_ = true;
  int nextId_ = 0;
  std::vector<std::pair<int, std::function<void(bool)>>> listeners_;
};

}  // namespace obx::platform

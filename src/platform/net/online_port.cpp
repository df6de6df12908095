/*
 * Tells listeners when the network comes or goes, either from GIO's monitor or from a value set by
 * hand. Both ports keep numbered listeners under a mutex, and subscribing returns an operation
 * that removes its own number. A change copies the list under the lock and calls the copies after
 * releasing it, so a listener may subscribe or unsubscribe from inside its call.
 */
#include "platform/net/online_port.h"

#include <gio/gio.h>

#include <vector>

namespace obx::platform {

namespace {

class GioOnlinePort : public OnlinePort, public std::enable_shared_from_this<GioOnlinePort> {
 public:
  GioOnlinePort() : monitor_(g_network_monitor_get_default()) {
    handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioOnlinePort::changed), this);
  }
  ~GioOnlinePort() override {
    // GLib holds a bare pointer to this object, so the handler must go before the object does.
    if (handler_ != 0) g_signal_handler_disconnect(monitor_, handler_);
  }

  bool online() const override { return g_network_monitor_get_network_available(monitor_) != FALSE; }

  std::function<void()> subscribe(std::function<void(bool)> onChange) override {
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    listeners_.emplace_back(id, std::move(onChange));
    // With a weak pointer, unsubscribing after the port is gone does nothing. It needs an object
    // owned by a shared_ptr, which makeGioOnlinePort provides.
    std::weak_ptr<GioOnlinePort> weak = weak_from_this();
    return [weak, id] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->listeners_, [id](const auto& entry) { return entry.first == id; });
      }
    };
  }

 private:
  static void changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* self = static_cast<GioOnlinePort*>(data);
    std::vector<std::function<void(bool)>> listeners;
    {
      std::lock_guard lock(self->mutex_);
      for (const auto& [id, fn] : self->listeners_) listeners.push_back(fn);
    }
    // The value is passed on without comparing it to the last one, so listeners may hear the same
    // state twice.
    for (const auto& fn : listeners) fn(available != FALSE);
  }

  GNetworkMonitor* monitor_;  // the process's default monitor, never freed
  gulong handler_ = 0;
  std::mutex mutex_;
  int nextId_ = 0;
  std::vector<std::pair<int, std::function<void(bool)>>> listeners_;
};

}  // namespace

std::shared_ptr<OnlinePort> makeGioOnlinePort() { return std::make_shared<GioOnlinePort>(); }

bool ManualOnlinePort::online() const {
  std::lock_guard lock(mutex_);
  return online_;
}

std::function<void()> ManualOnlinePort::subscribe(std::function<void(bool)> onChange) {
  std::lock_guard lock(mutex_);
  const int id = nextId_++;
  listeners_.emplace_back(id, std::move(onChange));
  // Holds the bare `this`, so call it only while the port exists.
  return [this, id] {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  };
}

void ManualOnlinePort::set(bool online) {
  std::vector<std::function<void(bool)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Setting the same state again calls nobody: set(true) on a new port is silent.
    if (online_ == online) return;
    online_ = online;
    for (const auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  for (const auto& fn : listeners) fn(online);
}

}  // namespace obx::platform

// Named events on the host side: listeners by event name, called in registration order on the
// emitting thread. Event names are non-empty and use only ASCII letters, digits, '-', '/', ':' and '_'.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace obx::platform {

bool isValidEventName(std::string_view name);

class EventHub {
 public:
  using Listener = std::function<void(const nlohmann::json& payload)>;

  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);
  // Calls every listener of the event (outside the hub's lock, so a listener may listen or emit).
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    Listener listener;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

}  // namespace obx::platform

/*
 * Keeps all listeners in one vector under a mutex, in the order they were added, and finds them by
 * a linear scan.
 */
#include "platform/events.h"

#include <algorithm>

namespace obx::platform {

bool isValidEventName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids are never reused, so a late unlisten cannot hit a newer listener.
  const std::uint64_t id = nextId_++;
  entries_.push_back(Entry{id, std::move(event), std::move(listener)});
  return id;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void EventHub::emit(std::string_view event, const nlohmann::json& payload) const {
  // Works on a snapshot: a listener removed during the emit may still be called, and one added
  // waits for the next.
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.event == event) listeners.push_back(entry.listener);
    }
  }
  for (const Listener& listener : listeners) listener(payload);
}

}  // namespace obx::platform

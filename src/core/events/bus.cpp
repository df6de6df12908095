#include "core/events/bus.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace obx::core::events {

VaultEventBus::VaultEventBus() : window_(kDedupeWindow) {
  seen_.reserve(kDedupeWindow * 2);
  errorLog_ = [](std::string_view message) { fmt::print(stderr, "{}\n", message); };
}

bool VaultEventBus::remember(const std::string& eventId) {
  if (seen_.contains(eventId)) return false;
  std::string& slot = window_[windowNext_];
  if (windowSize_ == kDedupeWindow) {
    seen_.erase(slot);
  } else {
    ++windowSize_;
  }
  slot.assign(eventId);
  seen_.insert(slot);
  windowNext_ = (windowNext_ + 1) % kDedupeWindow;
  return true;
}

bool VaultEventBus::publish(const VaultEventEnvelope& envelope) {
  if (!remember(envelope.eventId)) return false;
  ++deliveryDepth_;
  const std::size_t count = entries_.size();
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = entries_[i];
    if (entry.removed) continue;
    try {
      entry.listener(envelope);
    } catch (const std::exception& ex) {
      reportFailure(envelope, ex.what());
    } catch (...) {
      reportFailure(envelope, "unknown exception");
    }
  }
  if (uiForwarder_) {
    try {
      uiForwarder_(kVaultEventUiName, toJson(envelope));
    } catch (const std::exception& ex) {
      reportFailure(envelope, ex.what());
    } catch (...) {
      reportFailure(envelope, "unknown exception");
    }
  }
  if (--deliveryDepth_ == 0 && needsCompaction_) compact();
  return true;
}

void VaultEventBus::reportFailure(const VaultEventEnvelope& envelope, std::string_view what) {
  // The payload is not logged: it may hold record content.
  const auto message =
      fmt::format("vault event listener failed on {} ({}): {}", envelope.type(), envelope.eventId, what);
  try {
    if (errorLog_) errorLog_(message);
  } catch (...) {
  }
}

Unsubscribe VaultEventBus::subscribe(VaultEventListener listener, const void* identity) {
  if (identity) {
    for (const auto& entry : entries_) {
      if (!entry.removed && entry.identity == identity) {
        return [this, id = entry.id] { remove(id); };
      }
    }
  }
  const std::uint64_t id = nextId_++;
  entries_.push_back(Entry{id, identity, std::move(listener)});
  return [this, id] { remove(id); };
}

void VaultEventBus::remove(std::uint64_t id) {
  for (auto& entry : entries_) {
    if (entry.id == id && !entry.removed) {
      entry.removed = true;
      needsCompaction_ = true;
      break;
    }
  }
  if (deliveryDepth_ == 0 && needsCompaction_) compact();
}

void VaultEventBus::compact() {
  std::erase_if(entries_, [](const Entry& e) { return e.removed; });
  needsCompaction_ = false;
}

void VaultEventBus::setUiForwarder(std::function<void(std::string_view, const Json&)> forwarder) {
  uiForwarder_ = std::move(forwarder);
}

void VaultEventBus::setErrorLog(std::function<void(std::string_view)> log) { errorLog_ = std::move(log); }

std::size_t VaultEventBus::listenerCount() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.removed ? 0 : 1;
  return n;
}

VaultEventBus& vaultEventBus() {
  static auto* bus = new VaultEventBus();
  return *bus;
}

bool publishVaultEvent(const VaultEventEnvelope& envelope) { return vaultEventBus().publish(envelope); }

void emitVaultEvent(const VaultEventEnvelope& envelope) { vaultEventBus().publish(envelope); }

Unsubscribe subscribeVaultEvents(VaultEventListener listener, const void* identity) {
  return vaultEventBus().subscribe(std::move(listener), identity);
}

}  // namespace obx::core::events

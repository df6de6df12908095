/*
 * Delivers an envelope by first recording its id, then calling the live listeners, then the UI
 * forwarder. The id history is a ring of strings and hashes plus a hash index of ring positions;
 * both change together, so a probe reaches any id still held. Unsubscribing only marks an entry,
 * and marked entries are erased once no delivery is on the stack. Because ids are recorded before
 * listeners run, a listener that publishes the same envelope again gets false.
 */
#include "core/events/bus.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace obx::core::events {

// Stored positions run from 0 to 499, and -1 marks a free slot.
static_assert(VaultEventBus::kDedupeWindow < 32768, "ring positions are stored as int16");

VaultEventBus::VaultEventBus() : window_(kDedupeWindow), windowHash_(kDedupeWindow), index_(kIndexSize, -1) {
  errorLog_ = [](std::string_view message) { fmt::print(stderr, "{}\n", message); };
}

// Probes from the hash's low 10 bits until a match or a free slot. At most 500 of the 1024 slots
// are in use, so the loop ends.
bool VaultEventBus::seen(const std::string& eventId, std::size_t hash) const {
  for (std::size_t i = hash & (kIndexSize - 1);; i = (i + 1) & (kIndexSize - 1)) {
    const int pos = index_[i];
    if (pos < 0) return false;
    if (windowHash_[pos] == hash && window_[pos] == eventId) return true;
  }
}

void VaultEventBus::indexInsert(std::size_t ringPos) {
  std::size_t i = windowHash_[ringPos] & (kIndexSize - 1);
  while (index_[i] >= 0) i = (i + 1) & (kIndexSize - 1);
  index_[i] = static_cast<std::int16_t>(ringPos);
}

void VaultEventBus::indexErase(std::size_t ringPos) {
  constexpr std::size_t mask = kIndexSize - 1;
  std::size_t hole = windowHash_[ringPos] & mask;
  while (index_[hole] != static_cast<std::int16_t>(ringPos)) hole = (hole + 1) & mask;
  // Move later members of the probe run back into the hole when their home slot allows it.
  for (std::size_t j = (hole + 1) & mask; index_[j] >= 0; j = (j + 1) & mask) {
    const std::size_t home = windowHash_[index_[j]] & mask;
    // A member may fill the hole unless its home lies after the hole and at or before its own
    // slot. With hole 5 and j 7, home 4 moves but home 6 stays, since a probe from 6 would miss
    // slot 5.
    const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = -1;
}

bool VaultEventBus::remember(const std::string& eventId) {
  const std::size_t hash = std::hash<std::string_view>{}(eventId);
  if (seen(eventId, hash)) return false;
  const std::size_t pos = windowNext_;
  if (windowSize_ == kDedupeWindow) {
    // The erase finds its slot through the old hash, so it must run before that hash is
    // overwritten.
    indexErase(pos);
  } else {
    ++windowSize_;
  }
  window_[pos].assign(eventId);
  windowHash_[pos] = hash;
  indexInsert(pos);
  windowNext_ = (windowNext_ + 1) % kDedupeWindow;
  return true;
}

bool VaultEventBus::publish(const VaultEventEnvelope& envelope) {
  if (!remember(envelope.eventId)) return false;
  ++deliveryDepth_;
  // Entries are only appended during a delivery, so the first `count` positions stay valid.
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
  // Nested publishes raise the depth; only the outermost may erase entries, as callers up the
  // stack still iterate them.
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
        // The caller gets a remover for the first registration; the new listener is dropped.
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

}  // namespace obx::core::events

// The vault event bus: one per engine (the engine owns it; there is no process-wide bus), shared by
// every vault and every window. Listeners receive
// every published envelope synchronously, in registration order, on the publisher's stack; an
// envelope whose id was among the last 500 published is dropped as a duplicate. A listener that
// throws is logged and skipped: the other listeners still receive the envelope and the publisher,
// whose change is already written, never sees the failure. Publishing is re-entrant (a listener
// may publish); a listener registered during a delivery first receives the next envelope.
// All calls belong on the engine's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/envelope.h"

namespace obx::core::events {

using VaultEventListener = std::function<void(const VaultEventEnvelope&)>;
using Unsubscribe = std::function<void()>;

// The name of the one UI event that carries every published envelope (as JSON) to the windows.
inline constexpr std::string_view kVaultEventUiName = "obx-vault-event";

class VaultEventBus {
 public:
  static constexpr std::size_t kDedupeWindow = 500;

  VaultEventBus();
  VaultEventBus(const VaultEventBus&) = delete;
  VaultEventBus& operator=(const VaultEventBus&) = delete;

  // False when the id was seen within the window (nothing delivered), true once delivered.
  bool publish(const VaultEventEnvelope& envelope);

  // Registers `listener`; the returned function removes it (calling it again is harmless). With an
  // `identity`, a second registration under the same identity keeps the first one.
  Unsubscribe subscribe(VaultEventListener listener, const void* identity = nullptr);

  // The UI hook: called after the listeners with every delivered envelope in its JSON form.
  void setUiForwarder(std::function<void(std::string_view eventName, const Json& envelope)> forwarder);

  // Where listener failures are reported (standard error by default).
  void setErrorLog(std::function<void(std::string_view message)> log);

  std::size_t listenerCount() const;

 private:
  struct Entry {
    std::uint64_t id;
    const void* identity;
    VaultEventListener listener;
    bool removed = false;
  };

  bool remember(const std::string& eventId);
  void remove(std::uint64_t id);
  void compact();
  void reportFailure(const VaultEventEnvelope& envelope, std::string_view what);

  // Stable element addresses: a listener may subscribe while it runs.
  std::deque<Entry> entries_;
  std::uint64_t nextId_ = 1;
  int deliveryDepth_ = 0;
  bool needsCompaction_ = false;

  // The de-duplication window: a ring of the last kDedupeWindow ids and an open-addressing index
  // (linear probing, backward-shift deletion) of ring positions by id hash, so that remembering an id
  // allocates nothing once the ring has filled.
  static constexpr std::size_t kIndexSize = 1024;
  bool seen(const std::string& eventId, std::size_t hash) const;
  void indexInsert(std::size_t ringPos);
  void indexErase(std::size_t ringPos);

  std::vector<std::string> window_;
  std::vector<std::size_t> windowHash_;
  std::size_t windowNext_ = 0;
  std::size_t windowSize_ = 0;
  std::vector<std::int16_t> index_;  // ring position or -1

  std::function<void(std::string_view, const Json&)> uiForwarder_;
  std::function<void(std::string_view)> errorLog_;
};

}  // namespace obx::core::events

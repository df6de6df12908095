// The report of a merge with source "sync": what each step changed, as lists per section, and its
// publication as vault events. Up to 32 entries publish one event per entry (metadata sections,
// templates, presets, replica devices, peer connections, items, links, drafts, origins, contacts,
// inbox, tags, attachments, each list in its order); more publish one summary per section that has
// entries. Every event carries the origin {kind "sync-replica", serverTime} and the report's
// correlation id as both causation and correlation id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events/bus.h"

namespace obx::core::sync {

inline constexpr std::size_t kMergeReportEventLimit = 32;

class MergeReport {
 public:
  MergeReport(std::string vaultId, int64_t serverTime, std::string correlationId);

  // The list `name` of `section` ("items"/"changes", "contacts"/"deletes", ...).
  void add(std::string_view section, std::string_view name, nlohmann::json entry);
  void addChangedStoreKey(const std::string& storeKey);
  // The total count of entries of every list.
  std::size_t size() const;
  // Concatenates every list, keeps the larger server time and this report's correlation id, and
  // unites the changed store keys.
  void combine(const MergeReport& other);
  const nlohmann::json& value() const { return value_; }

 private:
  nlohmann::json value_;
};

// Publishes the report (nothing when it is empty).
void publishSyncMergeReport(events::VaultEventBus& bus, const MergeReport& report);

}  // namespace obx::core::sync

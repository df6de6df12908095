// A sync port that records its calls, as "schedule <vault>" and "tombstone <vault> <kind> <id> <time>".
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/contacts/service/contacts_sync_port.h"

namespace obx::core::contacts::testing {

class RecordingSyncPort final : public ContactsSyncPort {
 public:
  void scheduleSyncIfEnabled(const std::string& vaultId) override { calls.push_back("schedule " + vaultId); }
  void recordSyncTombstone(const std::string& vaultId, std::string_view kind, const std::string& id,
                           int64_t deletedAt) override {
    calls.push_back(fmt::format("tombstone {} {} {} {}", vaultId, kind, id, deletedAt));
  }
  std::vector<std::string> calls;
};

}  // namespace obx::core::contacts::testing

// Test fixture: an app-data folder with a vault database per vault, the writer election pointed at
// it, the engine's security log over it, and a recorder of published vault events.
#pragma once

#include <string>
#include <vector>

#include "core/data/data_test_support.h"
#include "core/events/activity_log.h"
#include "core/events/test_support.h"
#include "core/events/writer.h"

namespace obx::core::session::testing_support {

struct SessionEnv {
  data::testing_support::DataEnv data;
  events::SecurityActivityLog log{[this](const std::string& vaultId) { return data.client.openVaultDb(vaultId); },
                                  [] { return std::optional<std::string>(); }};
  events::testing::Recorder recorder;

  SessionEnv() {
    events::setVaultDatabasePathResolver(
        [this](std::string_view vaultId) { return data.dbFile(std::string(vaultId)).string(); });
    std::filesystem::create_directories(data.dir.path() / "obx" / "vaults");
    events::installSecurityActivityLog(&log);
  }
  ~SessionEnv() {
    events::resetWriterState();
    events::installSecurityActivityLog(nullptr);
  }

  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events) out.emplace_back(e.type());
    return out;
  }
  std::vector<std::string> logKinds(const std::string& vaultId) {
    std::vector<std::string> out;
    for (const auto& entry : log.listAllSecurityActivity(vaultId)) out.push_back(entry.eventType);
    return out;
  }
};

}  // namespace obx::core::session::testing_support

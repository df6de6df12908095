// Helpers shared by the event tests.
#pragma once

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/events/bus.h"

namespace obx::core::events::testing {

inline nlohmann::json loadTestData(const std::string& name) {
  std::ifstream in(std::string(OBX_SOURCE_DIR) + "/src/core/events/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Records every envelope published on `bus` while it lives.
class Recorder {
 public:
  explicit Recorder(VaultEventBus& bus)
      : unsubscribe_(bus.subscribe([this](const VaultEventEnvelope& e) { events.push_back(e); })) {}
  ~Recorder() { unsubscribe_(); }
  std::vector<VaultEventEnvelope> events;

 private:
  Unsubscribe unsubscribe_;
};

}  // namespace obx::core::events::testing

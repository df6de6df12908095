// The page's device preferences over the device key-value store.
//
// The page reads and writes only its own preference keys (a fixed table), and reads the path a
// vault's last backup was saved to; every other key of the store (engine state such as feature
// toggles' storage) stays out of its reach.
#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/util/error_codes.h"
#include "core/util/text_limits.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

constexpr std::array<std::string_view, 5> kPagePreferenceKeys = {
    "obx-desktop-global-lock-shortcut",
    "obx-desktop-global-search-shortcut",
    "obx-lock-on-app-background",
    "obx-inbox-app-badge-enabled",
    "obx-screen-capture-protection",
};
constexpr std::string_view kBackupPathPrefix = "backup-path:";

bool writable(std::string_view key) {
  return std::find(kPagePreferenceKeys.begin(), kPagePreferenceKeys.end(), key) != kPagePreferenceKeys.end();
}

bool readable(std::string_view key) {
  return writable(key) || (key.size() > kBackupPathPrefix.size() && key.substr(0, kBackupPathPrefix.size()) == kBackupPathPrefix);
}

Result<void> unknownKey(const std::string& key) {
  return fail(codes::kUnknownDevicePreference, "Unknown device preference: " + key);
}

}  // namespace

void registerDeviceCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {keys: [..]} -> {key: text | null}
  table.core("device.readPreferences", [engine](Call& call) -> Result<Json> {
    auto keys = call.args().textList("keys");
    if (!keys) return fail(keys.error());
    Json values = Json::object();
    for (const std::string& key : keys.value()) {
      if (!readable(key)) return unknownKey(key).failure();
      std::optional<std::string> value = engine->deviceKv().read(key);
      values[key] = value ? Json(*value) : Json(nullptr);
    }
    return values;
  });
  // {key, value: text | null}: null removes the key.
  table.core("device.writePreference", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto key = args.text("key");
    if (!key) return fail(key.error());
    if (!writable(key.value())) return unknownKey(key.value()).failure();
    auto value = args.optionalText("value");
    if (!value) return fail(value.error());
    if (value.value()) {
      if (value.value()->size() > core::kMaxPreferenceValueBytes)
        return fail(core::kPreferenceTooLarge, "A device preference can hold at most 16 KiB.");
      engine->deviceKv().write(key.value(), *value.value());
    } else {
      engine->deviceKv().remove(key.value());
    }
    return Json(nullptr);
  });
}

}  // namespace obx::app

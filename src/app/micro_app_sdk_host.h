// The engine's side of the micro-app bridge: the bridge over the engine's own services (the unlocked
// vault of the session, the item service and repository, the writer role, the vault event bus). The
// vault's feeds and the contacts' shared profiles are ports a feeds service and a profile service
// connect (setFeedsPort, setProfilePort); until one does, feed requests and profile reads (with the
// feature on) answer INTERNAL.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/microapps/micro_app_assets.h"
#include "core/microapps/sdk_bridge.h"
#include "core/microapps/sdk_feeds.h"
#include "platform/micro_app_assets.h"

namespace obx::app {

class Engine;

// The page event that carries one binding's pushes: the prefix followed by the binding id.
inline constexpr std::string_view kMicroAppSdkEventPrefix = "obx-microapp-sdk:";
std::string microAppSdkEventName(std::string_view bindingId);

class MicroAppSdkHost {
 public:
  explicit MicroAppSdkHost(Engine& engine);
  ~MicroAppSdkHost();

  core::microapps::SdkHostBridge& bridge() { return *bridge_; }
  // The feeds service's port (null: none); the caller keeps it alive while it is set.
  void setFeedsPort(core::microapps::SdkFeedsPort* feeds) { bridge_->setFeedsPort(feeds); }
  void setProfilePort(core::microapps::SdkProfilePort* profile) { bridge_->setProfilePort(profile); }

  // Whose files the frames may load: the unlocked vault (set by every unlock, cleared by every lock)
  // and the app whose frame the bridge is bound to (set by every binding, cleared when it ends).
  // Read from the web view backends' threads, hence its own lock.
  void setServedVault(std::optional<std::string> vaultId) {
    std::lock_guard lock(servedMutex_);
    servedVault_ = std::move(vaultId);
  }
  void setServedApp(std::optional<std::string> appId) {
    std::lock_guard lock(servedMutex_);
    servedApp_ = std::move(appId);
  }
  std::optional<core::microapps::MicroAppAssetScope> servedScope() const {
    std::lock_guard lock(servedMutex_);
    if (!servedVault_ || !servedApp_) return std::nullopt;
    return core::microapps::MicroAppAssetScope{*servedVault_, *servedApp_};
  }

 private:
  class VaultPort;
  class FeaturePort;
  std::unique_ptr<VaultPort> vault_;
  std::unique_ptr<FeaturePort> profileFallback_;
  std::unique_ptr<core::microapps::SdkHostBridge> bridge_;
  mutable std::mutex servedMutex_;
  std::optional<std::string> servedVault_;
  std::optional<std::string> servedApp_;
};

// The program's micro-app file service over this engine (see core/microapps/micro_app_assets.h); it
// holds the engine weakly.
platform::MicroAppAssetProvider microAppAssetProvider(std::weak_ptr<Engine> engine);

}  // namespace obx::app

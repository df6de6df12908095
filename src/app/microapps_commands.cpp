// Micro-apps: staging a bundle (bytes from the page, or a file the user chose in the open dialog, or
// the built-in sample), installing or dropping the staged bundle, uninstalling, and the installed list
// with the number of apps whose files are missing on this device. The staged bundle's files stay in
// the engine; the page sees its manifest, display name and whether it is unsigned.
//
// The running app's bridge: the page binds its frame to an installed app (the grants are read here,
// from the app's record in the vault, never taken from the page), forwards each of the frame's
// requests with the binding id and posts back the answer; the binding's pushes arrive as one named
// event per binding.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/micro_app_sdk_host.h"
#include "platform/application.h"
#include "core/i18n/translator.h"
#include "core/microapps/micro_app_bundle.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
using core::microapps::BundleLimits;
using core::microapps::MicroAppFiles;
using core::microapps::SdkManifestParseError;
using core::microapps::StagingResult;

std::string microAppsVaultArg(Engine& engine, Call& call) {
  const std::string vaultId = take(call.args().text("vaultId"));
  if (engine.unlockedVault() != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  if (!engine.featureToggles().isFeatureEnabled("microApps"))
    throw core::Error("feature_disabled", "Micro-apps are turned off for this vault.");
  return vaultId;
}

std::string writableMicroAppsVaultArg(Engine& engine, Call& call) {
  const std::string vaultId = microAppsVaultArg(engine, call);
  engine.writer().assertWritable(vaultId);
  return vaultId;
}

Json installedAppsJson(Engine& engine) { return Json{{"apps", engine.microApps().installedApps()}}; }

StagingResult bundleTooLarge(const BundleLimits& limits) {
  return StagingResult::manifestError(
      SdkManifestParseError("bundle", "bundle larger than " + std::to_string(limits.maxArchiveBytes >> 20) + " MiB"));
}

// The archive's bytes from {dataBase64} or a picked {path}, refused past the archive limit before
// they are read whole. Nothing (with `refusal` set) for a bundle too large.
std::optional<Bytes> bundleArchiveBytes(Engine& engine, Call& call, const BundleLimits& limits,
                                  std::optional<StagingResult>& refusal) {
  const auto path = take(call.args().optionalText("path"));
  if (path) {
    if (!engine.isPickedFile(*path))
      throw core::Error("file_not_picked", "Only a file chosen in the open dialog can be installed.");
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec) throw core::Error("file_unreadable", "Could not read the chosen file.");
    if (size > limits.maxArchiveBytes) {
      refusal = bundleTooLarge(limits);
      return std::nullopt;
    }
    std::ifstream in(*path, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw core::Error("file_unreadable", "Could not read the chosen file.");
    return bytes;
  }
  const std::string data = take(call.args().text("dataBase64"));
  if (data.size() / 4 * 3 > limits.maxArchiveBytes + 3) {
    refusal = bundleTooLarge(limits);
    return std::nullopt;
  }
  try {
    return util::base64Decode(data);
  } catch (const std::exception&) {
    throw core::Error("invalid_bundle_data", "The bundle's data is not Base64.");
  }
}

// The grants of an installed app, from its record in the vault's metadata.
std::vector<std::string> installedGrants(Engine& engine, const std::string& vaultId, const std::string& appId) {
  for (const auto& record : engine.microApps().listRecords(vaultId)) {
    if (!record.is_object() || record.value("appId", "") != appId) continue;
    std::vector<std::string> granted;
    const auto permissions = record.find("grantedPermissions");
    if (permissions != record.end() && permissions->is_array())
      for (const auto& slug : *permissions)
        if (slug.is_string()) granted.push_back(slug.get<std::string>());
    return granted;
  }
  throw core::Error("app_not_installed", "This micro-app is not installed in the vault.");
}

}  // namespace

std::string microAppSdkEventName(std::string_view bindingId) {
  return std::string(kMicroAppSdkEventPrefix) + std::string(bindingId);
}

void registerMicroAppsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {apps, missingBundles}: the records of the unlocked vault, and how many lack their files here.
  addCoreCommand(table, "microapps.refreshMicroApps", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const std::size_t missing = engine->microApps().refresh(vaultId);
    return Json{{"apps", engine->microApps().installedApps()}, {"missingBundles", missing}};
  });
  addCoreCommand(table, "microapps.stageMicroAppBundle", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const BundleLimits limits;
    std::optional<StagingResult> refusal;
    const auto bytes = bundleArchiveBytes(*engine, call, limits, refusal);
    if (!bytes) {
      engine->microApps().dropStaged();
      return refusal->toJson();
    }
    MicroAppFiles files;
    try {
      files = core::microapps::unzipMicroAppBundle(*bytes, limits);
    } catch (const SdkManifestParseError& e) {
      engine->microApps().dropStaged();
      return StagingResult::manifestError(e).toJson();
    }
    return engine->microApps().stage(vaultId, std::move(files), std::nullopt, std::nullopt).toJson();
  });
  addCoreCommand(table, "microapps.stageHelloMicroApp", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    return engine->microApps().stageHello(vaultId).toJson();
  });
  addCoreCommand(table, "microapps.installStagedMicroApp", [engine](Call& call) -> Json {
    const std::string vaultId = writableMicroAppsVaultArg(*engine, call);
    engine->microApps().installStaged(vaultId);
    return installedAppsJson(*engine);
  });
  addCoreCommand(table, "microapps.dropStagedMicroApp", [engine](Call&) -> Json {
    engine->microApps().dropStaged();
    return nullptr;
  });
  addCoreCommand(table, "microapps.uninstallMicroApp", [engine](Call& call) -> Json {
    const std::string vaultId = writableMicroAppsVaultArg(*engine, call);
    const std::string appId = take(call.args().text("appId"));
    engine->microApps().uninstall(vaultId, appId);
    return installedAppsJson(*engine);
  });
  // {vaultId, appId} -> {bindingId, event}: binds the running frame (replacing any other binding).
  addCoreCommand(table, "microapps.bindSdkHost", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const std::string appId = take(call.args().text("appId"));
    auto granted = installedGrants(*engine, vaultId, appId);
    platform::Application& app = call.app;
    const std::string bindingId = engine->microAppSdk().bridge().bind(
        vaultId, appId, std::move(granted),
        [&app](const std::string& id, const Json& push) { app.emitTo("main", microAppSdkEventName(id), push); });
    return Json{{"bindingId", bindingId}, {"event", microAppSdkEventName(bindingId)}};
  });
  addCoreCommand(table, "microapps.unbindSdkHost", [engine](Call& call) -> Json {
    engine->microAppSdk().bridge().unbind(take(call.args().text("bindingId")));
    return nullptr;
  });
  // {bindingId, request} -> the answer to post into the frame, or null for none.
  addCoreCommand(table, "microapps.sdkRequest", [engine](Call& call) -> Json {
    const std::string bindingId = take(call.args().text("bindingId"));
    const Json request = take(call.args().optionalAny("request")).value_or(Json());
    auto answer = engine->microAppSdk().bridge().handle(bindingId, request);
    return answer ? std::move(*answer) : Json(nullptr);
  });
  addCoreCommand(table, "microapps.readInstalledManifest", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const std::string appId = take(call.args().text("appId"));
    const auto manifest = engine->microApps().readInstalledManifest(vaultId, appId);
    return manifest ? manifest->toJson() : Json(nullptr);
  });
}

}  // namespace obx::app

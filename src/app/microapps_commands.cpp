// Micro-apps: staging a bundle (bytes from the page, or a file the user chose in the open dialog, or
// the built-in sample), installing or dropping the staged bundle, uninstalling, and the installed list
// with the number of apps whose files are missing on this device. The staged bundle's files stay in
// the engine; the page sees its manifest, display name and whether it is unsigned.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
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

}  // namespace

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
  addCoreCommand(table, "microapps.readInstalledManifest", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const std::string appId = take(call.args().text("appId"));
    const auto manifest = engine->microApps().readInstalledManifest(vaultId, appId);
    return manifest ? manifest->toJson() : Json(nullptr);
  });
}

}  // namespace obx::app

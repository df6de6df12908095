// Micro-apps: staging a bundle (bytes from the page, or a file the user chose in the open dialog, or
// the built-in sample), installing or dropping the staged bundle, uninstalling, and the installed list
// with the number of apps whose files are missing on this device. The staged bundle's files stay in
// the engine; the page sees its manifest, display name and whether it is unsigned.
//
// The running app's bridge: the page binds its frame to an installed app (the grants are read here,
// from the app's record in the vault, never taken from the page), forwards each of the frame's
// requests with the binding id and posts back the answer; the binding's pushes arrive as one named
// event per binding.
//
// The signed catalogue: listing it, staging one of its apps (the entry the page hands back is parsed
// and its signature checked again here), and resolving an install hint into an installed app's route
// or a staged install. These wait for the network off the core strand and come back to it to read
// the vault and to stage.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/micro_app_sdk_feeds.h"
#include "app/micro_app_sdk_host.h"
#include "platform/application.h"
#include "core/i18n/translator.h"
#include "core/microapps/catalogue.h"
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
namespace asio = platform::asio;
namespace microapps = core::microapps;

void assertMicroAppsVault(Engine& engine, const std::string& vaultId) {
  if (engine.unlockedVault() != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  if (!engine.featureToggles().isFeatureEnabled("microApps"))
    throw core::Error("feature_disabled", "Micro-apps are turned off for this vault.");
}

std::string microAppsVaultArg(Engine& engine, Call& call) {
  std::string vaultId = take(call.args().text("vaultId"));
  assertMicroAppsVault(engine, vaultId);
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

constexpr const char* kHelloAppId = "obx-app-hello";

asio::awaitable<MicroAppCatalogueSettings> catalogueSettingsOnCore(std::shared_ptr<Engine> engine, std::string vaultId) {
  assertMicroAppsVault(*engine, vaultId);
  co_return engine->microAppCatalogue();
}

asio::awaitable<Json> stageOnCore(std::shared_ptr<Engine> engine, std::string vaultId, MicroAppFiles files, Json signPubJwk,
                                  std::string displayName) {
  assertMicroAppsVault(*engine, vaultId);
  co_return engine->microApps().stage(vaultId, std::move(files), std::move(signPubJwk), std::move(displayName)).toJson();
}

asio::awaitable<Json> stageHelloOnCore(std::shared_ptr<Engine> engine, std::string vaultId, Json signPubJwk,
                                       std::string displayName) {
  assertMicroAppsVault(*engine, vaultId);
  co_return engine->microApps().stageHello(vaultId, std::move(displayName), std::move(signPubJwk)).toJson();
}

// Stages a verified entry: the sample from the program's own files, any other app downloaded.
asio::awaitable<Json> stageCatalogEntry(platform::Application& app, std::shared_ptr<Engine> engine, std::string vaultId,
                                        MicroAppCatalogueSettings settings, microapps::MicroAppCatalogEntry entry) {
  Json staged;
  if (entry.id == kHelloAppId) {
    auto work = stageHelloOnCore(engine, vaultId, entry.signPubJwk, entry.name);
    staged = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(work), asio::use_awaitable);
    co_return staged;
  }
  auto download = downloadCatalogBundle(std::move(settings), entry);
  DownloadedBundle bundle;
  bundle = co_await std::move(download);
  if (const auto* code = std::get_if<std::string>(&bundle)) co_return Json{{"ok", false}, {"code", *code}};
  auto work = stageOnCore(engine, vaultId, std::move(std::get<MicroAppFiles>(bundle)), entry.signPubJwk, entry.name);
  staged = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(work), asio::use_awaitable);
  co_return staged;
}

Json catalogEntriesJson(const MicroAppCatalog& catalog) {
  if (!catalog) return Json{{"offline", true}, {"entries", Json::array()}};
  Json entries = Json::array();
  for (const auto& entry : *catalog) entries.push_back(entry.toJson());
  return Json{{"offline", false}, {"entries", std::move(entries)}};
}

asio::awaitable<Json> listCatalog(platform::Application& app, std::shared_ptr<Engine> engine, std::string vaultId) {
  auto start = catalogueSettingsOnCore(engine, vaultId);
  MicroAppCatalogueSettings settings;
  settings = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(start), asio::use_awaitable);
  const std::string url = settings.catalogUrl;
  auto fetch = fetchMicroAppCatalog(settings, url);
  MicroAppCatalog catalog;
  catalog = co_await std::move(fetch);
  co_return catalogEntriesJson(catalog);
}

asio::awaitable<Json> stageFromCatalog(platform::Application& app, std::shared_ptr<Engine> engine, std::string vaultId,
                                       Json entryJson) {
  auto start = catalogueSettingsOnCore(engine, vaultId);
  MicroAppCatalogueSettings settings;
  settings = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(start), asio::use_awaitable);
  std::optional<microapps::MicroAppCatalogEntry> entry;
  try {
    entry = microapps::parseMicroAppCatalogEntry(entryJson, settings.hosts);
  } catch (const SdkManifestParseError&) {
  }
  if (!entry || !microapps::verifyCatalogEntrySignature(*entry))
    throw core::Error("catalog_entry_invalid", "The catalogue entry does not carry a valid signature.");
  auto work = stageCatalogEntry(app, engine, std::move(vaultId), std::move(settings), std::move(*entry));
  Json staged;
  staged = co_await std::move(work);
  co_return staged;
}

// What resolving a hint needs from the core strand: a failure code, or the installed app's route,
// or the settings to fetch the catalogue with.
struct HintStart {
  std::optional<std::string> code;
  std::optional<std::string> resumePath;
  MicroAppCatalogueSettings settings;
};

asio::awaitable<HintStart> hintStartOnCore(std::shared_ptr<Engine> engine, std::optional<std::string> vaultId,
                                           microapps::MicroAppInstallHint hint) {
  HintStart start;
  if (!vaultId || engine->unlockedVault() != *vaultId) {
    start.code = "locked";
    co_return start;
  }
  if (!engine->featureToggles().isFeatureEnabled("microApps")) {
    start.code = "feature_disabled";
    co_return start;
  }
  for (const auto& record : engine->microApps().listRecords(*vaultId)) {
    if (record.is_object() && record.value("appId", "") == hint.requiredMicroAppId) {
      start.resumePath = microapps::microAppRoutePath(hint.requiredMicroAppId, hint.sessionRef);
      co_return start;
    }
  }
  start.settings = engine->microAppCatalogue();
  co_return start;
}

Json hintFailure(const char* code) { return Json{{"ok", false}, {"code", code}}; }

std::string trimmedCatalogUrl(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

asio::awaitable<Json> resolveHint(platform::Application& app, std::shared_ptr<Engine> engine,
                                  std::optional<std::string> vaultId, microapps::MicroAppInstallHint hint) {
  auto first = hintStartOnCore(engine, vaultId, hint);
  HintStart start;
  start = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(first), asio::use_awaitable);
  if (start.code) co_return hintFailure(start.code->c_str());
  if (start.resumePath) co_return Json{{"ok", true}, {"alreadyInstalled", true}, {"resumePath", *start.resumePath}};
  std::string url = hint.catalogUrl ? trimmedCatalogUrl(*hint.catalogUrl) : std::string();
  if (url.empty()) url = start.settings.catalogUrl;
  auto fetch = fetchMicroAppCatalog(start.settings, url);
  MicroAppCatalog catalog;
  catalog = co_await std::move(fetch);
  if (!catalog) co_return hintFailure("offline");
  std::optional<microapps::MicroAppCatalogEntry> entry;
  for (const auto& candidate : *catalog)
    if (candidate.id == hint.requiredMicroAppId) {
      entry = candidate;
      break;
    }
  if (!entry) co_return hintFailure("not_in_catalog");
  Json staged;
  bool failed = false;
  try {
    auto work = stageCatalogEntry(app, engine, *vaultId, start.settings, *entry);
    staged = co_await std::move(work);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed || !staged.is_object() || staged.value("ok", false) != true) co_return hintFailure("install_failed");
  co_return Json{{"ok", true}, {"staged", true}, {"entry", entry->toJson()}, {"pending", std::move(staged)}};
}

// Runs one catalogue command: argument and engine failures become the command's coded error.
template <typename Work>
asio::awaitable<Result<Json>> answerOf(Work work) {
  std::optional<ErrorText> failure;
  Json out;
  try {
    out = co_await std::move(work);
  } catch (const core::Error& e) {
    failure = fail(e.code().empty() ? "micro_app_failed" : e.code(), e.what());
  } catch (const std::exception& e) {
    failure = fail("micro_app_failed", e.what());
  }
  if (failure) co_return *failure;
  co_return out;
}

}  // namespace

std::string microAppSdkEventName(std::string_view bindingId) {
  return std::string(kMicroAppSdkEventPrefix) + std::string(bindingId);
}

void registerMicroAppsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // The bridge's feeds: the engine's feeds service, delivering through the running program. The
  // attach step keeps the port alive as long as the engine.
  if (engine) {
    auto feedsPort = std::make_shared<MicroAppSdkFeeds>(engine);
    engine->microAppSdk().setFeedsPort(feedsPort.get());
    engine->addAttachStep([feedsPort](platform::Application& app) { feedsPort->attach(app); });
  }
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
    // The bound app's files, and no other app's, are served to the frames from now on.
    engine->microAppSdk().setServedApp(appId);
    return Json{{"bindingId", bindingId}, {"event", microAppSdkEventName(bindingId)}};
  });
  addCoreCommand(table, "microapps.unbindSdkHost", [engine](Call& call) -> Json {
    const std::string bindingId = take(call.args().text("bindingId"));
    if (!engine->microAppSdk().bridge().isBound(bindingId)) return nullptr;
    engine->microAppSdk().bridge().unbind(bindingId);
    engine->microAppSdk().setServedApp(std::nullopt);
    return nullptr;
  });
  // {bindingId, request} -> the answer to post into the frame, or null for none.
  addCoreCommand(table, "microapps.sdkRequest", [engine](Call& call) -> Json {
    const std::string bindingId = take(call.args().text("bindingId"));
    const Json request = take(call.args().optionalAny("request")).value_or(Json());
    auto answer = engine->microAppSdk().bridge().handle(bindingId, request);
    return answer ? std::move(*answer) : Json(nullptr);
  });
  // {vaultId} -> {offline, entries}: the verified entries of the build's catalogue, fetched anew.
  table.async("microapps.fetchMicroAppCatalog", [engine](Call call) -> asio::awaitable<Result<Json>> {
    Result<std::string> vaultId = call.args().text("vaultId");
    if (!vaultId) co_return vaultId.failure();
    auto work = listCatalog(call.app, engine, std::move(vaultId).value());
    Result<Json> answer = fail("");
    answer = co_await answerOf(std::move(work));
    co_return answer;
  });
  // {vaultId, entry} -> the staging answer, or {ok: false, code} with bundle_fetch_failed,
  // bundle_integrity_mismatch or manifest_parse.
  table.async("microapps.stageCatalogMicroApp", [engine](Call call) -> asio::awaitable<Result<Json>> {
    Result<std::string> vaultId = call.args().text("vaultId");
    if (!vaultId) co_return vaultId.failure();
    Result<Json> entry = call.args().any("entry");
    if (!entry) co_return entry.failure();
    auto work = stageFromCatalog(call.app, engine, std::move(vaultId).value(), std::move(entry).value());
    Result<Json> answer = fail("");
    answer = co_await answerOf(std::move(work));
    co_return answer;
  });
  // {vaultId (null while locked), hint} -> {ok: false, code} | {ok, alreadyInstalled, resumePath} |
  // {ok, staged, entry, pending}. A hint that does not parse is a manifest_parse error.
  table.async("microapps.resolveMicroAppInstallHint", [engine](Call call) -> asio::awaitable<Result<Json>> {
    Result<std::optional<std::string>> vaultId = call.args().optionalText("vaultId");
    if (!vaultId) co_return vaultId.failure();
    Result<Json> hintJson = call.args().any("hint");
    if (!hintJson) co_return hintJson.failure();
    std::optional<microapps::MicroAppInstallHint> hint;
    std::optional<ErrorText> refused;
    try {
      hint = microapps::parseMicroAppInstallHint(hintJson.value());
    } catch (const SdkManifestParseError& e) {
      refused = fail(e.code(), e.what());
    }
    if (refused) co_return *refused;
    auto work = resolveHint(call.app, engine, std::move(vaultId).value(), std::move(*hint));
    Result<Json> answer = fail("");
    answer = co_await answerOf(std::move(work));
    co_return answer;
  });
  addCoreCommand(table, "microapps.readInstalledManifest", [engine](Call& call) -> Json {
    const std::string vaultId = microAppsVaultArg(*engine, call);
    const std::string appId = take(call.args().text("appId"));
    const auto manifest = engine->microApps().readInstalledManifest(vaultId, appId);
    return manifest ? manifest->toJson() : Json(nullptr);
  });
}

}  // namespace obx::app

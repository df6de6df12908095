#include "core/microapps/micro_app_store.h"

#include "core/microapps/hello_fixture.h"

namespace obx::core::microapps {

using Json = nlohmann::json;

Json MicroAppStore::listRecords(const std::string& vaultId) {
  const auto section = s_.meta.getMetaSection(vaultId, "prefs.microApps");
  if (!section || !section->is_object()) return Json::array();
  const Json apps = section->value("apps", Json::array());
  return apps.is_array() ? apps : Json::array();
}

void MicroAppStore::saveRecords(const std::string& vaultId, const Json& records) {
  s_.meta.updateVaultMeta(vaultId, Json{{"installedMicroAppsJson", vaults::serializeInstalledMicroApps(records)}});
}

void MicroAppStore::setState(const std::string& vaultId, const Json& records) {
  saveRecords(vaultId, records);
  installed_ = listRecords(vaultId);
}

StagingResult MicroAppStore::stage(const std::string& vaultId, MicroAppFiles files, std::optional<Json> signPubJwk,
                                   std::optional<std::string> displayName) {
  staged_.reset();
  const Json records = listRecords(vaultId);
  auto result = stageMicroAppFiles(
      std::move(files),
      [&records](const std::string& id) {
        for (const auto& r : records)
          if (r.value("appId", "") == id) return true;
        return false;
      },
      std::move(signPubJwk), std::move(displayName));
  if (result.ok) {
    // The engine holds the files; the answer keeps only what it shows.
    staged_ = std::move(*result.pending);
    result.pending = StagedMicroAppInstall{staged_->manifest, {}, staged_->signPubJwk, staged_->displayName};
  }
  return result;
}

StagingResult MicroAppStore::stageHello(const std::string& vaultId, std::string displayName,
                                        std::optional<nlohmann::json> signPubJwk) {
  MicroAppFiles files;
  for (const char* name : {"manifest.json", "index.html", "app.js"}) {
    const auto text = embeddedHelloFile(name);
    if (!text) throw Error("hello_unavailable", "Hello pilot fixture is unavailable.");
    files.set(name, Bytes(text->begin(), text->end()));
  }
  return stage(vaultId, std::move(files), std::move(signPubJwk), std::move(displayName));
}

void MicroAppStore::install(const std::string& vaultId, const StagedMicroAppInstall& staged) {
  const auto& m = staged.manifest;
  assertMicroAppStorageId(m.id);
  for (const auto& [path, bytes] : staged.files.entries()) assertMicroAppRelativePath(path);
  auto& fs = s_.layout.fs();
  s_.layout.ensureVaultDirs(vaultId);
  const std::string appDir = s_.layout.vaultMicroAppBundleDir(vaultId, m.id);
  if (!fs.exists(appDir)) fs.mkdir(appDir, true);
  for (const auto& [path, bytes] : staged.files.entries()) {
    std::string dir = appDir;
    std::size_t start = 0;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      dir += "/" + path.substr(start, slash - start);
      if (!fs.exists(dir)) fs.mkdir(dir, false);
      start = slash + 1;
    }
    fs.writeFile(dir + "/" + path.substr(start),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  Json record = {{"appId", m.id},
                 {"manifestVersion", m.version},
                 {"installedAt", s_.nowMs()},
                 {"grantedPermissions", m.permissions}};
  if (m.routes) record["routes"] = m.toJson()["routes"];
  Json records = listRecords(vaultId);
  bool replaced = false;
  for (auto& r : records) {
    if (r.value("appId", "") == m.id) {
      r = record;
      replaced = true;
    }
  }
  if (!replaced) records.push_back(record);
  setState(vaultId, records);
}

void MicroAppStore::installStaged(const std::string& vaultId) {
  if (!staged_) throw Error("nothing_staged", "No app is waiting to be installed.");
  const StagedMicroAppInstall staged = std::move(*staged_);
  staged_.reset();
  install(vaultId, staged);
}

void MicroAppStore::uninstall(const std::string& vaultId, const std::string& appId) {
  assertMicroAppStorageId(appId);
  auto& fs = s_.layout.fs();
  const std::string appDir = s_.layout.vaultMicroAppBundleDir(vaultId, appId);
  if (fs.exists(appDir)) fs.remove(appDir, true);
  Json records = Json::array();
  for (const auto& r : listRecords(vaultId))
    if (r.value("appId", "") != appId) records.push_back(r);
  setState(vaultId, records);
}

std::optional<MicroAppManifest> MicroAppStore::readInstalledManifest(const std::string& vaultId,
                                                                     const std::string& appId) {
  try {
    assertMicroAppStorageId(appId);
    MicroAppFiles one;
    const std::string file = s_.layout.vaultMicroAppBundleDir(vaultId, appId) + "/manifest.json";
    if (!s_.layout.fs().exists(file)) return std::nullopt;
    one.set("manifest.json", s_.layout.fs().readFile(file));
    // The same reading as staging, without the entry checks.
    const Bytes& bytes = *one.find("manifest.json");
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parseMicroAppManifest(parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool MicroAppStore::bundleExists(const std::string& vaultId, const std::string& appId) {
  try {
    return s_.layout.fs().exists(s_.layout.vaultMicroAppBundleDir(vaultId, appId));
  } catch (const std::exception&) {
    return false;
  }
}

std::size_t MicroAppStore::refresh(const std::string& vaultId) {
  installed_ = listRecords(vaultId);
  std::size_t missing = 0;
  for (const auto& r : installed_)
    if (!bundleExists(vaultId, r.value("appId", ""))) ++missing;
  return missing;
}

void MicroAppStore::resetOnLock() {
  installed_ = Json::array();
  staged_.reset();
}

}  // namespace obx::core::microapps

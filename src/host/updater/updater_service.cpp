/*
 * Offers a newer build, fetches it and puts it in place of the program file, through commands that
 * share one UpdaterState. check records a release under a new rid, download attaches the package
 * bytes to that record once they verify, and install writes them out and drops the record. A
 * caller therefore passes the rid from check to the later commands. initialise has to fill the
 * settings before check or download can succeed. The mutex is held for short map accesses and
 * released before network or file work.
 */
#include "host/updater/updater_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/util/bounded_json.h"
#include "host/config.h"
#include "host/updater/http_fetch.h"
#include "host/updater/minisign.h"
#include "platform/application.h"

namespace obx::host::updater {

namespace asio = platform::asio;

using platform::Call;
using platform::Json;

namespace {

constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
// The package is held in memory as a whole, so this also bounds what one download can take up.
constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

// Names the manifest's "platforms" entry for this build; check uses it when the caller gives no
// `target`.
std::string platformKey() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

struct UpdaterSettings {
  std::string endpoint;
  std::string publicKey;
  std::string currentVersion;
  std::string installPath;
};

struct Release {
  std::string url;
  std::string signature;
  std::optional<std::string> package;  // set only once its signature verified
};

// `mutex` guards `releases` and `nextRid`. The settings are read without it, so they must not
// change once commands are running.
struct UpdaterState {
  UpdaterSettings settings;
  std::mutex mutex;
  std::map<std::uint64_t, Release> releases;
  // Counts up and is not reused, so the rid of an installed release cannot come to mean a later
  // one.
  std::uint64_t nextRid = 1;
};

Result<std::string> installPathOf(const UpdaterSettings& settings) {
  if (!settings.installPath.empty()) return settings.installPath;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("the program's own file cannot be found");
  return self.string();
}

// Writes the package next to the target, then renames it over the target.
Result<void> replaceFile(const std::string& target, const std::string& bytes) {
  // mkstemp overwrites the six X in place, hence the mutable string. The temporary file sits in
  // the target's directory because rename cannot cross file systems.
  std::string temp = target + ".update-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("the update cannot be written next to " + target);
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error or
  // a zero result leaves `written` short, which fails the check below.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file without execute permission, so the mode is set here. Mode and
  // contents are settled before the rename, so the target name does not point to a half-written
  // program after a crash.
  const bool ok = written == bytes.size() && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("the update cannot replace " + target);
  }
  // Syncing the directory makes the rename itself durable. It is best effort: by now the new file
  // is in place, so a failure is not reported. A bare name such as "obx-vault" has an empty
  // parent, hence ".".
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// The caller must hold the mutex, and may use the pointer only while holding it, since install can
// erase the entry.
Result<Release*> releaseOf(UpdaterState& state, std::uint64_t rid) {
  auto found = state.releases.find(rid);
  if (found == state.releases.end()) return fail("no update with rid " + std::to_string(rid));
  return &found->second;
}

asio::awaitable<Result<Json>> check(std::shared_ptr<UpdaterState> state, Call call) {
  auto target = call.args().optionalText("target");
  if (!target) co_return fail(target.error());
  // The key and the build's own version are tested before the fetch, so a misconfigured updater
  // fails without network traffic.
  if (state->settings.publicKey.empty()) co_return fail("the updater has no public key configured");
  auto current = parseVersion(state->settings.currentVersion);
  if (!current) co_return fail("the build's version is not a version: " + state->settings.currentVersion);

  auto body = co_await fetch(state->settings.endpoint, kMaxManifestBytes);
  if (!body) co_return fail(body.error());
  util::JsonParse parsed = util::parseBoundedJson(body.value());
  Json& manifest = parsed.value;
  if (!parsed || !manifest.is_object()) co_return fail("the release manifest is not valid JSON");
  auto versionText = manifest.find("version");
  if (versionText == manifest.end() || !versionText->is_string()) co_return fail("the release manifest has no version");
  auto offered = parseVersion(versionText->get<std::string>());
  if (!offered) co_return fail("the release manifest's version is not a version: " + versionText->get<std::string>());
  // An equal version counts as not newer: with 0.1.5 running, 0.1.5 gives null and 0.2.0 goes on.
  if (compareVersions(*offered, *current) <= 0) co_return Json(nullptr);

  const std::string key = target.value().value_or(platformKey());
  // Points at the manifest itself, or at the entry for `key` when "platforms" exists. A
  // "platforms" without that key is an error and does not fall back to the top level.
  const Json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    auto forKey = platforms->is_object() ? platforms->find(key) : platforms->end();
    if (!platforms->is_object() || forKey == platforms->end()) {
      co_return fail("the release manifest has no package for " + key);
    }
    entry = &*forKey;
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string()) {
    co_return fail("the release manifest has no package for " + key);
  }
  // Optional fields: a missing or non-string value is passed on as null and does not fail the
  // check.
  const auto text = [&manifest](const char* name) {
    auto found = manifest.find(name);
    return found != manifest.end() && found->is_string() ? Json(*found) : Json(nullptr);
  };
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(state->mutex);
    rid = state->nextRid++;
    // A repeated check adds a further rid and leaves the earlier ones usable.
    state->releases[rid] = Release{(*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>(), {}};
  }
  co_return Json{{"rid", rid},          {"currentVersion", state->settings.currentVersion},
                 {"version", *versionText}, {"date", text("pub_date")},
                 {"body", text("notes")},   {"rawJson", manifest}};
}

asio::awaitable<Result<Json>> download(std::shared_ptr<UpdaterState> state, Call call) {
  const platform::Args args = call.args();
  auto rid = args.u64("rid");
  if (!rid) co_return fail(rid.error());
  auto onEvent = args.optionalText("onEvent");
  if (!onEvent) co_return fail(onEvent.error());
  // Copies, because the lock must not be held across the co_await below and the entry may be
  // erased in the meantime.
  std::string url;
  std::string signature;
  {
    std::lock_guard lock(state->mutex);
    auto release = releaseOf(*state, rid.value());
    if (!release) co_return fail(release.error());
    url = release.value()->url;
    signature = release.value()->signature;
  }
  // Parsed before the fetch, so a bad key is reported without downloading the package first.
  auto key = parseMinisignPublicKey(state->settings.publicKey);
  if (!key) co_return fail(key.error());

  platform::Application& app = call.app;
  const std::optional<std::string> channel = onEvent.value();
  // The progress callbacks hold `report` by reference. That works because it lives in this
  // coroutine's frame, which stays until the awaited fetch is done. `app` is also a reference and
  // must outlive the download.
  const auto report = [&app, channel](Json message) {
    if (channel) app.emitTo("main", *channel, message);
  };
  FetchProgress progress;
  progress.started = [&report](std::optional<std::uint64_t> length) {
    report(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  };
  progress.chunk = [&report](std::size_t length) {
    report(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  };
  auto package = co_await fetch(url, kMaxPackageBytes, progress);
  if (!package) co_return fail(package.error());
  auto verified = verifyMinisign(key.value(), signature, asBytes(package.value()));
  if (!verified) co_return fail(verified.error());
  // Sent after verification, so a refused package can produce Started and Progress events but no
  // Finished.
  report(Json{{"event", "Finished"}});
  {
    std::lock_guard lock(state->mutex);
    // Looked up again by rid, since an install may have removed the release while the fetch was
    // suspended.
    auto release = releaseOf(*state, rid.value());
    if (!release) co_return fail(release.error());
    release.value()->package = std::move(package).value();
  }
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> install(std::shared_ptr<UpdaterState> state, Call call) {
  auto rid = call.args().u64("rid");
  if (!rid) co_return fail(rid.error());
  std::string package;
  {
    std::lock_guard lock(state->mutex);
    auto release = releaseOf(*state, rid.value());
    if (!release) co_return fail(release.error());
    // `package` is filled by download alone, after the signature check, so its presence is the
    // proof install relies on.
    if (!release.value()->package) co_return fail("the update has not been downloaded and verified");
    package = *release.value()->package;
  }
  auto target = installPathOf(state->settings);
  if (!target) co_return fail(target.error());
  auto replaced = replaceFile(target.value(), package);
  if (!replaced) co_return fail(replaced.error());
  {
    std::lock_guard lock(state->mutex);
    // Reached only after a successful replacement. If replacing fails, the verified package stays
    // and install can be called again with the same rid.
    state->releases.erase(rid.value());
  }
  co_return Json(nullptr);
}

class UpdaterService : public platform::HostService {
 public:
  explicit UpdaterService(std::shared_ptr<UpdaterState> state) : HostService("updater"), state_(std::move(state)) {}

  Result<void> initialise(platform::Application& app) override {
    const Json& settings = app.context().serviceSettings;
    const auto updater = settings.find("updater");
    // A program without an "updater" section still starts; check then fails because the public key
    // is empty.
    if (updater == settings.end() || !updater->is_object()) return {};
    const auto endpoints = updater->find("endpoints");
    // The first endpoint is the one used; further entries are ignored.
    if (endpoints != updater->end() && endpoints->is_array() && !endpoints->empty() && (*endpoints)[0].is_string()) {
      state_->settings.endpoint = (*endpoints)[0].get<std::string>();
    }
    if (const auto key = updater->find("pubkey"); key != updater->end() && key->is_string()) {
      state_->settings.publicKey = key->get<std::string>();
    }
    state_->settings.currentVersion = app.context().package.versionText;
    return {};
  }

 private:
  std::shared_ptr<UpdaterState> state_;
};

}  // namespace

std::unique_ptr<platform::HostService> makeUpdaterService(std::string installPath) {
  // Shared by the service and the command handlers, so initialise fills the same settings the
  // commands read later.
  auto state = std::make_shared<UpdaterState>();
  state->settings.installPath = std::move(installPath);
  auto service = std::make_unique<UpdaterService>(state);
  platform::CommandTable& commands = service->commands();
  commands.async("check", [state](Call call) { return check(state, std::move(call)); });
  commands.async("download", [state](Call call) { return download(state, std::move(call)); });
  commands.async("install", [state](Call call) { return install(state, std::move(call)); });
  commands.async("download_and_install", [state](Call call) -> asio::awaitable<Result<Json>> {
    // `call` is copied here because install reads the rid from the same arguments afterwards.
    auto downloaded = co_await download(state, call);
    if (!downloaded) co_return downloaded;
    co_return co_await install(state, std::move(call));
  });
  return service;
}

}  // namespace obx::host::updater

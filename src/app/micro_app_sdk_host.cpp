/*
 * Connects the micro-app bridge to a running engine. A vault call finds the unlocked vault through
 * the session, opens a database session on it for reads or hands writes to the item service, and
 * turns the service's read-only refusal into a code the app can read. The host owns the ports and
 * the bridge, which holds plain pointers to them, so the ports are made first and dropped last.
 * The asset provider stands apart: it holds the engine weakly and serves files only within the
 * scope the host reports at that moment.
 */
#include "app/micro_app_sdk_host.h"

#include "app/engine.h"
#include "core/assets/asset_repository.h"
#include "core/events/envelope.h"
#include "core/events/writer.h"
#include "core/microapps/micro_app_assets.h"
#include "core/vaults/asset_list_query.h"

namespace obx::app {

namespace {

using core::microapps::SdkBridgeError;
using core::microapps::SdkItem;
using core::microapps::SdkItemRow;
using Json = nlohmann::json;

// The item service refuses a write on a follower engine with VaultReadOnlyError; apps are told so
// by their own code.
template <typename F>
auto sdkWrite(F&& fn) {
  // Only the read-only refusal is translated; every other exception, such as LOCKED from
  // vaultId(), reaches the caller unchanged.
  try {
    return fn();
  } catch (const core::events::VaultReadOnlyError&) {
    throw SdkBridgeError("NOT_WRITER", "This tab is read-only.");
  }
}

}  // namespace

class MicroAppSdkHost::VaultPort : public core::microapps::SdkVaultPort {
 public:
  explicit VaultPort(Engine& engine) : engine_(engine) {}

  std::optional<std::string> unlockedVaultId() override {
    const auto& session = engine_.sessionParts().session();
    // The lock state decides, not the active id, so a locked session answers as having no vault.
    if (!session.vaultIsUnlocked()) return std::nullopt;
    return session.getActiveVaultId();
  }
  std::string displayName() override { return engine_.sessionParts().session().getDisplayName().value_or(""); }
  bool isWriter() override { return engine_.writer().isWriter(); }
  void assertVaultWritable() override {
    sdkWrite([&] {
      // vaultId() runs first, so a locked vault is reported as LOCKED before the writer role is
      // looked at.
      engine_.writer().assertWritable(vaultId());
      return 0;
    });
  }
  std::vector<SdkItemRow> listItems(std::string_view category, std::int64_t offset, std::int64_t limit) override {
    core::vaults::AssetListFilters filters;
    filters.category = std::string(category);
    std::vector<SdkItemRow> rows;
    // session() throws LOCKED when no vault is open, so an empty result means that the page has no
    // rows.
    for (auto& row : core::vaults::listAssetItemsPage(session(), filters, offset, limit))
      rows.push_back(SdkItemRow{std::move(row.id), std::move(row.title), std::move(row.category)});
    return rows;
  }
  std::optional<SdkItem> readItem(std::string_view id) override {
    const auto item = core::assets::getAssetItem(session(), id);
    // An unknown id returns before anything is decrypted.
    if (!item) return std::nullopt;
    SdkItem out{SdkItemRow{item->id, item->title, item->category}};
    out.payload = engine_.assets().items().decryptAssetPayload(*item);
    return out;
  }
  SdkItemRow createItem(std::string_view category, std::string_view title, const Json& fields) override {
    const auto item = sdkWrite([&] { return engine_.assets().items().createAssetItem(category, title, fields); });
    return SdkItemRow{item.id, item.title, item.category};
  }
  void updateItemPayload(std::string_view id, const Json& payload) override {
    // Only the payload is put in the patch; this call gives no new title or category.
    core::assets::AssetItemPatch patch;
    patch.payload = payload;
    sdkWrite([&] {
      engine_.assets().items().updateAssetItem(id, patch);
      return 0;
    });
  }
  std::optional<std::string> itemCategory(std::string_view id) override {
    // Asks unlockedVaultId() directly instead of session(), so a locked vault gives an empty
    // answer here where the other reads throw LOCKED.
    const auto vault = unlockedVaultId();
    if (!vault) return std::nullopt;
    const auto item = core::assets::getAssetItem(engine_.sqlClient().openVaultDb(*vault), id);
    return item ? std::optional(item->category) : std::nullopt;
  }
  // This desktop has no share sheet.
  void shareText(std::string_view) override { throw core::Error("share_unavailable", "Web Share API is not available."); }
  std::function<void()> subscribeVaultEvents(std::function<void(const Json&)> listener) override {
    // The listener moves into the bus's callback, which turns each envelope into JSON first. The
    // caller gets back the function that the bus's subscribe returned.
    return engine_.events().subscribe(
        [listener = std::move(listener)](const core::events::VaultEventEnvelope& envelope) {
          listener(core::events::toJson(envelope));
        });
  }

 private:
  // Looked up anew on each call, so a lock or a change of vault takes effect at the next request.
  std::string vaultId() {
    auto vault = unlockedVaultId();
    if (!vault) throw SdkBridgeError("LOCKED", "Vault is locked.");
    return *vault;
  }
  core::data::VaultDbSession session() { return engine_.sqlClient().openVaultDb(vaultId()); }

  Engine& engine_;
};

// Until a profile service connects: the feature switch and the vault key are the engine's own; a
// contact's shared view cannot be read yet, which the bridge answers as a failed read.
class MicroAppSdkHost::FeaturePort : public core::microapps::SdkProfilePort {
 public:
  explicit FeaturePort(Engine& engine) : engine_(engine) {}
  bool featureEnabled() override { return engine_.featureToggles().isFeatureEnabled("contactProfile"); }
  bool vaultKeyPresent() override { return engine_.sessionParts().session().getVaultKey() != nullptr; }
  std::optional<Json> loadProfileViewSnapshot(std::string_view) override {
    throw core::Error("profile_unavailable", "Contact profiles are not available.");
  }

 private:
  Engine& engine_;
};

MicroAppSdkHost::MicroAppSdkHost(Engine& engine)
    : vault_(std::make_unique<VaultPort>(engine)), profileFallback_(std::make_unique<FeaturePort>(engine)) {
  // Built in the body because it needs the addresses of both finished ports. The feeds port starts
  // as null until setFeedsPort supplies one.
  bridge_ = std::make_unique<core::microapps::SdkHostBridge>(core::microapps::SdkBridgePorts{
      vault_.get(), nullptr, profileFallback_.get(), [] { return core::events::nowMs(); },
      [] { return core::events::newUuidV4(); }});
}

// Ends the bridge while the ports it points to still exist. The destructor also has to be defined
// here, where the two nested port classes are complete types.
MicroAppSdkHost::~MicroAppSdkHost() { bridge_.reset(); }

platform::MicroAppAssetProvider microAppAssetProvider(std::weak_ptr<Engine> weak) {
  return [weak](std::string_view path, std::string_view selfSource) {
    platform::WebResponse out;
    // The lock keeps the engine alive for this one request; once the engine is gone, the answer is
    // a bare 404.
    const auto engine = weak.lock();
    if (!engine) {
      out.status = 404;
      return out;
    }
    auto file = core::microapps::serveMicroAppAsset(engine->appDataDir(), engine->microAppSdk().servedScope(), path,
                                                    selfSource);
    out.status = file.status;
    out.headers = std::move(file.headers);
    out.body = std::move(file.body);
    return out;
  };
}

}  // namespace obx::app

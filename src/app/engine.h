// The engine of the running program: one owner of the core services, built over the application-data
// folder and the storage services it shares with the host (the page's "sql", "fs" and "store"
// services and the transaction slots work on the same objects, so a store file or a database is
// never held twice).
//
// The engine owns every piece of core state: the vault event bus, the writer election and the
// security activity log are its members, not process-wide objects, so two engines can live in one
// process (each with its own bus and writer role; their writer locks exclude each other like two
// processes'). Destroying it lets go of any writer role and closes the open vault database. Every
// accessor belongs on the core strand unless its type says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets_parts.h"
#include "app/relay_parts.h"
#include "app/session_parts.h"
#include "core/assets/attachments.h"
#include "core/contacts/service/contact_list_state.h"
#include "core/data/blob_store.h"
#include "core/data/device_kv_store.h"
#include "core/data/sql_host.h"
#include "core/data/storage_adapter.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/feature_toggles.h"
#include "core/events/writer.h"
#include "core/feeds/feeds_service.h"
#include "core/profile/profile_service.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/inbox_list_state.h"
#include "core/legacy/service/legacy_plans.h"
#include "core/legacy/service/legacy_release.h"
#include "core/inbox/local_send.h"
#include "core/microapps/micro_app_store.h"
#include "core/microapps/sdk_feeds.h"
#include "app/micro_app_catalogue.h"
#include "core/events/clock_and_ids.h"
#include "core/nearby/nearby_bulk.h"
#include "core/nearby/nearby_exchange.h"
#include "core/nearby/nearby_payloads.h"
#include "core/nearby/pxp_session.h"
#include "core/programs/programs_service.h"
#include "core/programs/ttl_proof.h"
#include "core/sharing/share_secrets.h"
#include "core/tags/quick_access.h"
#include "core/tags/tag_service.h"
#include "core/templates/category_template_store.h"
#include "core/vaults/active_vault_store.h"
#include "core/vaults/default_vault.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/travel_mode.h"
#include "core/vaults/vault_deletion.h"
#include "core/vaults/vault_meta_store.h"
#include "core/events/clock_and_ids.h"
#include "core/sync/p2p_channel.h"
#include "core/sync/replica_devices.h"
#include "core/sync/replica_sync.h"
#include "core/sync/sync_recorder.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"
#include "platform/store/kv_store.h"

namespace obx::platform {
class Application;
}  // namespace obx::platform

namespace obx::app {

class MicroAppSdkHost;

// The storage services of the host that the engine works through.
struct HostStorage {
  std::shared_ptr<platform::SqlService> sql;
  std::shared_ptr<platform::SqlTransactions> transactions;
  std::shared_ptr<platform::FsService> fs;  // its base folder is the application-data folder
  std::shared_ptr<platform::KvStoreService> stores;
  std::shared_ptr<host::SecretStore> secrets;  // the credential store of the device secrets

  // New services over `appDataDir` (for tools and tests that run without a host).
  static HostStorage over(const std::filesystem::path& appDataDir);
};

// The page event that tells the screens what a merge noticed.
inline constexpr std::string_view kMergeNoticesEvent = "obx-merge-notices";
// A feature switch changed: {vaultId (the unlocked vault, null when locked), state (as
// "features.getFeatureToggles" answers)}.
inline constexpr std::string_view kFeatureTogglesEvent = "obx-feature-toggles";
// A backup export's progress for the screens: {vaultId, phase "items" | "attachments", done, total}.
inline constexpr std::string_view kBackupExportProgressEvent = "obx-backup-export-progress";

// Sends every published vault event to the windows: (event name, envelope as JSON).
using VaultEventSink = std::function<void(std::string_view eventName, const nlohmann::json& envelope)>;

class Engine {
 public:
  explicit Engine(HostStorage storage);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Settles vault creations and deletions that a stop interrupted, reads what the engine keeps of
  // this device (the device key-value store, the device feature toggles) and starts the vault
  // storage: the local vault index healed from the vault files and pruned of entries without a
  // vault, then the vault list loaded. A store file that cannot be read leaves its defaults in place
  // and is reported as an error message; nothing is written over it. The page finds the list ready
  // and drives none of this.
  std::optional<std::string> start();

  // Steps that need the running program (its strand, its events): run once, on the core strand, when
  // the program's start hook attaches the engine.
  void addAttachStep(std::function<void(platform::Application&)> step) { attachSteps_.push_back(std::move(step)); }
  void attach(platform::Application& app) {
    for (const auto& step : attachSteps_) step(app);
  }
  // The live peer-to-peer push queued after a committed local change (its carrier sets it; the sync
  // recorder's scheduler calls it through cloud sync's).
  void setP2pLivePushQueue(std::function<void(const std::string&)> queue) { p2pLivePush_ = std::move(queue); }
  void queueP2pLivePush(const std::string& vaultId) const {
    if (p2pLivePush_) p2pLivePush_(vaultId);
  }
  // Steps run (on the core strand) whenever the main window gains focus.
  void addWindowFocusStep(std::function<void()> step) { focusSteps_.push_back(std::move(step)); }
  void windowFocused() {
    for (const auto& step : focusSteps_) step();
  }

  // The bus's UI forwarder; null stops forwarding.
  void forwardVaultEvents(VaultEventSink sink);
  // Where the outcome of a merge for the screens goes (kMergeNoticesEvent's payload): the vault's
  // active notices and, by the merge's source, the import summary or the sync toast. Nothing until set.
  void forwardMergeNotices(std::function<void(const nlohmann::json&)> sink) { mergeNoticesSink_ = std::move(sink); }
  void publishMergeNotices(const nlohmann::json& payload) const {
    if (mergeNoticesSink_) mergeNoticesSink_(payload);
  }

  const std::filesystem::path& appDataDir() const { return storage_.fs->baseDir(); }
  const HostStorage& hostStorage() const { return storage_; }

  core::data::StorageAdapter& storage() { return adapter_; }
  const core::data::AppDataLayout& layout() const { return adapter_.layout(); }
  core::data::VaultSqlClient& sqlClient() { return *sqlClient_; }
  core::data::BlobStore& blobs() { return *blobs_; }
  core::data::DeviceKvStore& deviceKvStore() { return *deviceKvStore_; }
  core::data::DeviceKvCache& deviceKv() { return deviceKv_; }
  core::events::VaultEventBus& events() { return bus_; }
  core::events::WriterElection& writer() { return writer_; }
  core::events::SecurityActivityLog& activityLog() { return activityLog_; }
  core::events::FeatureToggles& featureToggles() { return featureToggles_; }
  core::vaults::VaultMetaStore& vaultMeta() { return vaultMeta_; }
  core::vaults::LocalVaultIndex& vaultIndex() { return vaultIndex_; }
  // The active vault and its asset list; follows the bus's item events. The vault session opens
  // it at unlock and clears it at lock.
  core::vaults::ActiveVaultStore& activeVaultStore() { return activeVaultStore_; }
  // The category templates of the unlocked vault: loaded (and the built-ins seeded) by every unlock,
  // reset by every lock.
  core::templates::CategoryTemplateStore& templates() { return templates_; }
  // The records of the unlocked vault: the item service and its sync port.
  AssetsParts& assets() { return *assetsParts_; }
  // Files attached to the unlocked vault's records.
  core::assets::AttachmentService& attachments() { return *attachments_; }
  // Whether the user chose this file in the host's open dialog during this run: the only files
  // outside the application's folder the engine reads for the page. Nothing is, until the host
  // tells (setPickedFileCheck).
  bool isPickedFile(std::string_view path) const { return pickedFileCheck_ && pickedFileCheck_(path); }
  void setPickedFileCheck(std::function<bool(std::string_view)> check) { pickedFileCheck_ = std::move(check); }
  // Tags of the unlocked vault, and its pins and recent accesses.
  core::tags::TagService& tags() { return *tags_; }
  core::tags::QuickAccessService& quickAccess() { return *quickAccess_; }
  // The travel-mode filter in force for the vault (null when travel mode is off).
  nlohmann::json travelFilter(const std::string& vaultId);
  // Travel mode's settings of the unlocked vault.
  core::vaults::TravelMode& travelMode() { return *travelMode_; }
  // The live nearby sessions; every lock wipes them all at once.
  core::nearby::PxpSessionRegistry& nearbySessions() { return nearbySessions_; }
  // The receiver's nearby bulk assemblies (their state is written on the inbox message), and what
  // sound brought while the vault was locked.
  core::nearby::NearbyBulkAssemblies& nearbyBulk() { return *nearbyBulk_; }
  core::nearby::PxpPayloadStash& nearbyStash() { return nearbyStash_; }
  // The nearby bulk transfer over the data channel, as the meet-nearby exchange calls it; unset
  // functions make a bulk share end with "bulk_unavailable".
  core::nearby::NearbyBulkSeam& nearbyBulkSeam() { return nearbyBulkSeam_; }
  // The device under meet nearby: a fresh sound transport for an audio profile and a peer for the
  // bulk channel. Unset parts are PulseAudio and WebRTC on the machine's addresses; tests that run
  // two programs side by side join their exchanges with a link of their own.
  struct NearbyDevice {
    std::function<std::shared_ptr<core::nearby::PxpFrameTransport>(int audioProfile)> makeTransport;
    std::function<std::shared_ptr<core::sync::PeerConnection>()> makeBulkPeer;
  };
  const NearbyDevice& nearbyDevice() const { return nearbyDevice_; }
  void setNearbyDeviceForTests(NearbyDevice device) { nearbyDevice_ = std::move(device); }
  // Installed micro-apps of the unlocked vault and the bundle staged for consent; a lock empties both.
  core::microapps::MicroAppStore& microApps() { return *microApps_; }
  // The bridge of the running micro-app's frame; every lock ends its binding.
  MicroAppSdkHost& microAppSdk() { return *microAppSdk_; }
  // Where the micro-app catalogue and its bundles are fetched from (read on the core strand).
  MicroAppCatalogueSettings& microAppCatalogue() { return microAppCatalogue_; }
  // Counts wrong share passphrases and keys of every share opened here (in memory only).
  core::sharing::PassphraseAttemptThrottle& shareAttempts() { return shareAttempts_; }
  // The inbox of the unlocked vault: ingest with its transports and handlers, polling, the kept
  // share fragments (emptied by every lock).
  core::inbox::InboxService& inbox() { return *inbox_; }
  // The contacts screen's list of the unlocked vault: follows the contact events, cleared by every lock.
  core::contacts::ContactListStore& contactList() { return *contactList_; }
  // The inbox screen's list of the unlocked vault with its badge count and ingest feedback: follows
  // the inbox events, cleared by every lock.
  core::inbox::InboxListStore& inboxList() { return *inboxList_; }
  // The share relay's address and the vaults' cloud session tokens (dropped by every lock).
  RelayParts& relay() { return relay_; }
  // The vault's digital legacy plan (its relay work is the commands').
  core::legacy::LegacyPlanService& legacy() { return *legacy_; }
  // The executor's relay releases: the inbox's `relay_legacy` transport and its accept.
  core::legacy::LegacyReleaseInbox& legacyReleases() { return *legacyReleases_; }
  // Membership programs: plans and passes, delivery to holders (its inbox handler is registered
  // here) and the holder's wallet.
  core::programs::ProgramsService& programs() { return *programs_; }
  // The in-person pass proofs checked since the page was last hidden or the vault locked.
  core::programs::TtlProofReplayMemory& ttlProofReplay() { return ttlProofReplay_; }
  core::programs::TtlProofKeyCache& ttlProofKeys() { return ttlProofKeys_; }
  // Encrypted feeds of the unlocked vault (its inbox handlers are registered here); the content key
  // cache is emptied by every lock. Acknowledgements made while the inbox accepted a subscription
  // request wait in `takeFeedDeliveries` for the accepting command to send them.
  core::feeds::FeedsService& feeds() { return *feeds_; }
  std::vector<core::feeds::FeedWireMessage> takeFeedDeliveries();
  // The contact profile of the unlocked vault: the owner's profile, grants to contacts and the views
  // received (its inbox handlers and the micro-app bridge's profile port are connected here).
  core::profile::ContactProfileService& contactProfile() { return *contactProfile_; }
  // Program messages that handlers made for other vaults, until the relay or the user takes them.
  core::programs::OutgoingProgramMessages& programMessages() { return programMessages_; }
  // The local hand-offs to the device's other vaults of the last hour, on the engine's clock.
  core::inbox::LocalSendLimiter& localSendLimiter() { return localSendLimiter_; }
  // The vault session with its idle lock, threshold vaults and device shares; the active vault
  // follows it.
  SessionParts& sessionParts() { return *sessionParts_; }
  // The passwordless default vault, and the removal of local vaults and of the whole install.
  core::vaults::DefaultVaultProvisioning& defaultVaults() { return *defaultVaults_; }
  core::vaults::LocalVaultDeletion& localVaultDeletion() { return *localVaultDeletion_; }
  // The sync bookkeeping every service writes in its changes' transactions (pending tombstones,
  // local-edit marks, the push-due mark). Its scheduler is the one commit hook of sync: nothing is
  // scheduled until a carrier installs one.
  core::sync::SyncRecorder& syncRecorder() { return syncRecorder_; }
  // Replica batches of the vaults (signed with the unlocked vault's keys) and the replica device
  // registry (this device registered and seen at every unlock as the writer, renewed at every
  // password change).
  core::sync::SyncServices& syncServices() { return *syncServices_; }
  core::sync::ReplicaDeviceServices& replicaDevices() { return *replicaDevices_; }
  // Schedules or cancels the vault's backup reminder on the host (due, this device's backup
  // notifications on, permission granted); never fails.
  void rescheduleBackupReminder(const std::string& vaultId) noexcept;

  // Throws "vault_not_found" unless `vaultId` is a vault of the local list (not one being created or
  // deleted). Commands that read a vault by the page's id check it first, so a made-up id reads
  // nothing and creates nothing.
  void requireListedVault(const std::string& vaultId);

  // The absolute path of a vault's database file.
  std::string vaultDatabasePath(std::string_view vaultId) const;

  // The build this engine serves (the developer tools refuse production builds). Tests of those
  // refusals set another one.
  core::events::BuildEnvironment buildEnvironment() const { return buildEnvironment_; }
  void setBuildEnvironmentForTests(core::events::BuildEnvironment environment) { buildEnvironment_ = environment; }

  // The unlocked vault, if any. Until a vault session tells otherwise (setActiveVaultSource), the
  // vault whose database the SQL client has open.
  std::optional<std::string> activeVault() const;
  void setActiveVaultSource(std::function<std::optional<std::string>()> source);
  // The vault a vault session holds unlocked; nothing until a session is installed.
  std::optional<std::string> unlockedVault() const;

 private:
  // The default vault and the local deletion, over the session's parts.
  void buildLocalVaults();
  // Before anything reads the vault list: finishes deletions and takes back creations that a stop
  // of the program interrupted.
  void finishInterruptedVaultWork() noexcept;
  std::optional<std::string> startVaultStorage();

  HostStorage storage_;
  core::events::VaultEventBus bus_;
  core::events::WriterElection writer_{bus_};
  core::data::PlatformSqlHost sqlHost_;
  core::data::StorageAdapter adapter_;
  std::shared_ptr<core::data::VaultSqlClient> sqlClient_;
  std::shared_ptr<core::data::BlobStore> blobs_;
  std::shared_ptr<core::data::DeviceKvStore> deviceKvStore_;
  core::data::DeviceKvCache deviceKv_;
  core::vaults::VaultMetaStore vaultMeta_;
  core::vaults::LocalVaultIndex vaultIndex_;
  core::vaults::ActiveVaultStore activeVaultStore_;
  core::templates::CategoryTemplateStore templates_;
  core::nearby::PxpSessionRegistry nearbySessions_;
  core::nearby::PxpPayloadStash nearbyStash_;
  core::nearby::NearbyBulkSeam nearbyBulkSeam_;
  NearbyDevice nearbyDevice_;
  std::unique_ptr<core::nearby::NearbyBulkAssemblies> nearbyBulk_;
  core::sharing::PassphraseAttemptThrottle shareAttempts_{[] { return core::events::nowMs(); }};
  core::events::SecurityActivityLog activityLog_;
  core::events::FeatureToggles featureToggles_;
  core::sync::SyncRecorder syncRecorder_{[] { return core::events::nowMs(); }};
  std::function<std::optional<std::string>()> activeVaultSource_;
  std::unique_ptr<SessionParts> sessionParts_;
  std::unique_ptr<AssetsParts> assetsParts_;
  std::unique_ptr<core::vaults::DefaultVaultProvisioning> defaultVaults_;
  std::unique_ptr<core::vaults::LocalVaultDeletion> localVaultDeletion_;
  std::unique_ptr<core::tags::TagService> tags_;
  std::unique_ptr<core::tags::QuickAccessService> quickAccess_;
  std::unique_ptr<core::vaults::TravelMode> travelMode_;
  std::unique_ptr<core::assets::AttachmentService> attachments_;
  std::unique_ptr<core::microapps::MicroAppStore> microApps_;
  std::unique_ptr<MicroAppSdkHost> microAppSdk_;
  MicroAppCatalogueSettings microAppCatalogue_;
  std::unique_ptr<core::sync::SyncServices> syncServices_;
  std::unique_ptr<core::sync::ReplicaDeviceServices> replicaDevices_;
  std::unique_ptr<core::inbox::InboxService> inbox_;
  std::unique_ptr<core::programs::ProgramsService> programs_;
  core::programs::TtlProofReplayMemory ttlProofReplay_;
  core::programs::TtlProofKeyCache ttlProofKeys_;
  std::unique_ptr<core::feeds::FeedContentKeys> feedKeys_;
  std::unique_ptr<core::feeds::FeedsService> feeds_;
  std::vector<core::feeds::FeedWireMessage> feedDeliveries_;
  void registerFeedInboxParts();
  std::unique_ptr<core::profile::ContactProfileService> contactProfile_;
  std::unique_ptr<core::microapps::SdkProfilePort> profileSdkPort_;
  void registerProfileParts();
  core::programs::OutgoingProgramMessages programMessages_;
  std::unique_ptr<core::contacts::ContactListStore> contactList_;
  std::unique_ptr<core::inbox::InboxListStore> inboxList_;
  RelayParts relay_;
  std::unique_ptr<core::legacy::LegacyPlanService> legacy_;
  std::unique_ptr<core::legacy::LegacyReleaseInbox> legacyReleases_;
  core::inbox::LocalSendLimiter localSendLimiter_{[] { return core::events::nowMs(); }};
  std::function<bool(std::string_view)> pickedFileCheck_;
  std::function<void(const nlohmann::json&)> mergeNoticesSink_;
  std::vector<std::function<void(platform::Application&)>> attachSteps_;
  std::vector<std::function<void()>> focusSteps_;
  std::function<void(const std::string&)> p2pLivePush_;
  core::events::BuildEnvironment buildEnvironment_ = core::events::builtEnvironment();
};

}  // namespace obx::app

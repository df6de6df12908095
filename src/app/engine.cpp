#include "app/engine.h"
#include "host/config.h"
#include "app/micro_app_sdk_host.h"

#include "core/i18n/translator.h"
#include "core/contacts/service/contacts_service.h"
#include "core/sync/backups.h"

#include "core/assets/search/search_text.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/events/writer.h"
#include "core/inbox/inbox_store.h"
#include "core/keys/sections.h"
#include "core/session/device_share.h"
#include "core/templates/field_type_registry.h"
#include "core/templates/template_packs.h"
#include "core/util/error.h"
#include "host/config.h"
#include "platform/fs/app_data_dir.h"

namespace obx::app {

namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";

// Vault-scope toggles live in the vault's own metadata (so they follow the vault to its other
// devices); device-scope ones in the device key-value store.
core::events::FeatureToggleStorage toggleStorage(core::vaults::VaultMetaStore& meta, core::data::DeviceKvCache& deviceKv,
                                                 std::function<std::optional<std::string>()> activeVault) {
  core::events::FeatureToggleStorage storage;
  storage.readVaultToggles = [&meta](const std::string& vaultId) -> std::optional<std::string> {
    auto stored = meta.getVaultMeta(vaultId);
    if (!stored || !stored->contains("featureTogglesJson") || !(*stored)["featureTogglesJson"].is_string())
      return std::nullopt;
    return (*stored)["featureTogglesJson"].get<std::string>();
  };
  storage.writeVaultToggles = [&meta](const std::string& vaultId, const std::string& featureTogglesJson) {
    meta.updateVaultMeta(vaultId, nlohmann::json{{"featureTogglesJson", featureTogglesJson}});
  };
  storage.activeVault = std::move(activeVault);
  return core::events::withDeviceKvStore(std::move(storage), deviceKv);
}

// A vault database is created only under its temporary name while its vault is created: an id that
// names no vault finds no database and makes none.
core::data::VaultSqlClientOptions programClientOptions() {
  core::data::VaultSqlClientOptions options;
  options.createMissingDatabases = false;
  return options;
}

// Nearby bulk assemblies time out on the strand's timers.
class SessionTimersPxpClock : public core::nearby::PxpClock {
 public:
  explicit SessionTimersPxpClock(core::session::TimerService& timers) : timers_(timers) {}
  std::int64_t nowMs() override { return core::events::nowMs(); }
  Cancel schedule(std::int64_t delayMs, std::function<void()> fn) override {
    const auto handle = timers_.schedule(std::chrono::milliseconds(delayMs), std::move(fn));
    return [this, handle] { timers_.cancel(handle); };
  }

 private:
  core::session::TimerService& timers_;
};

}  // namespace

void Engine::requireListedVault(const std::string& vaultId) {
  if (!vaultIndex_.getLocalVaultIndexEntry(vaultId))
    throw core::Error("vault_not_found", core::vaults::kNoLocalVault);
}

HostStorage HostStorage::over(const std::filesystem::path& appDataDir) {
  HostStorage storage;
  storage.sql = std::make_shared<platform::SqlService>(platform::vaultDatabasesFolder(appDataDir));
  storage.transactions = std::make_shared<platform::SqlTransactions>(*storage.sql);
  storage.fs = std::make_shared<platform::FsService>(appDataDir);
  storage.stores = std::make_shared<platform::KvStoreService>(*storage.fs);
  storage.secrets = host::secretServiceStore();
  return storage;
}

Engine::Engine(HostStorage storage)
    : storage_(std::move(storage)),
      sqlHost_(*storage_.sql, *storage_.transactions),
      adapter_(core::data::StorageAdapter::Services{sqlHost_, *storage_.fs, *storage_.stores, programClientOptions()}),
      sqlClient_(adapter_.getVaultSqlClient()),
      blobs_(adapter_.getBlobStore()),
      deviceKvStore_(adapter_.getDeviceKvStore()),
      deviceKv_(*deviceKvStore_),
      vaultMeta_(*sqlClient_),
      vaultIndex_(*storage_.stores, *storage_.fs, *sqlClient_, vaultMeta_, bus_),
      activeVaultStore_(*sqlClient_, core::vaults::travelFilterFromMetaStore(vaultMeta_)),
      templates_(*sqlClient_, core::templates::systemTemplateClock(), &syncRecorder_),
      activityLog_([this](const std::string& vaultId) { return sqlClient_->openVaultDb(vaultId); },
                   [this] { return activeVault(); }, writer_),
      featureToggles_(toggleStorage(vaultMeta_, deviceKv_, [this] { return activeVault(); })) {
  writer_.setVaultDatabasePathResolver([this](std::string_view vaultId) { return vaultDatabasePath(vaultId); });
  writer_.setSecurityLog(&activityLog_);
  activeVaultStore_.bindVaultEvents(events());
  sessionParts_ = std::make_unique<SessionParts>(SessionParts::Services{
      vaultMeta_, vaultIndex_, *sqlClient_, activityLog_, writer_,
      std::make_shared<HostSilentSecrets>(storage_.secrets ? storage_.secrets : host::secretServiceStore(),
                                          std::string(core::data::kApplicationIdentifier), appDataDir()),
      [] { return core::events::nowMs(); }});
  setActiveVaultSource([this] { return sessionParts_->session().getActiveVaultId(); });
  // A stale count of the list is read once per burst of changes, on the strand's timers (at once
  // while they do not run yet).
  activeVaultStore_.setDeferral([this](std::chrono::milliseconds delay, std::function<void()> task) {
    sessionParts_->timers().schedule(delay, std::move(task));
  });
  // The active vault follows the session: opened once the unlock is announced, cleared by the lock.
  sessionParts_->session().addUnlockStep(
      [this](const std::string& vaultId, bool) { activeVaultStore_.openActiveVault(vaultId); });
  sessionParts_->session().addTeardownStep(
      [this](const std::optional<std::string>&) { activeVaultStore_.clearVaultData(); });
  // Every way into a vault (creation, the first-start default vault, each unlock) seeds the built-in
  // templates and loads the registry. A stored template that does not read leaves the store unloaded
  // rather than the vault locked: the template readers retry the load and answer its error.
  sessionParts_->session().addUnlockStep([this](const std::string& vaultId, bool writer) {
    try {
      templates_.loadCategoryTemplates(vaultId, writer);
    } catch (const std::exception&) {
    }
  });
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) { templates_.reset(); });
  // Nearby sessions carry keys of the vault's exchange: a lock wipes every one of them.
  sessionParts_->session().addLockServiceStep(
      [this](const std::optional<std::string>&) { nearbySessions_.clearAllPxpSessions(); });
  nearbyBulk_ = std::make_unique<core::nearby::NearbyBulkAssemblies>(
      std::make_shared<SessionTimersPxpClock>(sessionParts_->timers()),
      core::nearby::NearbyBulkStore{[this](const std::string& vaultId, const std::string& messageId,
                                           const std::string& state, const core::nearby::NearbyBulkProgress& p,
                                           const std::optional<std::string>& errorCode) {
        try {
          core::inbox::updateInboxBulkState(
              sqlClient_->openVaultDb(vaultId), messageId, state,
              core::inbox::InboxBulkProgress{static_cast<double>(p.receivedChunks), static_cast<double>(p.totalChunks),
                                             static_cast<double>(p.attachmentCount)},
              core::events::nowMs(), errorCode);
        } catch (const std::exception&) {
          // A locked or removed vault keeps no state to write; the assembly itself goes on.
        }
      }});
  microApps_ = std::make_unique<core::microapps::MicroAppStore>(
      core::microapps::MicroAppStore::Services{layout(), vaultMeta_, [] { return core::events::nowMs(); }});
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) { microApps_->resetOnLock(); });
  microAppSdk_ = std::make_unique<MicroAppSdkHost>(*this);
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) {
    microAppSdk_->bridge().teardown();
    microAppSdk_->setServedApp(std::nullopt);
    microAppSdk_->setServedVault(std::nullopt);
  });
  sessionParts_->session().addUnlockStep(
      [this](const std::string& vaultId, bool) { microAppSdk_->setServedVault(vaultId); });
  inbox_ = std::make_unique<core::inbox::InboxService>(core::inbox::InboxService::Deps{
      *sqlClient_, bus_, syncRecorder_, [] { return core::events::nowMs(); }, {}});
  contactList_ = std::make_unique<core::contacts::ContactListStore>(core::contacts::contactListReaderOf(*sqlClient_));
  contactList_->bindVaultEvents(bus_);
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) { contactList_->clear(); });
  inboxList_ = std::make_unique<core::inbox::InboxListStore>(core::inbox::InboxListReader{
      [this](const std::string& vaultId, const core::inbox::InboxListFilters& filters) {
        return core::inbox::countInboxMessages(sqlClient_->openVaultDb(vaultId), filters);
      },
      [this](const std::string& vaultId, const core::inbox::InboxListFilters& filters, int64_t limit, int64_t offset) {
        return core::inbox::listInboxMessagesPage(sqlClient_->openVaultDb(vaultId), filters, limit, offset);
      },
      [this](const std::string& vaultId) {
        return core::inbox::countPendingInboxMessages(sqlClient_->openVaultDb(vaultId));
      },
      [this](const std::string& vaultId) { inbox_->expireStale(vaultId); },
      [this](const std::string& vaultId) { inbox_->pruneHistory(vaultId); }});
  inboxList_->bindVaultEvents(bus_);
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) { inboxList_->clear(); });
  // Pruned rows leave inbox tombstones only where this engine writes the vault's bookkeeping.
  inbox_->ports().recordsSyncDeletions = [this](const std::string& vaultId) { return writer_.isWriter() && writer_.vault() == vaultId; };
  sessionParts_->session().addLockServiceStep(
      [this](const std::optional<std::string>&) {
        inbox_->clearShareFragmentCache();
        relay_.dropSessionTokens();
      });
  const core::tags::TagServiceContext tagContext{*sqlClient_,
                                                 bus_,
                                                 writer_,
                                                 [this]() -> std::optional<std::string> {
                                                   const auto& session = sessionParts_->session();
                                                   if (!session.vaultIsUnlocked()) return std::nullopt;
                                                   return session.getActiveVaultId();
                                                 },
                                                 [] { return core::events::nowMs(); },
                                                 [] { return core::events::newUuidV4(); },
                                                 &syncRecorder_};
  tags_ = std::make_unique<core::tags::TagService>(tagContext);
  tags_->setSearchTextRefresher([](const core::data::VaultDbSession& tx, const std::string& itemId) {
    core::assets::refreshAssetSearchText(tx, itemId);
  });
  quickAccess_ = std::make_unique<core::tags::QuickAccessService>(tagContext);
  // A rename keeps the unlocked vault's database open and its shown name current.
  vaultIndex_.setSessionHooks({[this]() -> std::optional<std::string> {
                                 if (!sessionParts_ || !sessionParts_->session().vaultIsUnlocked()) return std::nullopt;
                                 return sessionParts_->session().getActiveVaultId();
                               },
                               [this](const std::string& vaultId, const std::string& displayName) {
                                 if (sessionParts_) sessionParts_->session().patchDisplayNameIfActive(vaultId, displayName);
                               }});
  // Local-edit marks that earlier builds kept in the device store move into the vault's own table
  // at its first unlock. A failure leaves them where they are for the next unlock.
  sessionParts_->session().addUnlockStep([this](const std::string& vaultId, bool) {
    try {
      core::sync::SyncRecorder::moveDeviceLocalEdits(sqlClient_->openVaultDb(vaultId), vaultId, deviceKv_);
    } catch (const std::exception&) {
    }
  });
  // The unlocked vault's feature toggles are loaded with it and forgotten at every lock.
  sessionParts_->session().addUnlockStep(
      [this](const std::string& vaultId, bool) {
        // Unreadable toggles leave the features at their defaults; the unlock itself stands.
        try {
          featureToggles_.refreshFeatureToggles(vaultId);
        } catch (const std::exception&) {
        }
      });
  sessionParts_->session().addTeardownStep(
      [this](const std::optional<std::string>&) { featureToggles_.resetFeatureToggles(); });
  // The duress PIN counts only while its feature is on for the vault being unlocked: the locked
  // vault's own toggles decide, with this device's.
  sessionParts_->setDuressFeatureCheck([this](const std::string&, const nlohmann::json& meta) {
    const auto stored = meta.find("featureTogglesJson");
    const auto vaultToggles = core::events::parseVaultToggles(
        stored != meta.end() && stored->is_string() ? stored->get<std::string>() : std::string());
    return core::events::resolveFeatureEnabled("duressPin", vaultToggles, featureToggles_.deviceToggles());
  });
  travelMode_ = std::make_unique<core::vaults::TravelMode>(
      core::vaults::TravelMode::Services{vaultMeta_, bus_, writer_, &activityLog_, &syncRecorder_});
  buildLocalVaults();
  assetsParts_ = std::make_unique<AssetsParts>(*this);
  attachments_ = std::make_unique<core::assets::AttachmentService>(core::assets::AttachmentServiceContext{
      *sqlClient_, *blobs_, bus_, writer_, assetsParts_->items(), templates_, syncRecorder_,
      [this] { return unlockedVault(); },
      [this]() -> const core::keys::AesKey* { return sessionParts_->session().getVaultKey(); },
      [] { return core::events::nowMs(); }, [] { return core::events::newUuidV4(); }});
  syncServices_ = std::make_unique<core::sync::SyncServices>(core::sync::SyncServices{
      *sqlClient_, vaultMeta_, bus_, writer_, &activityLog_, blobs_.get(), [] { return core::events::nowMs(); },
      [] { return core::events::newUuidV4(); },
      [this]() -> const core::keys::VaultKeyDidKeys* { return sessionParts_->session().getVaultSigningKeys(); }});
  programs_ = std::make_unique<core::programs::ProgramsService>(core::programs::ProgramsDeps{
      *sqlClient_, bus_, writer_, syncRecorder_, &activityLog_,
      [this](const std::string& vaultId, const std::string& slug) -> std::optional<nlohmann::json> {
        templates_.ensureLoaded(vaultId);
        const auto found = templates_.findBySlug(slug);
        return found ? std::optional<nlohmann::json>(*found) : std::nullopt;
      },
      [] { return core::events::nowMs(); }, [] { return core::events::newUuidV4(); },
      [this](const std::string& vaultId, const std::string& contactId) {
        core::contacts::ContactsService({*sqlClient_, vaultMeta_, bus_, writer_, syncRecorder_, {}, {}})
            .setSecureContactTrustState(vaultId, contactId, core::contacts::kTrustVerified);
      },
      // A new pass goes to the plan's verifiers as a delta slice.
      [this](const std::string& vaultId, const core::keys::AesKey& vaultKey, const core::programs::ProgramIssuance& issuance) {
        programs_->syncNewIssuanceToVerifiers(vaultId, vaultKey, sessionParts_->session().getVaultSigningKeys(), issuance);
      },
      [this](const core::programs::ProgramMessage& message) { programMessages_.push(message); },
      [this](const std::string& vaultId) -> std::optional<std::string> {
        const auto meta = vaultMeta_.getVaultMeta(vaultId);
        if (!meta || !meta->is_object()) return std::nullopt;
        const auto keyDid = meta->find("keyDid");
        if (keyDid == meta->end() || !keyDid->is_string()) return std::nullopt;
        return keyDid->get<std::string>();
      },
      core::codec::vaultOriginOrDefault(std::nullopt, std::nullopt, host::buildSettings().canonicalVaultOrigin)});
  // Messages that handlers made for other vaults are the unlocked vault's: a lock drops them.
  sessionParts_->session().addLockServiceStep([this](const std::optional<std::string>&) { programMessages_.clear(); });
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) {
    ttlProofReplay_.clear();
    ttlProofKeys_.clear();
  });
  // A pass accepted from the inbox is stored by the programs service, under the session's keys.
  inbox_->registerHandler("issuance_issue_v1", [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                                      const std::optional<std::string>& senderDid,
                                                      const nlohmann::json& envelope) {
    programs_->applyIssuanceIssue(vaultId, vaultKey, sessionParts_->session().getVaultSigningKeys(), senderDid, envelope);
  });
  feedKeys_ = std::make_unique<core::feeds::FeedContentKeys>(vaultMeta_);
  feeds_ = std::make_unique<core::feeds::FeedsService>(core::feeds::FeedsDeps{
      *sqlClient_, vaultMeta_, bus_, writer_, syncRecorder_, *feedKeys_, [] { return core::events::nowMs(); },
      [] { return core::events::newUuidV4(); },
      [this](const std::string& vaultId, const std::string& contactId) {
        core::contacts::ContactsService({*sqlClient_, vaultMeta_, bus_, writer_, syncRecorder_, {}, {}})
            .setSecureContactTrustState(vaultId, contactId, core::contacts::kTrustVerified);
      },
      [this] { return relay_.baseUrl().has_value(); }});
  // Feed keys in memory (content keys, agreement keys unwrapped for received messages) go with every
  // lock, as do acknowledgements not sent yet.
  sessionParts_->session().addTeardownStep([this](const std::optional<std::string>&) {
    feeds_->forgetKeys();
    feedDeliveries_.clear();
  });
  registerFeedInboxParts();
  registerProfileParts();
  // Slices, redeems and their acknowledgements from other vaults are applied as they arrive.
  inbox_->registerHandler(core::programs::kSliceSyncType,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            programs_->applyProgramSliceSync(vaultId, vaultKey, senderDid, envelope);
                          });
  inbox_->registerHandler(core::programs::kRedeemType,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            programs_->applyProgramRedeem(vaultId, vaultKey, sessionParts_->session().getVaultSigningKeys(),
                                                          senderDid, envelope);
                          });
  inbox_->registerHandler(core::programs::kRedeemAckType,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            programs_->applyProgramRedeemAck(vaultId, vaultKey, senderDid, envelope);
                          });
  replicaDevices_ = std::make_unique<core::sync::ReplicaDeviceServices>(
      core::sync::ReplicaDeviceServices{*syncServices_, core::i18n::translator(), core::sync::kReplicaPlatformHostDesktop,
                                        std::string(), {}});
  // This device in the vault's registry: written by the writer only (a read-only unlock leaves it).
  sessionParts_->session().addUnlockStep([this](const std::string& vaultId, bool writer) {
    if (writer) core::sync::runReplicaDeviceUnlockStep(*replicaDevices_, vaultId);
  });
  // The unlocked vault's backup reminder follows its bookkeeping.
  sessionParts_->session().addUnlockStep([this](const std::string& vaultId, bool) { rescheduleBackupReminder(vaultId); });
  sessionParts_->replicaEnrollment().setRegisterDevice(
      [this](const std::string& vaultId) { core::sync::registerLocalReplicaDevice(*replicaDevices_, vaultId); });
  legacy_ = std::make_unique<core::legacy::LegacyPlanService>(core::legacy::LegacyPlanServiceDeps{
      *sqlClient_, vaultMeta_, writer_, &activityLog_, assetsParts_->items(), templates_,
      [] { return core::events::nowMs(); }, [] { return core::events::newUuidV4(); },
      [this] { return relay_.baseUrl().has_value(); }});
  legacyReleases_ = std::make_unique<core::legacy::LegacyReleaseInbox>(*legacy_, shareAttempts_,
                                                                       [] { return core::events::nowMs(); });
  inbox_->registerInboxTransport(legacyReleases_->transport());
  inbox_->registerHandler(std::string(core::inbox::kTypeLegacyRelease), legacyReleases_->handler());
  // A password change asks whether a current (draft, active or paused) plan should be looked at again.
  sessionParts_->thresholdVaults().setLegacyPlanNeedsReview([this](const std::string& vaultId) {
    try {
      return legacy_->legacyPlanNeedsReview(vaultId);
    } catch (const std::exception&) {
      return false;
    }
  });
  sessionParts_->thresholdVaults().setShareRotated([this](const std::string& vaultId, std::int64_t version) {
    core::sync::updateLocalReplicaAfterRotation(*replicaDevices_, vaultId, version);
  });
}

void Engine::registerFeedInboxParts() {
  using core::feeds::FeedsService;
  inbox_->ports().hasActiveFeedSubscription = [this](const std::string& vaultId, const std::string& feedId,
                                                     const std::string& subscriberDid, const std::string& publisherDid) {
    return core::feeds::getActiveFeedSubscriptionForIngest(sqlClient_->openVaultDb(vaultId), feedId, subscriberDid,
                                                           publisherDid)
        .has_value();
  };
  using Apply = std::string (FeedsService::*)(const std::string&, const core::keys::AesKey&,
                                              const std::optional<std::string>&, const nlohmann::json&);
  const std::pair<const char*, Apply> autoApplied[] = {
      {core::feeds::kFeedEntryRevoke, &FeedsService::applyFeedEntryRevoke},
      {core::feeds::kFeedKeyRotation, &FeedsService::applyFeedKeyRotation},
      {core::feeds::kFeedArchive, &FeedsService::applyFeedArchive},
      {core::feeds::kFeedSubscriptionRevoke, &FeedsService::applyFeedSubscriptionRevoke},
  };
  for (const auto& [type, apply] : autoApplied) {
    inbox_->registerHandler(type, [this, apply = apply](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                                        const std::optional<std::string>& senderDid,
                                                        const nlohmann::json& envelope) {
      (void)((*feeds_).*apply)(vaultId, vaultKey, senderDid, envelope);
    });
  }
  inbox_->registerHandler(core::feeds::kFeedEntry, [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                                          const std::optional<std::string>& senderDid,
                                                          const nlohmann::json& envelope) {
    (void)feeds_->applyFeedEntry(vaultId, vaultKey, senderDid, envelope);
  });
  inbox_->registerHandler(core::feeds::kFeedSubscribeAck,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            feeds_->handleFeedSubscribeAck(vaultId, vaultKey, senderDid, envelope);
                          });
  // Accepting a request makes the subscription active at once; its acknowledgement (whose link is
  // already built) waits for the accepting command, which delivers it through the relay.
  inbox_->registerHandler(core::feeds::kFeedSubscribeRequest,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            feedDeliveries_.push_back(feeds_->handleFeedSubscribeRequest(
                                vaultId, vaultKey, senderDid, envelope, sessionParts_->session().getVaultSigningKeys(),
                                host::buildSettings().canonicalVaultOrigin));
                          });
  // Entries arrive from relay channels in the relay poll; the transport itself yields no candidates.
  inbox_->registerInboxTransport(
      {"relay_feed", {}, [](const core::inbox::InboxTransportContext&) { return std::vector<core::inbox::InboxCandidate>{}; }});
}

std::vector<core::feeds::FeedWireMessage> Engine::takeFeedDeliveries() {
  std::vector<core::feeds::FeedWireMessage> out;
  out.swap(feedDeliveries_);
  return out;
}

void Engine::rescheduleBackupReminder(const std::string& vaultId) noexcept {
  try {
    const auto meta = vaultMeta_.getVaultMeta(vaultId);
    if (!meta) return;
    const auto prefs = core::assets::readExpiryNotificationPrefs(deviceKv_.read(core::assets::kExpiryNotificationPrefsKey),
                                                                 "granted");
    core::sync::scheduleBackupReminder(assetsParts_ ? assetsParts_->reminderNotifier() : nullptr, vaultId, *meta,
                                       prefs.backupNotificationsEnabled, core::events::nowMs());
  } catch (...) {
  }
}

Engine::~Engine() {
  // Running nearby assemblies cancel their time-outs on the session's timers, which go below.
  nearbyBulk_.reset();
  microAppSdk_.reset();
  localVaultDeletion_.reset();
  defaultVaults_.reset();
  attachments_.reset();
  assetsParts_.reset();
  sessionParts_.reset();
  bus_.setUiForwarder(nullptr);
  writer_.reset();
  writer_.setSecurityLog(nullptr);
  deviceKv_.flush();
  adapter_.releaseActiveVaultSql();
}

std::optional<std::string> Engine::start() {
  finishInterruptedVaultWork();
  std::optional<std::string> problem;
  try {
    deviceKv_.hydrate();
  } catch (const std::exception& error) {
    problem = std::string("device preferences could not be read: ") + error.what();
  }
  featureToggles_.initFeatureToggles();
  if (auto storageProblem = startVaultStorage(); storageProblem && !problem) problem = std::move(storageProblem);
  // The record catalogues are built into the program: reading them here makes a broken one fail the
  // start with its message instead of the first screen that needs it.
  try {
    (void)core::templates::fieldTypeRegistry();
    (void)core::templates::coreTemplatePack();
    (void)core::templates::listBundledOptionalPacks();
  } catch (const std::exception& error) {
    if (!problem) problem = std::string("the record catalogues are invalid: ") + error.what();
  }
  return problem;
}

std::optional<std::string> Engine::startVaultStorage() {
  // An empty index is rebuilt from the vault files and entries whose database holds no vault are
  // dropped; either may fail on a damaged file without keeping the others from starting.
  try {
    vaultIndex_.healLocalVaultIndexFromHostVaultFiles();
  } catch (const std::exception&) {
  }
  try {
    vaultIndex_.pruneUnreadableLocalVaultIndexEntries();
  } catch (const std::exception&) {
  }
  try {
    vaultIndex_.initVaultRegistry();
  } catch (const std::exception& error) {
    // The list is read again at its first request, which then answers the failure to the page.
    return std::string("the vault list could not be read: ") + error.what();
  }
  vaultIndex_.markVaultStorageBootDone();
  return std::nullopt;
}

void Engine::forwardVaultEvents(VaultEventSink sink) { events().setUiForwarder(std::move(sink)); }

std::string Engine::vaultDatabasePath(std::string_view vaultId) const {
  std::string connection = layout().vaultSqliteConnectionString(vaultId);
  return connection.substr(kSqlitePrefix.size());
}

std::optional<std::string> Engine::activeVault() const {
  if (activeVaultSource_) return activeVaultSource_();
  return sqlClient_->getActiveVaultId();
}

nlohmann::json Engine::travelFilter(const std::string& vaultId) {
  return core::vaults::travelFilterFromMetaStore(vaultMeta_)(vaultId);
}

std::optional<std::string> Engine::unlockedVault() const {
  if (!activeVaultSource_) return std::nullopt;
  return activeVaultSource_();
}

void Engine::setActiveVaultSource(std::function<std::optional<std::string>()> source) {
  activeVaultSource_ = std::move(source);
}

void Engine::buildLocalVaults() {
  SessionParts& parts = *sessionParts_;
  const auto nowMs = [] { return core::events::nowMs(); };
  defaultVaults_ = std::make_unique<core::vaults::DefaultVaultProvisioning>(core::vaults::DefaultVaultProvisioning::Services{
      vaultIndex_, vaultMeta_, *sqlClient_, parts.secrets(), parts.authenticator(), parts.sessionPort(), nowMs});
  localVaultDeletion_ = std::make_unique<core::vaults::LocalVaultDeletion>(core::vaults::LocalVaultDeletion::Services{
      adapter_, vaultIndex_, vaultMeta_, *defaultVaults_, parts.secrets(), parts.sessionPort(), nowMs, &deviceKv_,
      [this](const std::string& vaultId) {
        std::optional<nlohmann::json> meta;
        // Reading the metadata of a vault whose database is gone would create an empty one.
        try {
          if (sqlClient_->vaultDbExists(vaultId)) meta = vaultMeta_.getVaultMeta(vaultId);
        } catch (const std::exception&) {
          // An unreadable vault still loses the secrets stored under its default key ids.
        }
        return core::session::shareDevSoftwareWrapKeyIds(vaultId, meta);
      }});
}

void Engine::finishInterruptedVaultWork() noexcept { localVaultDeletion_->finishInterruptedVaultOperations(); }

}  // namespace obx::app

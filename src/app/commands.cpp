/*
 * Ties the engine's feature registrars to a command table and works out which of their commands
 * the page may call. The kFeatures table drives three walks: real registration with the live
 * engine, the permission entries for window "main", and the extra grants for test harnesses. The
 * last two run the same registrars against a scratch table with a null engine and read back only
 * the names, so a grant can name nothing that is not registered. The page's share is the overlap
 * of those names with kPageCommands. Two helpers let handlers insist on an unlocked vault and ask
 * whether it can be written.
 */
#include "app/commands.h"

#include <algorithm>
#include <string>

namespace obx::app {

namespace {

// Pairs a feature's name with the function that registers its commands. The name serves only to
// build the permission identifier, so "vaults" gives "allow-vaults"; nothing here compares it with
// the prefixes of the commands. The test in commands_test.cpp does: it strips "allow-" and expects
// each granted command to start with the rest and a dot, so name and prefix must agree.
struct FeatureCommands {
  const char* feature;
  // Takes the shared_ptr by value, so each registrar receives its own reference and its handlers
  // can hold on to the engine.
  void (*registerCommands)(platform::CommandTable&, std::shared_ptr<Engine>);
};

// Registration and permission entries both follow the order of these rows. A new feature needs one
// row here, but the row alone opens nothing to the page: its commands must also stand in
// kPageCommands before they are granted.
constexpr FeatureCommands kFeatures[] = {
    {"vaults", registerVaultsCommands},
    {"i18n", registerI18nCommands},
    {"session", registerSessionCommands},
    {"features", registerFeaturesCommands},
    {"device", registerDeviceCommands},
    {"backups", registerBackupsCommands},
    {"assets", registerAssetsCommands},
    {"drafts", registerDraftsCommands},
    {"templates", registerTemplatesCommands},
    {"tags", registerTagsCommands},
    {"quickAccess", registerQuickAccessCommands},
    {"attachments", registerAttachmentsCommands},
    {"contacts", registerContactsCommands},
    {"links", registerLinksCommands},
    {"otp", registerOtpCommands},
    {"userTemplates", registerUserTemplatesCommands},
    {"csvImport", registerCsvImportCommands},
    {"expiry", registerExpiryCommands},
    {"health", registerHealthCommands},
    {"duplicates", registerDuplicatesCommands},
    {"activity", registerActivityCommands},
    {"microapps", registerMicroAppsCommands},
    {"sharing", registerSharingCommands},
    {"sync", registerSyncCommands},
    {"inbox", registerInboxCommands},
    {"legacy", registerLegacyCommands},
    {"programs", registerProgramsCommands},
    {"support", registerSupportCommands},
    {"dev", registerDevCommands},
};

// The engine commands the page calls (web/src/lib/bridge-calls.json); only these are granted to
// window "main". A command no screen calls yet stays registered and tested, but the page cannot reach it.
constexpr const char* kPageCommands[] = {
    "activity.clearSecurityActivity",
    "activity.listAllSecurityActivity",
    "activity.listSecurityActivity",
    "activity.openSecurityActivity",
    "activity.setSecurityLogRetentionDays",
    "assets.archiveAssetItem",
    "assets.changeAssetItemCategory",
    "assets.countAssetItems",
    "assets.createAssetItem",
    "assets.createItemLink",
    "assets.decryptAssetPayloadWithExtras",
    "assets.deleteAssetItem",
    "assets.emptyTrash",
    "assets.getAssetItem",
    "assets.getVisibleAssetItem",
    "assets.listAssetItemsPage",
    "assets.listLinkedItems",
    "assets.listTrashedAssetItems",
    "assets.migratePayloadToCategory",
    "assets.permanentDeleteAssetItem",
    "assets.removeItemLink",
    "assets.restoreAssetItem",
    "assets.unarchiveAssetItem",
    "assets.updateAssetItem",
    "attachments.addAttachmentFromBytes",
    "attachments.addAttachmentFromFile",
    "attachments.deleteAttachment",
    "attachments.listItemAttachments",
    "attachments.readAttachment",
    "attachments.removeBlobFieldAttachment",
    "attachments.replaceFieldAttachment",
    "backups.exportVaultBackup",
    "backups.importBackupFile",
    "contacts.acceptContactInvite",
    "contacts.buildContactInviteForContact",
    "contacts.completeContactWithReciprocalInvite",
    "contacts.contactSigningFingerprint",
    "contacts.countContacts",
    "contacts.countSecureContactsSearch",
    "contacts.createPendingContactWithInvite",
    "contacts.decryptSecureContactNotes",
    "contacts.getPeerConnection",
    "contacts.getSecureContactById",
    "contacts.listContactsPage",
    "contacts.listSecureContacts",
    "contacts.loadContactListNextPage",
    "contacts.previewContactInvite",
    "contacts.removeSecureContact",
    "contacts.searchSecureContacts",
    "contacts.setSecureContactTrustState",
    "contacts.syncContactListToFilters",
    "contacts.updateSecureContactLabel",
    "contacts.updateSecureContactNotes",
    "csvImport.applySuggestions",
    "csvImport.buildDrafts",
    "csvImport.changeDraftCategory",
    "csvImport.finishImport",
    "csvImport.importDrafts",
    "csvImport.parseFile",
    "dev.benchAssetSearch",
    "dev.seedManyAssets",
    "dev.seedManyContacts",
    "dev.seedManyInboxMessages",
    "device.readPreferences",
    "device.writePreference",
    "drafts.decryptAssetItemDraft",
    "drafts.discardAssetItemDraft",
    "drafts.getItemDraft",
    "drafts.getItemDraftStates",
    "drafts.publishAssetItemDraft",
    "drafts.publishScheduledDraftIfDue",
    "drafts.saveAssetItemDraft",
    "duplicates.clearDuplicateHintDismissals",
    "duplicates.dismissDuplicateHints",
    "duplicates.findDuplicateHints",
    "duplicates.getDuplicateSettings",
    "expiry.getExpiryBadges",
    "expiry.listUpcomingExpiries",
    "expiry.loadExpiryPreferences",
    "expiry.readItemExpiryOffer",
    "expiry.readNotificationPrefs",
    "expiry.saveExpiryPreferences",
    "expiry.setBackupNotificationsEnabled",
    "expiry.setNotificationsEnabled",
    "expiry.toggleItemExpiryReminders",
    "features.getFeatureToggles",
    "features.listFeaturesByTier",
    "features.refreshFeatureToggles",
    "features.setFeatureEnabled",
    "health.autoScanHealthOnOpen",
    "health.cancelHealthScan",
    "health.clearHealthFindingDismissals",
    "health.dismissHealthFinding",
    "health.getHealthState",
    "health.startHealthScan",
    "health.updateHealthPrefs",
    "i18n.setUiLocale",
    "inbox.ingestUniversalMessageDeepLink",
    "inbox.refreshInboxPendingCount",
    "legacy.activateLegacyPlan",
    "legacy.buildLegacyInstructions",
    "legacy.buildLegacyPackage",
    "legacy.categoryShareFields",
    "legacy.createLegacyPlan",
    "legacy.fetchReleasedLegacyPlan",
    "legacy.getLegacyPlan",
    "legacy.importLegacyFile",
    "legacy.isLegacyRelayConfigured",
    "legacy.openLegacyFile",
    "legacy.parseLegacyFile",
    "legacy.pauseLegacyPlan",
    "legacy.readLegacyFile",
    "legacy.resumeLegacyPlan",
    "legacy.revokeLegacyPlan",
    "legacy.setLegacyPlanItems",
    "legacy.setLegacyPlanThreshold",
    "legacy.updateLegacyPlanSettings",
    "links.classifyScannedPayload",
    "links.getShareOrigin",
    "links.isSoundSessionOffer",
    "microapps.dropStagedMicroApp",
    "microapps.installStagedMicroApp",
    "microapps.refreshMicroApps",
    "microapps.stageMicroAppBundle",
    "microapps.uninstallMicroApp",
    "otp.applyOtpauthPaste",
    "otp.generateFieldPassword",
    "otp.generateTotpFromBase32",
    "otp.getItemTotpCode",
    "otp.getLinkedTotpForCredential",
    "otp.getTotpLinkedCredentialId",
    "otp.listTotpItemsLinkedToCredential",
    "otp.readTotpSettings",
    "otp.setTotpLinkedCredential",
    "otp.unlinkTotpItemsFromCredential",
    "otp.withTotpMetaFieldTypes",
    "programs.deleteHolderComment",
    "programs.getHolderWalletEntryForIssuance",
    "programs.getHolderWalletEntryForItem",
    "programs.listHolderWalletEntries",
    "programs.saveHolderComment",
    "programs.setHolderDisplayAlias",
    "quickAccess.clearRecentItems",
    "quickAccess.loadQuickAccess",
    "quickAccess.noteRecentAccess",
    "quickAccess.reorderPinnedItems",
    "quickAccess.reorderPinnedTags",
    "quickAccess.setItemPinned",
    "quickAccess.setTagPinned",
    "session.acknowledgeRecoveryKit",
    "session.buildRecoveryKitBytes",
    "session.changeDuressPin",
    "session.changeMasterPassword",
    "session.createThresholdVaultWithPassword",
    "session.disableDuressPin",
    "session.enableDefaultVaultMasterPassword",
    "session.enrollThresholdReplicaFromRecoveryKitFile",
    "session.enrollThresholdReplicaFromSetupLink",
    "session.exportRecoveryKit",
    "session.getDuressPinSettings",
    "session.getSecurityOverview",
    "session.getSessionState",
    "session.getVaultFlags",
    "session.inspectRecoveryKit",
    "session.isWeakPassword",
    "session.lock",
    "session.lockOnPageHide",
    "session.resetMasterPasswordWithDeviceAndKit",
    "session.resolveShareDevBindingMethod",
    "session.revokeFastUnlockEverywhere",
    "session.setBackupReminderPrefs",
    "session.setUpDuressPin",
    "session.touchActivity",
    "session.unlockThresholdVault",
    "sharing.checkSharePassphrase",
    "sharing.generateSharePassphrase",
    "support.getBugReportVaultFields",
    "support.submitBugReport",
    "sync.acceptP2pSyncOffer",
    "sync.applyP2pSyncHostAnswer",
    "sync.clearCloudSyncError",
    "sync.disableCloudSync",
    "sync.dismissMergeNotice",
    "sync.enableCloudSync",
    "sync.endP2pSyncLiveSession",
    "sync.getCloudSyncOverview",
    "sync.getLanSyncHostStatus",
    "sync.getP2pSyncHostStatus",
    "sync.getP2pSyncLiveStatus",
    "sync.listMergeNotices",
    "sync.listReplicaDevicesForUi",
    "sync.renameReplicaDevice",
    "sync.revokeReplicaDevice",
    "sync.runCloudSyncNow",
    "sync.runLanSyncClient",
    "sync.runP2pSyncClient",
    "sync.runP2pSyncOnce",
    "sync.setP2pSyncLiveEnabled",
    "sync.startLanSyncHost",
    "sync.startP2pSyncHost",
    "sync.stopLanSyncHost",
    "sync.stopP2pSyncHost",
    "tags.assignEntityTags",
    "tags.deleteTag",
    "tags.dismissTagSuggestion",
    "tags.ensureTagByName",
    "tags.getEntityTagIds",
    "tags.listEntityTags",
    "tags.listVaultTagsForActiveVault",
    "tags.loadTagHubData",
    "tags.loadTagStoreData",
    "tags.readTagSuggestionsPreference",
    "tags.renameTag",
    "tags.setTagSuggestionsPreference",
    "tags.shouldSuggestTag",
    "templates.addExtraFieldType",
    "templates.disableOfficialPackCategory",
    "templates.emptyPayloadForCategory",
    "templates.enableOfficialPack",
    "templates.evaluateItemChecks",
    "templates.formatReadonlySecretDisplay",
    "templates.getCategoryLabels",
    "templates.getCategoryTemplates",
    "templates.itemFieldLayout",
    "templates.listCategoryOptions",
    "templates.listDisplayPresets",
    "templates.listTemplatePacks",
    "templates.resolveCategoryTemplate",
    "templates.validateFieldValue",
    "userTemplates.deleteUserCategoryTemplate",
    "userTemplates.exportCategoryTemplateFile",
    "userTemplates.exportDisplayPresetFile",
    "userTemplates.exportTemplateBundleFile",
    "userTemplates.importTemplateArtifactFile",
    "userTemplates.saveUserCategoryTemplate",
    "vaults.clearLocalVaultInstallStorage",
    "vaults.deleteLocalVault",
    "vaults.deleteVaultWithMasterPassword",
    "vaults.ensureDefaultVaultProvision",
    "vaults.getLocalDeleteWarningFlags",
    "vaults.getTravelDecoyItems",
    "vaults.getTravelModeSettings",
    "vaults.getVaultProfiles",
    "vaults.loadAssetListNextPage",
    "vaults.loadAssetListWindowAt",
    "vaults.openActiveVault",
    "vaults.openDefaultVault",
    "vaults.refreshCategoryCounts",
    "vaults.renameLocalVaultDisplayName",
    "vaults.resetAndLoadAssetList",
    "vaults.searchTravelDecoyCandidates",
    "vaults.syncAssetListToFilters",
    "vaults.updateTravelPrefs",
};

// Compares whole names, letter case included, so neither "tags" nor "tags.renametag" matches
// "tags.renameTag". The linear scan runs only while permission entries are being built, not on
// each command call.
bool calledByPage(const std::string& command) {
  // `command` is a std::string, so == compares the text; with two const char* it would compare
  // addresses.
  return std::any_of(std::begin(kPageCommands), std::end(kPageCommands),
                     [&](const char* called) { return command == called; });
}

}  // namespace

// Reports a locked vault by throwing, so a handler can call this first and go on with a plain id.
// The id is returned by value: the caller's copy does not change if the vault is locked or
// switched afterwards.
std::string requireUnlockedVault(Engine& engine) {
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) throw core::Error("vault_locked", "Vault is locked.");
  return *vaultId;
}

// Turns assertWritable, which refuses by throwing, into a yes or no for callers that want to
// branch instead of fail. The answer holds for the moment of the call, so a later write should not
// lean on an old result.
bool vaultWritable(Engine& engine, const std::string& vaultId) {
  try {
    engine.writer().assertWritable(vaultId);
    return true;
  } catch (const std::exception&) {
    // Every standard exception counts as "not writable" whatever its cause, and the reason is
    // dropped here. Something thrown that does not derive from std::exception would still reach
    // the caller.
    return false;
  }
}

// Fills `table` by running each registrar in kFeatures order, handing every one a copy of the
// shared_ptr. A null engine is fine as long as no handler is run, which is how the tests read
// names and modes without a program.
void registerAppCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  for (const FeatureCommands& feature : kFeatures) feature.registerCommands(table, engine);
}

// Builds the entries by registering each feature for real, then cutting the names down to those
// the page calls. A name in kPageCommands that no feature registers therefore produces no grant
// and no error here; the test WindowMainIsGrantedExactlyWhatThePageCalls is what reports it if the
// page calls it.
std::vector<host::PermissionEntry> appPermissionEntries() {
  std::vector<host::PermissionEntry> entries;
  // The scratch table is new in each round, so names() holds one feature's commands only. A table
  // shared between rounds would put earlier features' commands into later entries.
  for (const FeatureCommands& feature : kFeatures) {
    // The registration only records names and handlers; no handler runs here.
    platform::CommandTable scratch;
    // The engine is null, so a registrar may store or capture the pointer but must not use it
    // while registering; doing so would crash as soon as grants are built.
    feature.registerCommands(scratch, nullptr);
    std::vector<std::string> granted = scratch.names();
    // Keeps the registered names that the page calls. If a feature registers three commands and
    // kPageCommands lists two of them, two stay and the third remains registered but ungranted.
    std::erase_if(granted, [](const std::string& command) { return !calledByPage(command); });
    // A feature without any page command gets no entry at all. The emptiness test has to come
    // before the move, which hands the names over to the entry. The closing `true` is the flag the
    // tests read as grantedToMain.
    if (!granted.empty()) entries.push_back({std::string("allow-") + feature.feature, std::move(granted), true});
  }
  return entries;
}

// Splits the list at commas and keeps the pieces that match a registered name exactly. Spaces are
// not trimmed, so " tags.renameTag" is dropped. Results keep the order of the list, and a name
// given twice is returned twice.
std::vector<std::string> testOnlyEngineGrants(std::string_view list) {
  platform::CommandTable scratch;
  // One scratch table collects all features here, since only the full set of names matters and not
  // which feature owns them. The null engine is again only passed along.
  for (const FeatureCommands& feature : kFeatures) feature.registerCommands(scratch, nullptr);
  const std::vector<std::string> registered = scratch.names();
  std::vector<std::string> granted;
  std::size_t start = 0;
  // With "a,b" (size 3) the rounds start at 0 and 2, and the next start of 4 ends the loop. An
  // empty list still makes one round with an empty name, which matches nothing. The bound also
  // keeps substr from being given a start past the end, which would throw.
  while (start <= list.size()) {
    // For the last piece find returns npos, and min turns that into the end of the list, so the
    // length below is right without a special case.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string name(list.substr(start, comma - start));
    // Checks against everything registered rather than kPageCommands, because harnesses need the
    // commands that the page does not call.
    if (std::find(registered.begin(), registered.end(), name) != registered.end()) granted.push_back(name);
    start = comma + 1;
  }
  return granted;
}

}  // namespace obx::app

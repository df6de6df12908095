// The local vault index: the device-wide list of vaults, one entry per vault id in the key-value
// store file "obx/local-vault-index.json" (saved atomically after every change), readable without
// opening a database. Also the vault id rules, the display-name rules (trimmed, 1 to 64 UTF-16 code
// units, unique on the device ignoring letter case; failures carry the catalogue texts of the
// current language), the first records of a new vault, and the start-up maintenance that keeps the
// index and the database files in step (heal an empty index from the files, prune entries whose
// database holds no vault).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/vaults/vault_meta_store.h"
#include "platform/fs/fs_service.h"
#include "platform/store/kv_store.h"

namespace obx::core::vaults {

inline constexpr const char* kLocalVaultIndexPath = "obx/local-vault-index.json";
inline constexpr const char* kNoLocalVault = "No local vault found.";
inline constexpr const char* kNoLocalVaultCreateFirst = "No local vault found. Create a vault first.";
inline constexpr const char* kPendingCreate = "create";
inline constexpr const char* kPendingDelete = "delete";

struct LocalVaultIndexEntry {
  std::string id;
  std::string displayName;
  int64_t createdAt = 0;
  std::optional<std::string> keyDid;
  std::optional<std::string> vaultKind;  // "default" or "password"
  std::optional<bool> defaultVaultBiometricEnabled;
  // Set while the vault is being created ("create") or deleted ("delete"). A marked entry is not
  // listed: it records work to finish (or take back) at the next start if the program stops
  // before the operation ends. Files without the field load as plain entries.
  std::optional<std::string> pendingOperation;
  // For a deletion: the credential-store key ids of the vault's device-share secrets, read before
  // its database went, so that a resumed deletion still finds them.
  std::vector<std::string> pendingSecretKeyIds;

  bool operator==(const LocalVaultIndexEntry&) const = default;
  Json toJson() const;
  static std::optional<LocalVaultIndexEntry> fromJson(const Json& value);
};

// "v1" + base58btc of the first 16 bytes of SHA-256 of the DID text.
std::string deriveVaultIdFromKeyDid(std::string_view keyDid);
// "v1" + base58btc of 16 random bytes (vaults without a Vault Key DID).
std::string generateRandomVaultId();
std::string vaultNameToSlug(std::string_view name);
// The trimmed name; throws obx::core::Error with the translated text of entry.create.nameInvalid.
std::string validateVaultDisplayName(std::string_view name);

struct CreateVaultOptions {
  bool skipOnboardingMeta = false;
  std::optional<std::string> onboardingGuideStatus;
  std::optional<int64_t> onboardingGuideUpdatedAt;
  bool skipRefreshLocalVaultList = false;
};

// What the index needs of the vault session, once there is one.
struct VaultSessionHooks {
  // The unlocked session's vault, if any.
  std::function<std::optional<std::string>()> unlockedVaultId;
  // Lets the session show a renamed vault's new name when it is the active one.
  std::function<void(const std::string& vaultId, const std::string& displayName)> patchDisplayNameIfActive;
};

struct CreatedVaultRecord {
  std::string vaultId;
  std::string saltHex;
  std::string displayName;
  int64_t createdAt = 0;
};

class LocalVaultIndex {
 public:
  // The index publishes its changes on `bus`, the engine's.
  LocalVaultIndex(platform::KvStoreService& stores, platform::FsService& fs, data::VaultSqlClient& client,
                  VaultMetaStore& meta, events::VaultEventBus& bus, VaultMetaStore::Clock nowMs = {});

  // The bus the vault folder's operations publish on.
  events::VaultEventBus& bus() { return bus_; }

  void setSessionHooks(VaultSessionHooks hooks) { session_ = std::move(hooks); }

  // Listed entries only: a vault being created or deleted is not among them.
  std::vector<LocalVaultIndexEntry> listLocalVaultIndex();
  std::optional<LocalVaultIndexEntry> getLocalVaultIndexEntry(const std::string& vaultId);
  // Entries that carry a pending operation (left by a creation or deletion that did not end).
  std::vector<LocalVaultIndexEntry> listPendingVaultOperations();
  void upsertLocalVaultIndex(const LocalVaultIndexEntry& entry);
  void removeLocalVaultIndex(const std::string& vaultId);
  void resetHostLocalVaultIndexStoreCache();
  // Clears and saves the file and releases its handle; never fails.
  void purgeForInstallWipe() noexcept;

  // The trimmed name; throws with the translated text of entry.create.nameDuplicate on a clash.
  std::string assertUniqueLocalVaultDisplayName(std::string_view name,
                                                const std::optional<std::string>& excludeVaultId = std::nullopt);
  // Publishes LocalVaultIndexEntryUpdated and refreshes the profiles when the name changed.
  std::string renameLocalVaultDisplayName(const std::string& vaultId, std::string_view name);
  // Publishes VaultCreated and LocalVaultIndexEntryCreated; refreshes the profiles unless told not to.
  CreatedVaultRecord createVaultRecord(std::string_view displayName, const std::string& vaultId,
                                       const CreateVaultOptions& options = {});
  // material: {keyDid, saltHex, syncEnabled, didKeys: {signPublicKeyMultibase, agreePublicKeyMultibase,
  // signPublicKeyJwk, agreePublicKeyJwk}}. The vault id is derived from keyDid. Returns the vault id.
  // All-or-nothing creation, in three steps. `beginVaultCreation` checks the name, records the
  // vault as being created (a marked, unlisted entry), and writes its first records into a
  // database under a temporary name; the caller then writes every key section and stores the
  // device secrets. `completeVaultCreation` renames the database into place and lists the entry
  // (with `listed`'s keyDid, vaultKind and biometric flag) last, then publishes VaultCreated and
  // LocalVaultIndexEntryCreated. `abandonVaultCreation` takes back the temporary database and the
  // mark; the caller removes the secrets it stored.
  CreatedVaultRecord beginVaultCreation(std::string_view displayName, const std::string& vaultId,
                                        const CreateVaultOptions& options = {});
  LocalVaultIndexEntry completeVaultCreation(const std::string& vaultId, const LocalVaultIndexEntry& listed = {},
                                             bool skipRefreshLocalVaultList = false);
  void abandonVaultCreation(const std::string& vaultId) noexcept;
  // Start-up: a creation that stopped after its database was renamed into place is whole and gets
  // listed (true). One that stopped before is left as it is (false): the caller removes its
  // secrets, then `abandonVaultCreation` its files and mark, so that a stop meanwhile still finds
  // the mark.
  bool settleInterruptedCreation(const std::string& vaultId);

  // Marks the vault as being deleted (its entry stops being listed) before anything is removed.
  void markVaultDeletion(const std::string& vaultId, const std::vector<std::string>& secretKeyIds);

  std::string createVaultFromKeyMaterial(std::string_view displayName, const Json& material);
  std::string getVaultSaltHex(const std::string& vaultId);
  std::string getLocalVaultDisplayName(const std::string& vaultId);
  bool localVaultExists(const std::string& vaultId);
  // Both publish LocalVaultIndexEntryUpdated with the changed fields when anything changed.
  void setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid);

  void setLocalVaultIndexKind(const std::string& vaultId, const std::optional<std::string>& vaultKind,
                              const std::optional<bool>& defaultVaultBiometricEnabled);

  // Fills missing keyDid / vaultKind / defaultVaultBiometricEnabled from each vault's metadata;
  // drops entries whose database holds no vault (publishing LocalVaultIndexEntryRemoved). Errors of
  // one entry are skipped.
  void backfillLocalVaultIndex();

  // The registry: the profiles as last read, and the start-up flags.
  void refreshLocalVaultList(bool skipBackfill = false);
  void refreshVaultProfiles() { refreshLocalVaultList(false); }
  void initVaultRegistry();
  void clearLocalVaultListState();
  std::vector<LocalVaultIndexEntry> getVaultProfiles() const;
  bool areProfilesReady() const;
  bool isVaultStorageBootDone() const;
  void markVaultStorageBootDone();

  std::vector<std::string> listHostVaultDbIds();
  // Only when the index is empty: one entry per database file that holds a vault.
  void healLocalVaultIndexFromHostVaultFiles();
  // Removes entries (and their files) whose database opens but holds no vault, publishing
  // LocalVaultIndexEntryRemoved for each; returns the count.
  int pruneUnreadableLocalVaultIndexEntries();

 private:
  std::shared_ptr<platform::KvStore> store();
  // Any entry, marked or not.
  std::optional<LocalVaultIndexEntry> rawEntry(const std::string& vaultId);
  std::vector<LocalVaultIndexEntry> rawEntries();
  LocalVaultIndexEntry entryFromMeta(const std::string& vaultId, const VaultMeta& meta) const;

  platform::KvStoreService& stores_;
  platform::FsService& fs_;
  data::VaultSqlClient& client_;
  VaultMetaStore& meta_;
  events::VaultEventBus& bus_;
  VaultMetaStore::Clock now_;
  VaultSessionHooks session_;
  std::shared_ptr<platform::KvStore> store_;
  mutable std::mutex registryMutex_;
  std::vector<LocalVaultIndexEntry> profiles_;
  bool profilesReady_ = false;
  bool storageBootDone_ = false;
};

}  // namespace obx::core::vaults

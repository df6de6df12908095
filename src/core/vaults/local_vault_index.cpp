/*
 * Keeps the device's list of vaults in one key-value store and carries vaults through creation,
 * renaming, deletion marks and start-up repair. Creation saves a marked entry, stages a database,
 * renames it into place and only then saves the entry without its mark, so an interruption at any
 * step leaves a trace to settle later. Backfill and healing copy missing facts from the database
 * metadata into the index. Where a change is announced on the bus, it has been saved first.
 * Profile readers see the list as of the last refresh, under a mutex that covers just those
 * profiles and two start-up flags.
 */
#include "core/vaults/local_vault_index.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include "core/crypto/crypto.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/text_limits.h"

namespace obx::core::vaults {
namespace {

using util::base58btcEncode;
using util::hexEncode;
using util::utf8ToUtf16;

// Strips ASCII white space only; wider Unicode spaces stay part of the text. A blank input gives
// an empty string, which the name check then rejects as too short.
std::string trimText(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(space);
  return std::string(text.substr(b, e - b + 1));
}

// Lower-cased by the current language's rules.
std::string localeLower(std::string_view text) {
  // The result depends on the interface language: under Turkish rules "I" becomes a dotless i, so
  // two names can match in one language and differ in another. Use it for comparing, not for
  // stored keys.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string locale = i18n::translator().getUiLocale();
  s.toLower(icu::Locale(locale.c_str()));
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Needs at least 16 bytes. The callers pass a 32-byte digest, of which the second half is ignored,
// or exactly 16 random bytes.
std::string vaultIdFromBytes(ByteView bytes) { return "v1" + base58btcEncode(bytes.first(16)); }

// Default clock for the index when the constructor is given none.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Optional fields are written only when set, so an absent flag and a false one stay distinct after
// a reload. The backfill relies on that to tell "unknown" from "off".
Json LocalVaultIndexEntry::toJson() const {
  Json out = {{"id", id}, {"displayName", displayName}, {"createdAt", createdAt}};
  if (keyDid) out["keyDid"] = *keyDid;
  if (vaultKind) out["vaultKind"] = *vaultKind;
  if (defaultVaultBiometricEnabled) out["defaultVaultBiometricEnabled"] = *defaultVaultBiometricEnabled;
  if (pendingOperation) out["pendingOperation"] = *pendingOperation;
  if (!pendingSecretKeyIds.empty()) out["pendingSecretKeyIds"] = pendingSecretKeyIds;
  return out;
}

// Only a string id is required. Any other field that is missing or of the wrong type keeps its
// default, so one damaged field does not lose the whole entry.
std::optional<LocalVaultIndexEntry> LocalVaultIndexEntry::fromJson(const Json& value) {
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) return std::nullopt;
  LocalVaultIndexEntry e;
  e.id = value["id"];
  if (value.contains("displayName") && value["displayName"].is_string()) e.displayName = value["displayName"];
  if (value.contains("createdAt") && value["createdAt"].is_number()) e.createdAt = value["createdAt"].get<int64_t>();
  if (value.contains("keyDid") && value["keyDid"].is_string()) e.keyDid = value["keyDid"].get<std::string>();
  // Another kind is dropped and left unset, which makes the backfill read the kind from the
  // vault's metadata again.
  if (value.contains("vaultKind") && (value["vaultKind"] == "default" || value["vaultKind"] == "password"))
    e.vaultKind = value["vaultKind"].get<std::string>();
  if (value.contains("defaultVaultBiometricEnabled") && value["defaultVaultBiometricEnabled"].is_boolean())
    e.defaultVaultBiometricEnabled = value["defaultVaultBiometricEnabled"].get<bool>();
  if (value.contains("pendingOperation") && value["pendingOperation"].is_string())
    e.pendingOperation = value["pendingOperation"].get<std::string>();
  if (value.contains("pendingSecretKeyIds") && value["pendingSecretKeyIds"].is_array()) {
    for (const auto& keyId : value["pendingSecretKeyIds"])
      if (keyId.is_string()) e.pendingSecretKeyIds.push_back(keyId.get<std::string>());
  }
  return e;
}

// Deterministic: the same DID text gives the same id each time, so key material leads back to the
// same vault id on any device.
std::string deriveVaultIdFromKeyDid(std::string_view keyDid) {
  Bytes digest = crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(keyDid.data()), keyDid.size()));
  return vaultIdFromBytes(digest);
}

std::string generateRandomVaultId() { return vaultIdFromBytes(crypto::randomBytes(16)); }

// Each run of characters other than ASCII letters and digits becomes one dash, written only when a
// letter or digit follows. "My Vault #2" gives "my-vault-2": the space and "#" together set the
// flag once. No dash can start or end the text this way.
std::string vaultNameToSlug(std::string_view name) {
  std::string lower = trimText(name);
  std::string out;
  bool dash = false;
  for (char c : lower) {
    // Lower-casing is plain ASCII here, so unlike the name comparison the slug does not change
    // with the interface language.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += l;
    } else {
      dash = true;
    }
  }
  // The text is pure ASCII by now, so a cut at 48 bytes cannot split a character. It can leave a
  // dash at the end, which the loop below removes.
  if (out.size() > 48) out.resize(48);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without ASCII letters or digits leaves nothing, hence the fixed fallback.
  return out.empty() ? "vault" : out;
}

std::string validateVaultDisplayName(std::string_view name) {
  // A name is shown in lists, titles and notifications: no NUL, escape sequence or other control.
  if (!util::isValidUtf8(name) || hasControlCharacters(name))
    throw Error("vault_name_invalid", "A vault name cannot contain control characters.");
  // Trimming comes after the character check, which therefore sees the text exactly as given. The
  // length limits apply to the trimmed form.
  std::string trimmed = trimText(name);
  // Counted in UTF-16 units, not bytes or visible characters: an emoji outside the basic plane
  // takes two, so 32 of them fit (64 units) and 33 do not (66).
  size_t units = utf8ToUtf16(trimmed).size();
  if (units < 1 || units > 64)
    throw i18n::catalogueError("vault_name_invalid", "entry.create.nameInvalid", Json{{"min", "1"}, {"max", "64"}});
  return trimmed;
}

// The services are held by reference and must outlive the index. An empty clock is replaced by the
// system clock.
LocalVaultIndex::LocalVaultIndex(platform::KvStoreService& stores, platform::FsService& fs,
                                 data::VaultSqlClient& client, VaultMetaStore& meta, events::VaultEventBus& bus,
                                 VaultMetaStore::Clock nowMs)
    : stores_(stores), fs_(fs), client_(client), meta_(meta), bus_(bus), now_(nowMs ? std::move(nowMs) : systemNowMs) {}

// Loads the store on first use and keeps the handle until it is reset or purged; all reads and
// writes of entries go through it, apart from the purge.
std::shared_ptr<platform::KvStore> LocalVaultIndex::store() {
  if (!store_) store_ = stores_.load(kLocalVaultIndexPath);
  return store_;
}

// Values that do not parse as entries are skipped, not removed from the store.
std::vector<LocalVaultIndexEntry> LocalVaultIndex::rawEntries() {
  std::vector<LocalVaultIndexEntry> out;
  for (const auto& [key, value] : store()->entries())
    if (auto e = LocalVaultIndexEntry::fromJson(value)) out.push_back(*e);
  // Oldest first. The stable sort keeps entries with equal creation times in the order the store
  // gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  return out;
}

// Empty both when the id has no value and when its value cannot be parsed. Creation, settling and
// deletion use this one because they must see marked entries.
std::optional<LocalVaultIndexEntry> LocalVaultIndex::rawEntry(const std::string& vaultId) {
  auto value = store()->get(vaultId);
  return value ? LocalVaultIndexEntry::fromJson(*value) : std::nullopt;
}

std::vector<LocalVaultIndexEntry> LocalVaultIndex::listLocalVaultIndex() {
  auto out = rawEntries();
  std::erase_if(out, [](const LocalVaultIndexEntry& e) { return e.pendingOperation.has_value(); });
  return out;
}

std::vector<LocalVaultIndexEntry> LocalVaultIndex::listPendingVaultOperations() {
  auto out = rawEntries();
  std::erase_if(out, [](const LocalVaultIndexEntry& e) { return !e.pendingOperation.has_value(); });
  return out;
}

// A marked entry looks like a missing one here, so renaming and the field setters leave a vault
// alone while it is being created or deleted.
std::optional<LocalVaultIndexEntry> LocalVaultIndex::getLocalVaultIndexEntry(const std::string& vaultId) {
  auto entry = rawEntry(vaultId);
  if (entry && entry->pendingOperation) return std::nullopt;
  return entry;
}

// Replaces the whole stored value. To change one field, read the entry, alter it and pass it back,
// or the other optional fields are lost.
void LocalVaultIndex::upsertLocalVaultIndex(const LocalVaultIndexEntry& entry) {
  auto s = store();
  s->set(entry.id, entry.toJson());
  s->save();
}

void LocalVaultIndex::removeLocalVaultIndex(const std::string& vaultId) {
  auto s = store();
  s->remove(vaultId);
  s->save();
}

// Drops only the handle held here; the next access asks the store service to load the file again.
void LocalVaultIndex::resetHostLocalVaultIndexStoreCache() { store_.reset(); }

// Clearing and releasing are guarded separately, so the handle is still released when the file
// cannot be cleared or saved.
void LocalVaultIndex::purgeForInstallWipe() noexcept {
  try {
    auto s = stores_.getStore(kLocalVaultIndexPath);
    // Tries the service's handle first, then the one kept here, and loads the file only when
    // neither exists.
    if (!s) s = store_ ? store_ : stores_.load(kLocalVaultIndexPath);
    s->clear();
    s->save();
  } catch (...) {
  }
  try {
    stores_.release(kLocalVaultIndexPath);
  } catch (...) {
  }
  store_.reset();
}

// Compares trimmed, lower-cased names, so " work " clashes with "Work". Only listed entries count;
// the name of a vault still being created or deleted does not block a new one.
std::string LocalVaultIndex::assertUniqueLocalVaultDisplayName(std::string_view name,
                                                               const std::optional<std::string>& excludeVaultId) {
  std::string trimmed = validateVaultDisplayName(name);
  std::string wanted = localeLower(trimmed);
  for (const auto& e : listLocalVaultIndex()) {
    // Lets a vault being renamed pass over its own present name.
    if (excludeVaultId && e.id == *excludeVaultId) continue;
    if (localeLower(trimText(e.displayName)) == wanted)
      throw i18n::catalogueError("vault_name_duplicate", "entry.create.nameDuplicate");
  }
  return trimmed;
}

// Checks the name against the other vaults first, then writes the database metadata, the index,
// the event, the profiles and the session, in that order.
std::string LocalVaultIndex::renameLocalVaultDisplayName(const std::string& vaultId, std::string_view name) {
  std::string trimmed = assertUniqueLocalVaultDisplayName(name, vaultId);
  auto entry = getLocalVaultIndexEntry(vaultId);
  if (!entry) throw Error("vault_not_found", kNoLocalVault);
  // A difference in letter case alone counts as no change: asked to turn "work" into "Work", this
  // returns "work" and writes nothing.
  if (localeLower(trimText(entry->displayName)) == localeLower(trimmed)) return entry->displayName;
  // Both facts are read before the metadata update, since that may open the vault and afterwards
  // it could not be told who opened it. Without a session hook the first is false.
  const bool wasSessionVault = session_.unlockedVaultId && session_.unlockedVaultId() == vaultId;
  const bool wasOpen = client_.getActiveVaultId() == vaultId;
  // A vault opened only for the rename is closed again, whatever happened.
  auto closeIfOpenedHere = [&] {
    // Leaves the database open if the session uses it, if it was open before, or if another vault
    // is active by now.
    if (wasSessionVault || wasOpen || client_.getActiveVaultId() != vaultId) return;
    try {
      client_.closeActiveVaultDb();
    } catch (const std::exception&) {
    }
  };
  try {
    // The database goes first: if this throws, the index still carries the old name.
    meta_.updateVaultMeta(vaultId, Json{{"displayName", trimmed}});
    entry->displayName = trimmed;
    upsertLocalVaultIndex(*entry);
    events::emitLocalVaultIndexEntryUpdated(bus_, entry->toJson(), Json::array({"displayName"}));
    refreshLocalVaultList(false);
    if (session_.patchDisplayNameIfActive) session_.patchDisplayNameIfActive(vaultId, trimmed);
  } catch (...) {
    // The vault is closed before the error goes on to the caller; a failure to close is swallowed
    // so that it cannot replace that error.
    closeIfOpenedHere();
    throw;
  }
  closeIfOpenedHere();
  return trimmed;
}

// Both creation steps in a row, for a vault that needs no key sections or secrets written in
// between. The first step cleans up after itself, so only the second is guarded here.
CreatedVaultRecord LocalVaultIndex::createVaultRecord(std::string_view displayName, const std::string& vaultId,
                                                      const CreateVaultOptions& options) {
  CreatedVaultRecord record = beginVaultCreation(displayName, vaultId, options);
  try {
    completeVaultCreation(vaultId, {}, options.skipRefreshLocalVaultList);
  } catch (...) {
    // If the failure came after the vault was listed, its mark is gone and this call leaves the
    // vault in place.
    abandonVaultCreation(vaultId);
    throw;
  }
  return record;
}

CreatedVaultRecord LocalVaultIndex::beginVaultCreation(std::string_view displayName, const std::string& vaultId,
                                                       const CreateVaultOptions& options) {
  // Checked before anything is written, so a refused name leaves nothing to take back.
  std::string name = assertUniqueLocalVaultDisplayName(displayName);
  // The salt is 16 random bytes, stored as 32 hex digits. The one clock reading serves the entry
  // and the metadata alike, so their creation times agree.
  CreatedVaultRecord record{vaultId, hexEncode(crypto::randomBytes(16)), name, now_()};
  // The mark goes first: whatever is written after it can be found and taken back.
  LocalVaultIndexEntry marked{vaultId, name, record.createdAt};
  marked.pendingOperation = kPendingCreate;
  upsertLocalVaultIndex(marked);
  try {
    client_.stageVaultDb(vaultId);
    meta_.upsertIdentitySection(vaultId, Json{{"vaultId", vaultId},
                                              {"displayName", name},
                                              {"saltHex", record.saltHex},
                                              {"createdAt", record.createdAt}});
    // Missing options fall back to the status "pending" and the vault's creation time.
    if (!options.skipOnboardingMeta)
      meta_.updateVaultMeta(vaultId,
                            Json{{"onboardingGuideStatus", options.onboardingGuideStatus.value_or("pending")},
                                 {"onboardingGuideUpdatedAt", options.onboardingGuideUpdatedAt.value_or(record.createdAt)}});
  } catch (...) {
    abandonVaultCreation(vaultId);
    throw;
  }
  return record;
}

// The name and creation time come from the mark; those in the passed entry are ignored.
LocalVaultIndexEntry LocalVaultIndex::completeVaultCreation(const std::string& vaultId,
                                                            const LocalVaultIndexEntry& listed,
                                                            bool skipRefreshLocalVaultList) {
  auto marked = rawEntry(vaultId);
  // Demands a creation mark, so a second call for the same vault, or one without a begun creation,
  // throws before any file is touched.
  if (!marked || marked->pendingOperation != kPendingCreate) throw Error("vault_not_found", kNoLocalVault);
  // The rename must come before the listing. A stop between the two leaves a marked entry beside a
  // finished database, which settleInterruptedCreation recognises; the other order could list a
  // vault without its file.
  client_.commitStagedVaultDb(vaultId);
  // Filled by position, so it follows the field order of the struct. Leaving out the pending
  // operation is what makes the vault listed once saved.
  LocalVaultIndexEntry entry{vaultId, marked->displayName, marked->createdAt, listed.keyDid, listed.vaultKind,
                             listed.defaultVaultBiometricEnabled};
  upsertLocalVaultIndex(entry);
  Json created = Json{{"vaultId", vaultId}, {"displayName", entry.displayName}, {"createdAt", entry.createdAt},
                      {"syncEnabled", false}};
  // The vault is already saved as listed, so a failed metadata read must not turn the creation
  // into an error.
  try {
    if (auto stored = meta_.getVaultMeta(vaultId)) created = *stored;
  } catch (const std::exception&) {
    // The vault is listed and whole; the event then carries what the index knows.
  }
  events::emitVaultCreated(bus_, vaultId, created, entry.toJson());
  events::emitLocalVaultIndexEntryCreated(bus_, entry.toJson());
  if (!skipRefreshLocalVaultList) refreshLocalVaultList(false);
  return entry;
}

// Can be called at any stage and more than once: without a creation mark it discards only staged
// files.
void LocalVaultIndex::abandonVaultCreation(const std::string& vaultId) noexcept {
  client_.discardStagedVaultDb(vaultId);
  try {
    auto entry = rawEntry(vaultId);
    // Protects finished vaults: the database under its final name is deleted only while the entry
    // is marked as being created.
    if (!entry || entry->pendingOperation != kPendingCreate) return;
    // Renamed into place but never listed (the entry could not be saved): the file is this
    // creation's own and goes with it.
    client_.deleteVaultDatabase(vaultId);
    // The mark goes last. If deleting the database throws, the mark survives and the next start
    // can find the leftovers.
    removeLocalVaultIndex(vaultId);
  } catch (...) {
  }
}

bool LocalVaultIndex::settleInterruptedCreation(const std::string& vaultId) {
  // A database under its final name proves that the rename happened, and with it that the caller
  // had reached the completing step.
  if (!client_.vaultDbExists(vaultId)) return false;
  client_.removeStagedVaultDbFiles(vaultId);
  auto entry = rawEntry(vaultId);
  // Without a creation mark nothing needs listing, and the result is still true because the
  // database is in place.
  if (entry && entry->pendingOperation == kPendingCreate) {
    LocalVaultIndexEntry listed = *entry;
    try {
      if (auto meta = meta_.getVaultMeta(vaultId)) listed = entryFromMeta(vaultId, *meta);
    } catch (const std::exception&) {
      // Listed as marked; the backfill fills the rest once the database opens.
    }
    // Needed when the metadata gave nothing and the copy still comes from the marked entry; saved
    // with its mark, the vault would stay hidden.
    listed.pendingOperation.reset();
    listed.pendingSecretKeyIds.clear();
    upsertLocalVaultIndex(listed);
  }
  return true;
}

void LocalVaultIndex::markVaultDeletion(const std::string& vaultId, const std::vector<std::string>& secretKeyIds) {
  // A vault missing from the index gets a nameless entry, so that its deletion is recorded and can
  // be resumed too.
  LocalVaultIndexEntry entry = rawEntry(vaultId).value_or(LocalVaultIndexEntry{vaultId, "", now_()});
  entry.pendingOperation = kPendingDelete;
  // Merges with ids from an earlier attempt: "a", "b" followed by "b", "c" gives "a", "b", "c".
  // Ids found before the database went are thus kept when a resumed deletion can no longer read
  // them.
  for (const auto& keyId : secretKeyIds)
    if (std::find(entry.pendingSecretKeyIds.begin(), entry.pendingSecretKeyIds.end(), keyId) ==
        entry.pendingSecretKeyIds.end())
      entry.pendingSecretKeyIds.push_back(keyId);
  upsertLocalVaultIndex(entry);
}

// Never sets a pending operation, so the result is a listed entry. Absent metadata gives an empty
// name and time 0, which sorts first.
LocalVaultIndexEntry LocalVaultIndex::entryFromMeta(const std::string& vaultId, const VaultMeta& meta) const {
  LocalVaultIndexEntry entry{vaultId, meta.value("displayName", std::string()), meta.value("createdAt", int64_t{0})};
  if (meta.contains("keyDid") && meta["keyDid"].is_string()) entry.keyDid = meta["keyDid"].get<std::string>();
  if (meta.contains("vaultKind") && meta["vaultKind"].is_string()) entry.vaultKind = meta["vaultKind"].get<std::string>();
  if (meta.contains("defaultVaultBiometricEnabled") && meta["defaultVaultBiometricEnabled"].is_boolean())
    entry.defaultVaultBiometricEnabled = meta["defaultVaultBiometricEnabled"].get<bool>();
  return entry;
}

std::string LocalVaultIndex::createVaultFromKeyMaterial(std::string_view displayName, const Json& material) {
  // Only the DID and the salt are required, and they are checked before anything is written. The
  // remaining material is optional.
  if (!material.is_object() || !material.contains("keyDid") || !material["keyDid"].is_string() ||
      !material.contains("saltHex") || !material["saltHex"].is_string())
    throw Error("Invalid vault key material.");
  const std::string keyDid = material["keyDid"];
  const std::string vaultId = deriveVaultIdFromKeyDid(keyDid);
  const Json didKeys = material.value("didKeys", Json::object());
  // Made like any new vault (marked, staged, listed last), then given the material's salt and identity.
  const CreatedVaultRecord record = beginVaultCreation(displayName, vaultId);
  try {
    // Carries the material's salt under the key that beginVaultCreation filled with a random one,
    // while the name and creation time stay those of the record.
    VaultMeta meta = {{"vaultId", vaultId},
                      {"displayName", record.displayName},
                      {"saltHex", material["saltHex"]},
                      {"createdAt", record.createdAt},
                      {"keyDid", keyDid},
                      {"syncEnabled", material.value("syncEnabled", false) == true},
                      {"onboardingGuideStatus", "pending"},
                      {"onboardingGuideUpdatedAt", record.createdAt}};
    // Builds the metadata key by raising the first letter: "signPublicKeyMultibase" becomes
    // "keyDid" + "S" + "ignPublicKeyMultibase". This works only for field names that start with a
    // lower-case ASCII letter.
    for (const char* f : {"signPublicKeyMultibase", "agreePublicKeyMultibase"})
      if (didKeys.contains(f) && didKeys[f].is_string())
        meta[std::string("keyDid") + static_cast<char>(f[0] - 'a' + 'A') + (f + 1)] = didKeys[f];
    // JWK objects are stored as JSON text, not as nested objects.
    if (didKeys.contains("signPublicKeyJwk")) meta["keyDidSignPublicKeyJwkJson"] = didKeys["signPublicKeyJwk"].dump();
    if (didKeys.contains("agreePublicKeyJwk")) meta["keyDidAgreePublicKeyJwkJson"] = didKeys["agreePublicKeyJwk"].dump();
    meta_.upsertVaultMeta(vaultId, meta);
    // The kind stays unset here; the refresh at the end of the completing step fills it from the
    // metadata, or with "password" if there is none.
    LocalVaultIndexEntry listed;
    listed.keyDid = keyDid;
    completeVaultCreation(vaultId, listed);
  } catch (...) {
    // The completing step can also throw after listing, while publishing or refreshing. The vault
    // is then whole and kept, though the caller still gets the error.
    bool listed = false;
    try {
      listed = getLocalVaultIndexEntry(vaultId).has_value();
    } catch (...) {
    }
    if (!listed) abandonVaultCreation(vaultId);
    throw;
  }
  return vaultId;
}

// Read from the vault's database, because index entries carry no salt.
std::string LocalVaultIndex::getVaultSaltHex(const std::string& vaultId) {
  auto identity = meta_.getIdentitySection(vaultId);
  if (!identity) throw Error(kNoLocalVaultCreateFirst);
  return (*identity)["saltHex"];
}

// Takes the name from the database's identity section, not from the index entry.
std::string LocalVaultIndex::getLocalVaultDisplayName(const std::string& vaultId) {
  auto identity = meta_.getIdentitySection(vaultId);
  if (!identity) throw Error("vault_not_found", kNoLocalVault);
  return (*identity)["displayName"];
}

// A listed entry answers without touching a database. A marked vault falls through to the file
// check, so it still counts while its database holds metadata.
bool LocalVaultIndex::localVaultExists(const std::string& vaultId) {
  if (getLocalVaultIndexEntry(vaultId)) return true;
  // Asking the database of an unknown id would create an empty file for it.
  return client_.vaultDbExists(vaultId) && meta_.hasVaultMeta(vaultId);
}

// An unset DID never equals the argument, so a first value is always written. The cached profiles
// keep the old value until the next refresh.
void LocalVaultIndex::setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) {
  auto entry = getLocalVaultIndexEntry(vaultId);
  if (!entry || entry->keyDid == keyDid) return;
  entry->keyDid = keyDid;
  upsertLocalVaultIndex(*entry);
  events::emitLocalVaultIndexEntryUpdated(bus_, entry->toJson(), Json::array({"keyDid"}));
}

// An empty argument clears the stored field; it does not mean "leave as is". Passing "default"
// with no flag to an entry holding "default" and true erases the flag and reports only that field
// as changed.
void LocalVaultIndex::setLocalVaultIndexKind(const std::string& vaultId, const std::optional<std::string>& vaultKind,
                                             const std::optional<bool>& defaultVaultBiometricEnabled) {
  auto entry = getLocalVaultIndexEntry(vaultId);
  if (!entry) return;
  Json changed = Json::array();
  if (entry->vaultKind != vaultKind) changed.push_back("vaultKind");
  if (entry->defaultVaultBiometricEnabled != defaultVaultBiometricEnabled)
    changed.push_back("defaultVaultBiometricEnabled");
  if (changed.empty()) return;
  entry->vaultKind = vaultKind;
  entry->defaultVaultBiometricEnabled = defaultVaultBiometricEnabled;
  upsertLocalVaultIndex(*entry);
  events::emitLocalVaultIndexEntryUpdated(bus_, entry->toJson(), changed);
}

void LocalVaultIndex::backfillLocalVaultIndex() {
  // Walks a copy of the list, so entries can be removed or rewritten during the loop.
  for (auto entry : listLocalVaultIndex()) {
    // The flag matters to default vaults only, but an unknown kind may turn out to be default, so
    // it counts as well.
    const bool needsBiometric =
        (!entry.vaultKind || entry.vaultKind == "default") && !entry.defaultVaultBiometricEnabled;
    // A complete entry is passed over without reading its database. One without a DID is looked at
    // on every run, as its vault may have none to copy.
    if (entry.keyDid && entry.vaultKind && !needsBiometric) continue;
    const std::string id = entry.id;
    try {
      auto meta = meta_.getVaultMeta(id);
      if (!meta) {
        removeLocalVaultIndex(id);
        events::emitLocalVaultIndexEntryRemoved(bus_, id, now_());
      } else {
        LocalVaultIndexEntry updated = entry;
        if (!updated.keyDid && meta->contains("keyDid")) updated.keyDid = (*meta)["keyDid"].get<std::string>();
        if (!updated.vaultKind)
          updated.vaultKind = meta->contains("vaultKind") ? (*meta)["vaultKind"].get<std::string>() : "password";
        // Runs after the kind is settled. An entry with neither kind nor flag, whose metadata says
        // "default" and has no flag, ends up with "default" and false, and no longer needs either.
        if (updated.vaultKind == "default" && !updated.defaultVaultBiometricEnabled)
          updated.defaultVaultBiometricEnabled = meta->value("defaultVaultBiometricEnabled", false) == true;
        // Saves only on a real difference, so repeated runs do not rewrite the file.
        if (!(updated == entry)) upsertLocalVaultIndex(updated);
      }
    } catch (const std::exception&) {
      // This entry is tried again at the next refresh.
    }
    try {
      if (client_.getActiveVaultId() == id) client_.closeActiveVaultDb();
    } catch (const std::exception&) {
    }
  }
}

// The slow work on the store and databases happens before the lock is taken; only the swap is
// guarded, so profile readers wait briefly and never see a half-built list.
void LocalVaultIndex::refreshLocalVaultList(bool skipBackfill) {
  if (!skipBackfill) backfillLocalVaultIndex();
  auto entries = listLocalVaultIndex();
  std::lock_guard lock(registryMutex_);
  profiles_ = std::move(entries);
}

// The flag is set after the first list is in place and stays false if the refresh throws. The lock
// is taken only then because the refresh locks the same non-recursive mutex itself.
void LocalVaultIndex::initVaultRegistry() {
  refreshLocalVaultList(false);
  std::lock_guard lock(registryMutex_);
  profilesReady_ = true;
}

// Empties the cached profiles only; the stored index and the ready flag stay as they were.
void LocalVaultIndex::clearLocalVaultListState() {
  std::lock_guard lock(registryMutex_);
  profiles_.clear();
}

// Returns a copy, which the caller can use without holding the lock.
std::vector<LocalVaultIndexEntry> LocalVaultIndex::getVaultProfiles() const {
  std::lock_guard lock(registryMutex_);
  return profiles_;
}

bool LocalVaultIndex::areProfilesReady() const {
  std::lock_guard lock(registryMutex_);
  return profilesReady_;
}

bool LocalVaultIndex::isVaultStorageBootDone() const {
  std::lock_guard lock(registryMutex_);
  return storageBootDone_;
}

// Set by the caller alone: initVaultRegistry does not raise this flag, so ready profiles do not
// imply a finished storage boot.
void LocalVaultIndex::markVaultStorageBootDone() {
  std::lock_guard lock(registryMutex_);
  storageBootDone_ = true;
}

// A missing directory counts as no vaults, not as an error.
std::vector<std::string> LocalVaultIndex::listHostVaultDbIds() {
  std::vector<std::string> out;
  if (!fs_.exists("obx/vaults")) return out;
  for (const auto& e : fs_.readDir("obx/vaults")) {
    const std::string suffix = ".db";
    // The name must be longer than the suffix, so a file called just ".db" gives no empty id.
    // "v1abc.db" gives "v1abc", while "v1abc.db-wal" does not end in the suffix and is passed
    // over.
    if (!e.isFile || e.name.size() <= suffix.size() ||
        e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    out.push_back(e.name.substr(0, e.name.size() - suffix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void LocalVaultIndex::healLocalVaultIndexFromHostVaultFiles() {
  // Marked entries do not count as content, so an index holding only those is still healed.
  if (!listLocalVaultIndex().empty()) return;
  for (const auto& id : listHostVaultDbIds()) {
    // A vault being created or deleted is settled by the start-up, never listed from its file.
    if (rawEntry(id)) continue;
    std::optional<VaultMeta> meta;
    try {
      meta = meta_.getVaultMeta(id);
    } catch (const std::exception&) {
      // An unreadable database is skipped and its file left alone, so a later run can try it
      // again.
      continue;
    }
    if (!meta) continue;
    upsertLocalVaultIndex(entryFromMeta(id, *meta));
  }
}

// Unlike the backfill, this checks every listed entry, complete or not, and deletes the database
// file along with the entry.
int LocalVaultIndex::pruneUnreadableLocalVaultIndexEntries() {
  int removed = 0;
  for (const auto& entry : listLocalVaultIndex()) {
    bool holdsVault = true;
    try {
      holdsVault = meta_.hasVaultMeta(entry.id);
    } catch (const std::exception&) {
      continue;  // cannot be opened or read: kept
    }
    if (holdsVault) continue;
    // Index and file are handled in separate blocks, so trouble with one does not keep the other
    // from being removed.
    try {
      removeLocalVaultIndex(entry.id);
      events::emitLocalVaultIndexEntryRemoved(bus_, entry.id, now_());
    } catch (const std::exception&) {
    }
    try {
      client_.deleteVaultDatabase(entry.id);
    } catch (const std::exception&) {
    }
    ++removed;
  }
  return removed;
}

}  // namespace obx::core::vaults

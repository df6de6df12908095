/*
 * Keeps, in each vault's own database, a table of the devices enrolled in a threshold vault, and
 * builds the links that set up or enrol a replica elsewhere. Local changes read the vault's meta
 * for this device's id, write a row through the repository with updated_at taken from the sync
 * clock, and then ask for a sync. That stamp decides what counts as changed and which copy of a
 * row wins in a merge. At unlock, a missing own row is registered before its last-seen time is
 * refreshed. The link builders leave the registry alone and read the vault index, the meta and,
 * for enrolment, the master password.
 */
#include "core/sync/replica_devices.h"

#include <algorithm>

#include "core/data/row_readers.h"
#include "core/events/event_types.h"
#include "core/i18n/date_format.h"
#include "core/i18n/translator.h"
#include "core/codec/universal_link.h"
#include "core/keys/enrollment.h"
#include "core/keys/recovery_kit.h"
#include "core/keys/sections.h"
#include "core/keys/threshold.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::sync {

using nlohmann::json;

namespace {

// readRow takes the values by position, 0 to 8 in this order, so a column added or moved here has
// to be changed there as well.
constexpr const char* kColumns =
    "device_replica_id, label, platform, share_dev_method, enrolled_at, last_seen_at, "
    "polynomial_version_at_enroll, revoked_at, updated_at";

codec::ReplicaDevice readRow(const platform::SqlRow& row) {
  codec::ReplicaDevice d;
  d.deviceReplicaId = data::rowString(row, 0);
  d.label = data::rowString(row, 1);
  d.platform = data::rowString(row, 2);
  d.shareDevMethod = data::rowString(row, 3);
  d.enrolledAt = data::rowInteger(row, 4);
  // Last seen and revoked are the two columns that may be NULL. An empty revokedAt is what marks a
  // device as not revoked.
  d.lastSeenAt = data::rowNullableInteger(row, 5);
  d.polynomialVersionAtEnroll = data::rowInteger(row, 6);
  d.revokedAt = data::rowNullableInteger(row, 7);
  d.updatedAt = data::rowInteger(row, 8);
  return d;
}

std::vector<codec::ReplicaDevice> readRows(const platform::SqlRows& rows) {
  std::vector<codec::ReplicaDevice> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readRow(row));
  return out;
}

// Gives 0 for a key that is missing or not a number, so callers take 0 to mean "not set". A number
// stored as floating point loses its fraction: 3.0 becomes 3.
std::int64_t metaInt(const json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// Gives "" for a key that is missing or holds something other than a string, so callers need only
// test for empty.
std::string metaText(const json& meta, const char* key) {
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ciphertext and IV count only together, as the one cannot be decrypted without the other.
bool holdsDeviceShare(const json& meta) {
  return !metaText(meta, "deviceThresholdShareDevCiphertextB64").empty() &&
         !metaText(meta, "deviceThresholdShareDevIvB64").empty();
}

std::string shareDevMethodOf(const json& meta) {
  const std::string method = metaText(meta, "deviceThresholdMethod");
  // Meta without a method is recorded as "software-local", so a row registered here never has an
  // empty method.
  return method.empty() ? "software-local" : method;
}

std::int64_t enrolPolynomialVersion(const json& meta) {
  const std::int64_t device = metaInt(meta, "deviceThresholdPolynomialVersion");
  // This device's own version comes first and the vault's is used only when that is not set. With
  // 2 for the device and 3 for the vault, the row gets 2 and is listed as stale on other devices;
  // with none for the device it gets 3.
  return device != 0 ? device : metaInt(meta, "thresholdPolynomialVersion");
}

// Called once the change is stored. An exception is swallowed so that a sync which cannot be
// scheduled does not make a saved change look like a failed one; an empty callback simply means no
// sync.
void scheduleSync(const ReplicaDeviceServices& services, const std::string& vaultId) {
  if (!services.scheduleSync) return;
  try {
    services.scheduleSync(vaultId);
  } catch (...) {
  }
}

// Only reads the id, where getOrCreateSyncDeviceId may make one. Nullopt stands for missing meta
// as well as for a missing or empty id, and callers take it to mean that this device has no row
// yet.
std::optional<std::string> storedSyncDeviceId(const SyncServices& sync, const std::string& vaultId) {
  const auto meta = sync.meta.getVaultMeta(vaultId);
  if (!meta) return std::nullopt;
  const std::string id = metaText(*meta, "syncDeviceId");
  if (id.empty()) return std::nullopt;
  return id;
}

// Pairs a fixed code for programs with a translated text for the user. Being noreturn, it lets
// callers use `*row` right after their check.
[[noreturn]] void fail(const ReplicaDeviceServices& services, std::string code, std::string_view key) {
  throw Error(std::move(code), services.translator.translate(key));
}

}  // namespace

// ---- repository ------------------------------------------------------------------------------------

std::vector<codec::ReplicaDevice> ReplicaDeviceRegistryRepo::listAll(const data::VaultDbSession& s) const {
  // The latest change comes first, and equal times are ordered by id, so the same rows always come
  // out in the same order.
  return readRows(s.query(std::string("SELECT ") + kColumns +
                          " FROM replica_device_registry ORDER BY updated_at DESC, device_replica_id"));
}

std::optional<codec::ReplicaDevice> ReplicaDeviceRegistryRepo::get(const data::VaultDbSession& s,
                                                                   std::string_view id) const {
  const auto rows =
      s.query(std::string("SELECT ") + kColumns + " FROM replica_device_registry WHERE device_replica_id = ?", {id});
  // The id is the conflict target of upsert and therefore unique, so there is at most one row.
  if (rows.empty()) return std::nullopt;
  return readRow(rows[0]);
}

void ReplicaDeviceRegistryRepo::upsert(const data::VaultDbSession& s, const codec::ReplicaDevice& d) const {
  // Overwrites every column of an existing row, and an empty revokedAt clears a stored revocation.
  // No times are compared here: callers that must not replace a newer row, such as the merge,
  // check beforehand.
  s.execute(
      "INSERT INTO replica_device_registry (device_replica_id, label, platform, share_dev_method, enrolled_at, "
      "last_seen_at, polynomial_version_at_enroll, revoked_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_replica_id) DO UPDATE SET label = excluded.label, platform = excluded.platform, "
      "share_dev_method = excluded.share_dev_method, enrolled_at = excluded.enrolled_at, "
      "last_seen_at = excluded.last_seen_at, polynomial_version_at_enroll = excluded.polynomial_version_at_enroll, "
      "revoked_at = excluded.revoked_at, updated_at = excluded.updated_at",
      {d.deviceReplicaId, d.label, d.platform, d.shareDevMethod, d.enrolledAt, d.lastSeenAt, d.polynomialVersionAtEnroll,
       d.revokedAt, d.updatedAt});
}

// The row stays, so the revocation can travel to other devices like any other change; updated_at
// moves with it for that reason. An unknown id changes nothing and raises no error.
void ReplicaDeviceRegistryRepo::revoke(const data::VaultDbSession& s, std::string_view id, std::int64_t at) const {
  s.execute("UPDATE replica_device_registry SET revoked_at = ?, updated_at = ? WHERE device_replica_id = ?",
            {at, at, id});
}

// Moves updated_at too, so merely being seen counts as a change that is synced and compared in
// merges.
void ReplicaDeviceRegistryRepo::touch(const data::VaultDbSession& s, std::string_view id, std::int64_t at) const {
  s.execute("UPDATE replica_device_registry SET last_seen_at = ?, updated_at = ? WHERE device_replica_id = ?",
            {at, at, id});
}

std::vector<codec::ReplicaDevice> ReplicaDeviceRegistryRepo::listUpdatedSince(const data::VaultDbSession& s,
                                                                              std::int64_t since) const {
  // Strictly later than `since`: with 100, a row stamped 100 is left out and one stamped 101 is
  // returned. The order is ascending, so the last row carries the highest stamp.
  return readRows(s.query(std::string("SELECT ") + kColumns +
                              " FROM replica_device_registry WHERE updated_at > ? ORDER BY updated_at, device_replica_id",
                          {since}));
}

// ---- status, JSON and merge ----------------------------------------------------------------------

std::string replicaDeviceStatus(const codec::ReplicaDevice& device, std::string_view thisDeviceId,
                                std::int64_t currentPolynomialVersion) {
  // The order of the tests is the precedence. This device is shown as such even when its row is
  // revoked or out of date, and an empty id matches no row.
  if (!thisDeviceId.empty() && device.deviceReplicaId == thisDeviceId) return kStatusThisDevice;
  if (device.revokedAt) return kStatusRevoked;
  // A row enrolled at version 2 is stale once the vault is at 3. A row ahead of the vault's
  // version still counts as active.
  if (device.polynomialVersionAtEnroll < currentPolynomialVersion) return kStatusStale;
  return kStatusActive;
}

json replicaDeviceToJson(const codec::ReplicaDevice& d) {
  json out = {{"deviceReplicaId", d.deviceReplicaId},
              {"label", d.label},
              {"platform", d.platform},
              {"shareDevMethod", d.shareDevMethod},
              {"enrolledAt", d.enrolledAt},
              {"polynomialVersionAtEnroll", d.polynomialVersionAtEnroll},
              {"updatedAt", d.updatedAt}};
  // Both optional times are written as null when absent, so their keys are always present in the
  // object.
  out["lastSeenAt"] = d.lastSeenAt ? json(*d.lastSeenAt) : json(nullptr);
  out["revokedAt"] = d.revokedAt ? json(*d.revokedAt) : json(nullptr);
  return out;
}

json ListedReplicaDevice::toJson() const {
  json out = replicaDeviceToJson(device);
  out["status"] = status;
  return out;
}

// The newer row wins as a whole; fields are not merged one by one. Only the rows actually stored
// are returned, and no sync is asked for here.
std::vector<codec::ReplicaDevice> mergeReplicaDeviceRows(const data::VaultDbSession& s,
                                                         const std::vector<codec::ReplicaDevice>& rows) {
  std::vector<codec::ReplicaDevice> stored;
  for (const auto& row : rows) {
    // Each row has its own transaction, which keeps the comparison and the write together. If a
    // later row throws, the earlier ones stay stored.
    s.withTransaction([&] {
      const auto local = replicaDeviceRegistryRepo.get(s, row.deviceReplicaId);
      // On equal times the local row stays, so receiving the same row again changes nothing. With
      // 100 stored, an incoming 100 is dropped and 101 replaces it. The return leaves only the
      // lambda, and the loop goes on.
      if (local && row.updatedAt <= local->updatedAt) return;
      replicaDeviceRegistryRepo.upsert(s, row);
      stored.push_back(row);
    });
  }
  return stored;
}

// ---- this device ---------------------------------------------------------------------------------

std::string buildDefaultReplicaDeviceLabel(const ReplicaDeviceServices& services, std::string_view platform,
                                           std::int64_t atMs) {
  // The label is translated once, when the row is created, and then stored as plain text. It does
  // not follow a later change of the interface language.
  const std::string locale = services.translator.getUiLocale();
  const std::string platformText =
      services.translator.translate("settings.enrolledDevices.platform." + std::string(platform));
  return services.translator.translate(
      "settings.enrolledDevices.defaultLabel",
      {{"platform", platformText}, {"date", i18n::formatShortDate(locale, atMs, services.timeZone)}});
}

// Creates this device's row or refreshes it. Calling it again is harmless to the user's data:
// label, enrolment time and revocation come from the existing row, and the rest is renewed.
void registerLocalReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId) {
  const SyncServices& sync = services.sync;
  const auto meta = sync.meta.getVaultMeta(vaultId);
  // A vault that is not a threshold vault, or for which this device holds no share, gets no row.
  // The check stands before getOrCreateSyncDeviceId, so no id is created for such a vault either.
  if (!meta || !keys::isThresholdVault(*meta) || !holdsDeviceShare(*meta)) return;
  const std::string deviceId = getOrCreateSyncDeviceId(sync, vaultId);
  const auto s = sync.sql.openVaultDb(vaultId);
  const std::int64_t now = sync.clock();
  bool created = false;
  codec::ReplicaDevice row;
  // Reading and writing share one transaction, so a label changed by someone else in between
  // cannot be overwritten with the old one.
  s.withTransaction([&] {
    const auto existing = replicaDeviceRegistryRepo.get(s, deviceId);
    created = !existing;
    row.deviceReplicaId = deviceId;
    row.label = existing ? existing->label : buildDefaultReplicaDeviceLabel(services, services.platform, now);
    row.platform = services.platform;
    row.shareDevMethod = shareDevMethodOf(*meta);
    row.enrolledAt = existing ? existing->enrolledAt : now;
    row.lastSeenAt = now;
    row.polynomialVersionAtEnroll = enrolPolynomialVersion(*meta);
    // Registering again does not lift a revocation; only updateLocalReplicaAfterRotation clears
    // it.
    row.revokedAt = existing ? existing->revokedAt : std::nullopt;
    row.updatedAt = now;
    replicaDeviceRegistryRepo.upsert(s, row);
  });
  // Recorded after the transaction has ended, and only for a new row, so a refresh adds no entry
  // to the activity log.
  if (created && sync.activity)
    sync.activity->recordReplicaDeviceRegistered(vaultId, row.deviceReplicaId, row.platform, row.shareDevMethod);
  scheduleSync(services, vaultId);
}

void ensureLocalReplicaDeviceBackfill(const ReplicaDeviceServices& services, const std::string& vaultId) {
  const auto deviceId = storedSyncDeviceId(services.sync, vaultId);
  // The row is what is looked for, not just the id: a device whose id is stored but whose row is
  // missing is registered under that same id.
  if (deviceId && replicaDeviceRegistryRepo.get(services.sync.sql.openVaultDb(vaultId), *deviceId)) return;
  registerLocalReplicaDevice(services, vaultId);
}

void touchLocalReplicaDeviceLastSeen(const ReplicaDeviceServices& services, const std::string& vaultId) {
  const auto deviceId = storedSyncDeviceId(services.sync, vaultId);
  if (!deviceId) return;
  const auto s = services.sync.sql.openVaultDb(vaultId);
  // The update would change nothing without a row, but a sync would then be asked for in vain.
  if (!replicaDeviceRegistryRepo.get(s, *deviceId)) return;
  replicaDeviceRegistryRepo.touch(s, *deviceId, services.sync.clock());
  scheduleSync(services, vaultId);
}

void updateLocalReplicaAfterRotation(const ReplicaDeviceServices& services, const std::string& vaultId,
                                     std::int64_t newPolynomialVersion) {
  const auto deviceId = storedSyncDeviceId(services.sync, vaultId);
  if (!deviceId) return;
  const auto s = services.sync.sql.openVaultDb(vaultId);
  auto row = replicaDeviceRegistryRepo.get(s, *deviceId);
  if (!row) {
    // On this path newPolynomialVersion is not used. Registration reads the version from the
    // vault's meta, so the meta must already hold the new one for the row to show it.
    registerLocalReplicaDevice(services, vaultId);
    return;
  }
  const auto meta = services.sync.meta.getVaultMeta(vaultId);
  const std::int64_t now = services.sync.clock();
  row->polynomialVersionAtEnroll = newPolynomialVersion;
  row->shareDevMethod = meta ? shareDevMethodOf(*meta) : row->shareDevMethod;
  // Unlike registering again, a rotation lifts a revocation from this device's row. Together with
  // the new version this makes other devices list it as active once the row reaches them.
  row->revokedAt.reset();
  row->lastSeenAt = now;
  row->updatedAt = now;
  replicaDeviceRegistryRepo.upsert(s, *row);
  scheduleSync(services, vaultId);
}

void runReplicaDeviceUnlockStep(const ReplicaDeviceServices& services, const std::string& vaultId) noexcept {
  try {
    // The order matters on a first unlock: the touch does nothing without a row, so the row is
    // made first. If making it throws, the touch is skipped as well.
    ensureLocalReplicaDeviceBackfill(services, vaultId);
    touchLocalReplicaDeviceLastSeen(services, vaultId);
  } catch (...) {
    // The registry is bookkeeping: an unlock never fails for it.
  }
}

// ---- the list and the user's changes --------------------------------------------------------------

std::vector<ListedReplicaDevice> listReplicaDevicesForUi(const ReplicaDeviceServices& services,
                                                         const std::string& vaultId) {
  const auto meta = services.sync.meta.getVaultMeta(vaultId);
  // Vaults without meta or without a threshold give an empty list rather than an error, and their
  // database is not opened.
  if (!meta || !keys::isThresholdVault(*meta)) return {};
  const std::string thisId = metaText(*meta, "syncDeviceId");
  const std::int64_t current = metaInt(*meta, "thresholdPolynomialVersion");
  std::vector<ListedReplicaDevice> out;
  for (auto& device : replicaDeviceRegistryRepo.listAll(services.sync.sql.openVaultDb(vaultId))) {
    // Worked out before the device is moved into the list, since it reads the device's fields.
    std::string status = replicaDeviceStatus(device, thisId, current);
    out.push_back({std::move(device), std::move(status)});
  }
  // This device comes first, then the most recently seen. One never seen is ranked by its
  // enrolment: enrolled at 700 it stands before one last seen at 500. Being stable, the sort
  // leaves ties in listAll's order, latest change first.
  std::stable_sort(out.begin(), out.end(), [](const ListedReplicaDevice& a, const ListedReplicaDevice& b) {
    const bool aThis = a.status == kStatusThisDevice, bThis = b.status == kStatusThisDevice;
    if (aThis != bThis) return aThis;
    return a.device.lastSeenAt.value_or(a.device.enrolledAt) > b.device.lastSeenAt.value_or(b.device.enrolledAt);
  });
  return out;
}

codec::ReplicaDevice renameReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId,
                                         const std::string& deviceId, std::string_view label) {
  services.sync.writer.assertWritable(vaultId);
  // Emptiness and length are both judged on the trimmed label, which is also what gets stored, so
  // surrounding spaces never count against the limit.
  const std::string trimmed = keys::trimWhitespace(label);
  if (trimmed.empty()) fail(services, "replica_device_label_empty", "settings.enrolledDevices.renameEmpty");
  // The length is counted in UTF-16 units, not bytes: "é" counts one and a character outside the
  // basic plane, such as most emoji, counts two. A label of exactly the maximum passes.
  if (obx::util::utf8ToUtf16(trimmed).size() > kReplicaDeviceLabelMaxLength)
    fail(services, "replica_device_label_too_long", "settings.enrolledDevices.renameTooLong");
  const auto s = services.sync.sql.openVaultDb(vaultId);
  auto row = replicaDeviceRegistryRepo.get(s, deviceId);
  if (!row) fail(services, "replica_device_not_found", "settings.enrolledDevices.deviceNotFound");
  row->label = trimmed;
  // The new stamp is what carries the name to other devices: a merge there takes the row only if
  // it is newer than theirs.
  row->updatedAt = services.sync.clock();
  replicaDeviceRegistryRepo.upsert(s, *row);
  if (services.sync.activity) services.sync.activity->recordReplicaDeviceRenamed(vaultId, deviceId, trimmed);
  scheduleSync(services, vaultId);
  return *row;
}

codec::ReplicaDevice revokeReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId,
                                         const std::string& deviceId) {
  services.sync.writer.assertWritable(vaultId);
  const auto thisId = storedSyncDeviceId(services.sync, vaultId);
  // Refused before the registry is read. When no id is stored for this device, no row can be its
  // own and the check lets every id through.
  if (thisId && *thisId == deviceId)
    fail(services, "replica_device_is_this_device", "settings.enrolledDevices.cannotRevokeThisDevice");
  const auto s = services.sync.sql.openVaultDb(vaultId);
  auto row = replicaDeviceRegistryRepo.get(s, deviceId);
  if (!row) fail(services, "replica_device_not_found", "settings.enrolledDevices.deviceNotFound");
  // Revoking twice gives the row back as it is. The first time of revocation is kept, and neither
  // an activity entry nor a sync follows.
  if (row->revokedAt) return *row;
  const std::int64_t now = services.sync.clock();
  replicaDeviceRegistryRepo.revoke(s, deviceId, now);
  // Repeats in the copy what the SQL has just written, so the caller gets the stored state without
  // a second read.
  row->revokedAt = now;
  row->updatedAt = now;
  if (services.sync.activity) services.sync.activity->recordReplicaDeviceRevoked(vaultId, deviceId, row->label);
  scheduleSync(services, vaultId);
  return *row;
}

std::optional<std::string> findLocalVaultIdByKeyDid(std::string_view keyDid,
                                                    const std::function<bool(const std::string&)>& vaultExists) {
  // The vault id is derived from the DID, so no index has to be searched. Normalising comes first
  // because the id must be computed from the normal form; text that is no did:key ends here.
  const auto normalized = events::normalizeDidKey(keyDid);
  if (!normalized) return std::nullopt;
  std::string vaultId = vaults::deriveVaultIdFromKeyDid(*normalized);
  // An empty vaultExists counts as "not found", so a derived id is returned only when a caller's
  // check has confirmed it.
  if (!vaultExists || !vaultExists(vaultId)) return std::nullopt;
  return vaultId;
}

// Gathers what another device needs to set the vault up, from two places: the local index is
// preferred for the DID and the name, and the meta fills in where the index has nothing.
ReplicaHandoffFields readReplicaHandoffFields(vaults::LocalVaultIndex& index, vaults::VaultMetaStore& metaStore,
                                              const std::string& vaultId) {
  const auto entry = index.getLocalVaultIndexEntry(vaultId);
  if (!entry) throw Error("vault_not_found", kHandoffVaultNotFound);
  const auto meta = metaStore.getVaultMeta(vaultId);
  if (!meta) throw Error("vault_not_found", kHandoffVaultNotFound);
  const std::string stored = entry->keyDid && !entry->keyDid->empty() ? *entry->keyDid
                                                                      : keys::metaString(*meta, "keyDid").value_or("");
  // A DID that is absent and one that cannot be normalised end in the same error, as no link can
  // be built from either.
  const auto keyDid = events::normalizeDidKey(stored);
  if (!keyDid) throw Error("key_did_missing", kHandoffKeyDidMissing);
  ReplicaHandoffFields fields;
  fields.keyDid = std::string(*keyDid);
  // A missing salt does not fail the call; the field is then left empty.
  fields.saltHex = keys::metaString(*meta, "saltHex").value_or("");
  fields.displayName = !entry->displayName.empty() ? entry->displayName : keys::metaString(*meta, "displayName").value_or("");
  const auto sync = meta->find("syncEnabled");
  // Only the JSON value true switches sync on. A missing key, 1 or the string "true" all give
  // false.
  fields.syncEnabled = sync != meta->end() && sync->is_boolean() && sync->get<bool>();
  return fields;
}

std::string buildReplicaHandoffDeepLink(vaults::LocalVaultIndex& index, vaults::VaultMetaStore& meta,
                                        const std::string& vaultId, std::string_view origin, std::int64_t nowMs) {
  // Errors from reading the fields pass through unchanged. No password is asked for, since the
  // link holds just the DID, the salt, the name and the sync flag, and no share.
  const ReplicaHandoffFields fields = readReplicaHandoffFields(index, meta, vaultId);
  return codec::buildReplicaSetupLink({fields.keyDid, fields.saltHex, fields.displayName, fields.syncEnabled},
                                      fields.keyDid, origin, nowMs);
}

ReplicaEnrollFields readReplicaEnrollFields(keys::KeyServices& services, keys::DeviceShareBinding& deviceShare,
                                            const std::string& vaultId, std::string_view masterPassword) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  // Both checks stand before the recovery share is derived, so a vault that cannot be enrolled is
  // refused without using the password.
  if (!meta || !keys::isThresholdVault(*meta)) throw Error("not_threshold_vault", kEnrollThresholdOnly);
  if (!events::normalizeDidKey(keys::metaString(*meta, "keyDid").value_or(""))) {
    throw Error("key_did_missing", kHandoffKeyDidMissing);
  }
  keys::RederivedRecoveryShare rederived = keys::rederiveRecoveryShare(services, deviceShare, vaultId, masterPassword);
  ReplicaEnrollFields fields;
  // The recovery share is a secret held in memory, so it is wiped on both ways out: in the
  // handler, before the exception goes on, and after success. The payload must be complete before
  // the wipe.
  try {
    const keys::EnrollmentMeta enrollment = keys::buildEnrollmentMetaFromVault(services, vaultId);
    // The key material is passed as a view into `rederived`, which therefore has to live until
    // this call has returned.
    fields.cbfBoxBytes = keys::buildRecoveryEnrollWirePayload(
        {rederived.recoveryShare, enrollment, rederived.vaultKeyMaterial.view(), std::nullopt}, services.nowMs());
  } catch (...) {
    keys::zeroize(rederived.recoveryShare);
    throw;
  }
  keys::zeroize(rederived.recoveryShare);
  return fields;
}

std::string buildReplicaEnrollDeepLink(keys::KeyServices& services, keys::DeviceShareBinding& deviceShare,
                                       const std::string& vaultId, std::string_view masterPassword,
                                       std::string_view origin, std::int64_t nowMs) {
  ReplicaEnrollFields fields = readReplicaEnrollFields(services, deviceShare, vaultId, masterPassword);
  codec::ReplicaEnrollPayload payload;
  payload.cbfBoxBytes = std::move(fields.cbfBoxBytes);
  // Two clocks are involved: the payload inside was stamped with services.nowMs(), the link around
  // it takes the caller's nowMs.
  return codec::buildReplicaEnrollLink(payload, origin, nowMs);
}

}  // namespace obx::core::sync

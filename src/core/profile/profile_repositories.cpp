/*
 * Stores the owner's encrypted profile, the grants given to contacts and the views received from
 * them, in three SQL tables reached through the caller's session. Payloads pass through still
 * encrypted, and lists of keys or ids stay JSON text until a helper parses them. Local writes
 * apply unconditionally and mostly return the row read back. The sync writes apply only when the
 * incoming updated_at is newer and return whether anything changed. The list functions ending in
 * UpdatedSince select by that same updated_at, so a local change has to advance it to be found.
 */
#include "core/profile/profile_repositories.h"

#include "core/data/row_readers.h"
#include "core/profile/profile_wire.h"
#include "core/util/error.h"

namespace obx::core::profile {
namespace {

using data::SqlRow;

// The readers below take columns by position, so the order here must match their indexes. For
// grants and views the same list also heads the INSERT statements, whose placeholders and bound
// values have to follow it.
constexpr const char* kDataColumns = "id, encrypted_payload, iv, field_version, updated_at";
constexpr const char* kGrantColumns =
    "id, contact_id, contact_key_did, field_keys, issuance_ids, valid_until, revoked_at, last_pushed_at, "
    "last_push_field_version, created_at, updated_at";
constexpr const char* kViewColumns =
    "id, contact_id, subject_key_did, encrypted_payload, iv, field_version, field_keys_received, expires_at, "
    "revoked_at, received_at, updated_at";

ProfileDataRow readDataRow(const SqlRow& row) {
  ProfileDataRow r;
  r.id = data::rowString(row, 0, "id");
  r.encryptedPayload = data::rowString(row, 1, "encrypted_payload");
  r.iv = data::rowString(row, 2, "iv");
  r.fieldVersion = data::rowInteger(row, 3, "field_version");
  r.updatedAt = data::rowInteger(row, 4, "updated_at");
  return r;
}

// Field keys and issuance ids are kept as raw JSON text, so a malformed list does not fail here;
// grantFieldKeys and grantIssuanceIds deal with it later.
ProfileGrant readGrant(const SqlRow& row) {
  ProfileGrant g;
  g.id = data::rowString(row, 0, "id");
  g.contactId = data::rowString(row, 1, "contact_id");
  g.contactKeyDid = data::rowString(row, 2, "contact_key_did");
  g.fieldKeysJson = data::rowString(row, 3, "field_keys");
  g.issuanceIdsJson = data::rowString(row, 4, "issuance_ids");
  // NULL carries meaning in these four columns: no end date, not revoked, never pushed.
  g.validUntil = data::rowNullableInteger(row, 5, "valid_until");
  g.revokedAt = data::rowNullableInteger(row, 6, "revoked_at");
  g.lastPushedAt = data::rowNullableInteger(row, 7, "last_pushed_at");
  g.lastPushFieldVersion = data::rowNullableInteger(row, 8, "last_push_field_version");
  g.createdAt = data::rowInteger(row, 9, "created_at");
  g.updatedAt = data::rowInteger(row, 10, "updated_at");
  return g;
}

ProfileView readView(const SqlRow& row) {
  ProfileView v;
  v.id = data::rowString(row, 0, "id");
  v.contactId = data::rowString(row, 1, "contact_id");
  v.subjectKeyDid = data::rowString(row, 2, "subject_key_did");
  v.encryptedPayload = data::rowString(row, 3, "encrypted_payload");
  v.iv = data::rowString(row, 4, "iv");
  v.fieldVersion = data::rowInteger(row, 5, "field_version");
  v.fieldKeysReceivedJson = data::rowString(row, 6, "field_keys_received");
  v.expiresAt = data::rowNullableInteger(row, 7, "expires_at");
  v.revokedAt = data::rowNullableInteger(row, 8, "revoked_at");
  v.receivedAt = data::rowInteger(row, 9, "received_at");
  v.updatedAt = data::rowInteger(row, 10, "updated_at");
  return v;
}

// Reads a JSON array leniently: text that does not parse or is not an array gives an empty list,
// and elements that are not strings are skipped. ["a", 5, null] gives just "a".
std::vector<std::string> textArray(const std::string& text) {
  std::vector<std::string> out;
  // The false turns parse exceptions off; a failure comes back as a discarded value instead.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& v : parsed)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Writes an explicit null, so the key is present in the output even when there is no value.
Json nullable(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Unlike textArray, this keeps elements of every type. A discarded parse result is not an array
// either, so one check covers both failures.
Json jsonArrayOf(const std::string& text) {
  const Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : Json::array();
}

}  // namespace

// Drops stored keys that isContactProfileFieldKey does not recognise; order and duplicates stay as
// stored.
std::vector<std::string> grantFieldKeys(const ProfileGrant& grant) {
  std::vector<std::string> out;
  for (auto& key : textArray(grant.fieldKeysJson))
    if (isContactProfileFieldKey(key)) out.push_back(std::move(key));
  return out;
}

std::vector<std::string> grantIssuanceIds(const ProfileGrant& grant) { return textArray(grant.issuanceIdsJson); }

// The field keys are the filtered ones, so this list can be shorter than the stored text. Both
// lists come out as arrays even when the stored text is unreadable.
Json profileGrantToJson(const ProfileGrant& g) {
  return Json{{"id", g.id},
              {"contactId", g.contactId},
              {"contactKeyDid", g.contactKeyDid},
              {"fieldKeys", grantFieldKeys(g)},
              {"issuanceIds", grantIssuanceIds(g)},
              {"validUntil", nullable(g.validUntil)},
              {"revokedAt", nullable(g.revokedAt)},
              {"lastPushedAt", nullable(g.lastPushedAt)},
              {"lastPushFieldVersion", nullable(g.lastPushFieldVersion)},
              {"createdAt", g.createdAt},
              {"updatedAt", g.updatedAt}};
}

// Leaves out the encrypted payload and its iv; a caller that needs to decrypt has to use the
// ProfileView itself.
Json profileViewToJson(const ProfileView& v) {
  return Json{{"id", v.id},
              {"contactId", v.contactId},
              {"subjectKeyDid", v.subjectKeyDid},
              {"fieldVersion", v.fieldVersion},
              {"fieldKeysReceived", jsonArrayOf(v.fieldKeysReceivedJson)},
              {"expiresAt", nullable(v.expiresAt)},
              {"revokedAt", nullable(v.revokedAt)},
              {"receivedAt", v.receivedAt},
              {"updatedAt", v.updatedAt}};
}

// The end time is exclusive: with validUntil 100 a grant is active at 99 and no longer at 100. The
// query in getActiveGrantByContactId repeats this rule in SQL, so the two have to change together.
// A revocation time counts whatever its value, even one later than now.
bool isGrantActive(const ProfileGrant& grant, std::int64_t now) {
  return !grant.revokedAt && (!grant.validUntil || *grant.validUntil > now);
}

// True for a grant never pushed, or last pushed at a lower version: 3 against a current 4 needs a
// push, 4 against 4 does not. Expiry plays no part, so callers that care must also ask
// isGrantActive.
bool grantNeedsPushUpdate(const ProfileGrant& grant, std::int64_t currentFieldVersion) {
  if (grant.revokedAt) return false;
  return !grant.lastPushFieldVersion || *grant.lastPushFieldVersion < currentFieldVersion;
}

// ---- the owner's profile ----------------------------------------------------------------------------

std::optional<ProfileDataRow> getProfileDataRow(const data::VaultDbSession& s) {
  // The table is used as a single row under a fixed id; nothing comes back until a profile has
  // been saved.
  return data::readFirstSqlRow<ProfileDataRow>(
      s.query(std::string("SELECT ") + kDataColumns + " FROM contact_profile_data WHERE id = 'singleton'"),
      readDataRow);
}

// Replaces the stored profile whatever its timestamp or version, so the caller must supply the
// next field version and time itself. The result is read back from the table, and a missing row
// throws.
ProfileDataRow upsertProfileDataRow(const data::VaultDbSession& s, const std::string& encryptedPayload,
                                    const std::string& iv, std::int64_t fieldVersion, std::int64_t updatedAt) {
  s.execute(
      "INSERT INTO contact_profile_data (id, encrypted_payload, iv, field_version, updated_at) "
      "VALUES ('singleton', ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET encrypted_payload = excluded.encrypted_payload, "
      "iv = excluded.iv, field_version = excluded.field_version, updated_at = excluded.updated_at",
      {encryptedPayload, iv, fieldVersion, updatedAt});
  auto stored = getProfileDataRow(s);
  if (!stored) throw Error(kFailedToUpsertProfileData);
  return *stored;
}

// Strictly newer than the watermark: a row whose updated_at equals it is not returned again.
std::vector<ProfileDataRow> listProfileDataUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<ProfileDataRow>(
      s.query(std::string("SELECT ") + kDataColumns + " FROM contact_profile_data WHERE updated_at > ? ORDER BY id",
              {watermark}),
      readDataRow);
}

// The incoming id is ignored, since the row is always stored as 'singleton'. With 200 stored, an
// incoming 201 replaces the row, while 200 or 199 leaves it alone and gives false.
bool upsertProfileDataFromSync(const data::VaultDbSession& s, const ProfileDataRow& r) {
  s.execute(
      "INSERT INTO contact_profile_data (id, encrypted_payload, iv, field_version, updated_at) "
      "VALUES ('singleton', ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET encrypted_payload = excluded.encrypted_payload, "
      "iv = excluded.iv, field_version = excluded.field_version, updated_at = excluded.updated_at "
      "WHERE excluded.updated_at > contact_profile_data.updated_at",
      {r.encryptedPayload, r.iv, r.fieldVersion, r.updatedAt});
  // Has to directly follow the execute it reports on; another statement in between would change
  // the count.
  return s.rowsAffected() > 0;
}

// ---- grants ----------------------------------------------------------------------------------------

ProfileGrant insertGrant(const data::VaultDbSession& s, const ProfileGrant& g) {
  // Revocation and push data start as NULL whatever `g` holds, so a fresh grant is unrevoked and
  // grantNeedsPushUpdate is true for it. Missing issuance ids are stored as an empty array. The
  // grant returned is the stored one and may therefore differ from the argument.
  s.execute(std::string("INSERT INTO contact_profile_grants (") + kGrantColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?)",
            {g.id, g.contactId, g.contactKeyDid, g.fieldKeysJson, g.issuanceIdsJson.empty() ? "[]" : g.issuanceIdsJson,
             g.validUntil, g.createdAt, g.updatedAt});
  auto stored = getGrantById(s, g.id);
  if (!stored) throw Error(kFailedToInsertGrant);
  return *stored;
}

std::optional<ProfileGrant> getGrantById(const data::VaultDbSession& s, const std::string& id) {
  return data::readFirstSqlRow<ProfileGrant>(
      s.query(std::string("SELECT ") + kGrantColumns + " FROM contact_profile_grants WHERE id = ?", {id}), readGrant);
}

// Should several rows qualify, the most recently updated one is returned.
std::optional<ProfileGrant> getActiveGrantByContactId(const data::VaultDbSession& s, const std::string& contactId,
                                                      std::int64_t now) {
  return data::readFirstSqlRow<ProfileGrant>(
      s.query(std::string("SELECT ") + kGrantColumns +
                  " FROM contact_profile_grants WHERE contact_id = ? AND revoked_at IS NULL "
                  "AND (valid_until IS NULL OR valid_until > ?) ORDER BY updated_at DESC LIMIT 1",
              {contactId, now}),
      readGrant);
}

// Expiry is deliberately not tested: an expired grant that was never revoked still occupies the
// contact's place. The query has no ordering because it relies on there being one such row at
// most.
std::optional<ProfileGrant> getUnrevokedGrantByContactId(const data::VaultDbSession& s, const std::string& contactId) {
  return data::readFirstSqlRow<ProfileGrant>(
      s.query(std::string("SELECT ") + kGrantColumns +
                  " FROM contact_profile_grants WHERE contact_id = ? AND revoked_at IS NULL LIMIT 1",
              {contactId}),
      readGrant);
}

// Newest first; the id settles equal times so the order is stable.
std::vector<ProfileGrant> listGrants(const data::VaultDbSession& s) {
  return data::readSqlRows<ProfileGrant>(
      s.query(std::string("SELECT ") + kGrantColumns + " FROM contact_profile_grants ORDER BY updated_at DESC, id"),
      readGrant);
}

// Oldest change first, the reverse of listGrants, so a caller can process changes in the order
// they happened.
std::vector<ProfileGrant> listGrantsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<ProfileGrant>(s.query(std::string("SELECT ") + kGrantColumns +
                                            " FROM contact_profile_grants WHERE updated_at > ? ORDER BY updated_at, id",
                                        {watermark}),
                                readGrant);
}

// The push time also becomes updated_at, which makes the push visible to listGrantsUpdatedSince.
// An unknown id updates nothing and gives an empty result.
std::optional<ProfileGrant> updateGrantPushMeta(const data::VaultDbSession& s, const std::string& id,
                                                std::int64_t lastPushedAt, std::int64_t lastPushFieldVersion) {
  s.execute(
      "UPDATE contact_profile_grants SET last_pushed_at = ?, last_push_field_version = ?, updated_at = ? WHERE id = ?",
      {lastPushedAt, lastPushFieldVersion, lastPushedAt, id});
  return getGrantById(s, id);
}

// The row is kept and its updated_at moves, so the revocation shows up among the updated grants.
// Revoking again overwrites the earlier time.
std::optional<ProfileGrant> revokeGrant(const data::VaultDbSession& s, const std::string& id, std::int64_t revokedAt) {
  s.execute("UPDATE contact_profile_grants SET revoked_at = ?, updated_at = ? WHERE id = ?", {revokedAt, revokedAt, id});
  return getGrantById(s, id);
}

// Settles a clash with another local grant first, then inserts or updates by id. A grant that
// arrives already revoked skips the first part, since it claims no place. False means that nothing
// was stored for the incoming grant.
bool upsertGrantFromSync(const data::VaultDbSession& s, const ProfileGrant& g) {
  // Another unrevoked grant of the contact holds the unique place: the newer of the two keeps it and
  // the older is retired, so both devices end with the same single grant.
  if (!g.revokedAt) {
    // The same id is the same grant and is left to the upsert below. For another id, with local A
    // at 200 and incoming B at 150, A stays and B is refused.
    if (auto other = getUnrevokedGrantByContactId(s, g.contactId); other && other->id != g.id) {
      if (other->updatedAt > g.updatedAt) return false;
      // Must come before the insert, which needs the place free. With local A at 100 and incoming
      // B at 150, A gets 150 as both its revocation and its update time.
      revokeGrant(s, other->id, g.updatedAt);
    }
  }
  // The SELECT yields no row when the contact is unknown, so nothing is inserted and no error is
  // raised; the last bound value feeds that test. Unlike insertGrant, this carries over the
  // revocation and push data. created_at is not among the updated columns, so an existing row
  // keeps its own.
  s.execute(std::string("INSERT INTO contact_profile_grants (") + kGrantColumns +
                ") SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM secure_contacts WHERE id = ?) "
                "ON CONFLICT(id) DO UPDATE SET contact_id = excluded.contact_id, "
                "contact_key_did = excluded.contact_key_did, field_keys = excluded.field_keys, "
                "issuance_ids = excluded.issuance_ids, valid_until = excluded.valid_until, "
                "revoked_at = excluded.revoked_at, last_pushed_at = excluded.last_pushed_at, "
                "last_push_field_version = excluded.last_push_field_version, updated_at = excluded.updated_at "
                "WHERE excluded.updated_at > contact_profile_grants.updated_at",
            {g.id, g.contactId, g.contactKeyDid, g.fieldKeysJson, g.issuanceIdsJson.empty() ? "[]" : g.issuanceIdsJson,
             g.validUntil, g.revokedAt, g.lastPushedAt, g.lastPushFieldVersion, g.createdAt, g.updatedAt, g.contactId});
  return s.rowsAffected() > 0;
}

// ---- views -----------------------------------------------------------------------------------------

std::optional<ProfileView> getViewByContactId(const data::VaultDbSession& s, const std::string& contactId) {
  return data::readFirstSqlRow<ProfileView>(
      s.query(std::string("SELECT ") + kViewColumns + " FROM contact_profile_views WHERE contact_id = ?", {contactId}),
      readView);
}

// Several contacts can carry the same subject key, so the latest updated view is chosen.
std::optional<ProfileView> getViewBySubjectKeyDid(const data::VaultDbSession& s, const std::string& subjectKeyDid) {
  return data::readFirstSqlRow<ProfileView>(s.query(std::string("SELECT ") + kViewColumns +
                                               " FROM contact_profile_views WHERE subject_key_did = ? "
                                               "ORDER BY updated_at DESC LIMIT 1",
                                           {subjectKeyDid}),
                                   readView);
}

std::optional<ProfileView> getActiveViewBySubjectKeyDid(const data::VaultDbSession& s, const std::string& subjectKeyDid,
                                                        std::int64_t now) {
  // The newest view is picked first and tested afterwards: if it is revoked or expired the result
  // is empty, and an older view is not tried. A view counts as expired at exactly expiresAt, the
  // same boundary as for grants.
  auto view = getViewBySubjectKeyDid(s, subjectKeyDid);
  if (!view || view->revokedAt || (view->expiresAt && *view->expiresAt <= now)) return std::nullopt;
  return view;
}

// Replaces the contact's view without comparing times and clears any revocation, so a newly
// received view revives a revoked one. On a conflict the existing id and received_at stay, as
// neither is in the update list.
ProfileView upsertView(const data::VaultDbSession& s, const ProfileView& v) {
  s.execute(std::string("INSERT INTO contact_profile_views (") + kViewColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?) ON CONFLICT(contact_id) DO UPDATE SET "
                "subject_key_did = excluded.subject_key_did, encrypted_payload = excluded.encrypted_payload, "
                "iv = excluded.iv, field_version = excluded.field_version, "
                "field_keys_received = excluded.field_keys_received, expires_at = excluded.expires_at, "
                "revoked_at = NULL, updated_at = excluded.updated_at",
            {v.id, v.contactId, v.subjectKeyDid, v.encryptedPayload, v.iv, v.fieldVersion, v.fieldKeysReceivedJson,
             v.expiresAt, v.receivedAt, v.updatedAt});
  // Looked up by contact and not by v.id, because an existing row keeps its earlier id and a
  // search for the new one would find nothing.
  auto stored = getViewByContactId(s, v.contactId);
  if (!stored) throw Error(kFailedToUpsertView);
  return *stored;
}

// Two times are needed: a revocation dated 100 but handled at 500 is stored as such, with
// updated_at 500. A watermark of 300 then still finds it. The encrypted payload remains in the
// row, and a contact without a view gives an empty result.
std::optional<ProfileView> revokeView(const data::VaultDbSession& s, const std::string& contactId,
                                      std::int64_t revokedAt, std::int64_t now) {
  s.execute("UPDATE contact_profile_views SET revoked_at = ?, updated_at = ? WHERE contact_id = ?",
            {revokedAt, now, contactId});
  return getViewByContactId(s, contactId);
}

std::vector<ProfileView> listViews(const data::VaultDbSession& s) {
  return data::readSqlRows<ProfileView>(
      s.query(std::string("SELECT ") + kViewColumns + " FROM contact_profile_views ORDER BY updated_at DESC, id"),
      readView);
}

// In ascending order of change, and excluding rows exactly at the watermark.
std::vector<ProfileView> listViewsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark) {
  return data::readSqlRows<ProfileView>(s.query(std::string("SELECT ") + kViewColumns +
                                           " FROM contact_profile_views WHERE updated_at > ? ORDER BY updated_at, id",
                                       {watermark}),
                               readView);
}

// Unlike upsertView, this also takes the revocation, the received time and the id from the
// incoming row, and equal times keep the stored view.
bool upsertViewFromSync(const data::VaultDbSession& s, const ProfileView& v) {
  // One view a contact: a row of the same contact under another id is the same view, and the newer
  // one's id wins.
  s.execute(std::string("INSERT INTO contact_profile_views (") + kViewColumns +
                ") SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM secure_contacts WHERE id = ?) "
                "ON CONFLICT(contact_id) DO UPDATE SET id = excluded.id, subject_key_did = excluded.subject_key_did, "
                "encrypted_payload = excluded.encrypted_payload, iv = excluded.iv, "
                "field_version = excluded.field_version, field_keys_received = excluded.field_keys_received, "
                "expires_at = excluded.expires_at, revoked_at = excluded.revoked_at, "
                "received_at = excluded.received_at, updated_at = excluded.updated_at "
                "WHERE excluded.updated_at > contact_profile_views.updated_at",
            {v.id, v.contactId, v.subjectKeyDid, v.encryptedPayload, v.iv, v.fieldVersion, v.fieldKeysReceivedJson,
             v.expiresAt, v.revokedAt, v.receivedAt, v.updatedAt, v.contactId});
  // False covers both an unknown contact and a stored view that is as new or newer; the caller
  // cannot tell them apart.
  return s.rowsAffected() > 0;
}

}  // namespace obx::core::profile

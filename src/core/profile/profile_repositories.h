// The three contact profile tables of a vault: the owner's profile (`contact_profile_data`, one row
// "singleton"), the grants made to contacts (`contact_profile_grants`, at most one unrevoked grant a
// contact) and the profiles received from contacts (`contact_profile_views`, one a contact). One
// statement per call through the caller's session, so a caller writing several rows wraps them in
// one transaction. The records are the replica batch's, which carry the same columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/replica_batch.h"
#include "core/data/vault_sql_client.h"

namespace obx::core::profile {

using ProfileDataRow = codec::ReplicaContactProfileData;
using ProfileGrant = codec::ReplicaContactProfileGrant;
using ProfileView = codec::ReplicaContactProfileView;

inline constexpr const char* kFailedToUpsertProfileData = "Failed to upsert contact profile data.";
inline constexpr const char* kFailedToInsertGrant = "Failed to insert contact profile grant.";
inline constexpr const char* kFailedToUpsertView = "Failed to upsert contact profile view.";

// The grant's field keys as stored (elements that are not profile field keys dropped; an unparsable
// text reads as none) and its issuance ids.
std::vector<std::string> grantFieldKeys(const ProfileGrant& grant);
std::vector<std::string> grantIssuanceIds(const ProfileGrant& grant);
nlohmann::json profileGrantToJson(const ProfileGrant& grant);
// The view's row without its encrypted payload.
nlohmann::json profileViewToJson(const ProfileView& view);

// Active: not revoked, and without an expiry or expiring after `now`.
bool isGrantActive(const ProfileGrant& grant, std::int64_t now);
// Not revoked and pushed at an older profile version (or never).
bool grantNeedsPushUpdate(const ProfileGrant& grant, std::int64_t currentFieldVersion);

// ---- the owner's profile ----------------------------------------------------------------------------
std::optional<ProfileDataRow> getProfileDataRow(const data::VaultDbSession& s);
ProfileDataRow upsertProfileDataRow(const data::VaultDbSession& s, const std::string& encryptedPayload,
                                    const std::string& iv, std::int64_t fieldVersion, std::int64_t updatedAt);
std::vector<ProfileDataRow> listProfileDataUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);
// Replaces only when the incoming `updated_at` is newer; true when written.
bool upsertProfileDataFromSync(const data::VaultDbSession& s, const ProfileDataRow& row);

// ---- grants ----------------------------------------------------------------------------------------
// Revocation and push columns start null.
ProfileGrant insertGrant(const data::VaultDbSession& s, const ProfileGrant& grant);
std::optional<ProfileGrant> getGrantById(const data::VaultDbSession& s, const std::string& id);
std::optional<ProfileGrant> getActiveGrantByContactId(const data::VaultDbSession& s, const std::string& contactId,
                                                      std::int64_t now);
// The contact's unrevoked grant, active or expired (the one holding the unique index's place).
std::optional<ProfileGrant> getUnrevokedGrantByContactId(const data::VaultDbSession& s, const std::string& contactId);
std::vector<ProfileGrant> listGrants(const data::VaultDbSession& s);  // newest update first
std::vector<ProfileGrant> listGrantsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);
std::optional<ProfileGrant> updateGrantPushMeta(const data::VaultDbSession& s, const std::string& id,
                                                std::int64_t lastPushedAt, std::int64_t lastPushFieldVersion);
std::optional<ProfileGrant> revokeGrant(const data::VaultDbSession& s, const std::string& id, std::int64_t revokedAt);
bool upsertGrantFromSync(const data::VaultDbSession& s, const ProfileGrant& grant);

// ---- views -----------------------------------------------------------------------------------------
std::optional<ProfileView> getViewByContactId(const data::VaultDbSession& s, const std::string& contactId);
std::optional<ProfileView> getViewBySubjectKeyDid(const data::VaultDbSession& s, const std::string& subjectKeyDid);
// Null when missing, revoked, or expired at `now`.
std::optional<ProfileView> getActiveViewBySubjectKeyDid(const data::VaultDbSession& s, const std::string& subjectKeyDid,
                                                        std::int64_t now);
// On an existing row of the contact: replaces subject, payload, IV, version, received keys and
// expiry, clears `revoked_at`, keeps `id` and `received_at`.
ProfileView upsertView(const data::VaultDbSession& s, const ProfileView& view);
std::optional<ProfileView> revokeView(const data::VaultDbSession& s, const std::string& contactId,
                                      std::int64_t revokedAt, std::int64_t now);
std::vector<ProfileView> listViews(const data::VaultDbSession& s);  // newest update first
std::vector<ProfileView> listViewsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);
bool upsertViewFromSync(const data::VaultDbSession& s, const ProfileView& view);

}  // namespace obx::core::profile

/*
 * Decides what a merge stores when a metadata section arrives from another device. Store keys pass
 * a fixed list or one of three prefixes, version times and then JSON texts pick a winner, and the
 * identity and duress sections are combined field by field instead of being replaced whole. The
 * functions share no state and leave their arguments unchanged.
 */
#include "core/sync/merge_rules.h"

#include <algorithm>
#include <array>

#include "core/util/error.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::sync {

bool remoteMetaSectionWins(std::optional<int64_t> localUpdatedAt, int64_t remoteUpdatedAt,
                           const nlohmann::json& localPayload, const nlohmann::json& remotePayload) {
  if (!localUpdatedAt || remoteUpdatedAt > *localUpdatedAt) return true;
  if (remoteUpdatedAt < *localUpdatedAt) return false;
  // Objects dump with sorted keys, so equal payloads give equal texts whatever order their fields
  // were set in. Equal texts compare as 0 below and the local section stays.
  const std::string local = localPayload.dump();
  const std::string remote = remotePayload.dump();
  if (remote.size() != local.size()) return remote.size() > local.size();
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  return remote.compare(local) > 0;
}

bool isSyncedMetaSection(std::string_view storeKey) {
  static constexpr std::array<std::string_view, 13> kSynced = {
      "identity",          "did",           "vault_key_wrap", "threshold",    "threshold.integrity",
      "prefs.onboarding",  "prefs.health",  "prefs.security", "prefs.expiry", "prefs.travel",
      "prefs.duress",      "prefs.featureToggles", "prefs.microApps"};
  if (std::find(kSynced.begin(), kSynced.end(), storeKey) != kSynced.end()) return true;
  // A prefix needs something after it: "feed.content_key.f1" passes, "feed.content_key." does not.
  for (std::string_view prefix : {"feed.content_key.", "feed.subscribed_key.", "feed.relay_channel."})
    if (storeKey.substr(0, prefix.size()) == prefix && storeKey.size() > prefix.size()) return true;
  return false;
}

nlohmann::json combineIdentitySection(const std::optional<nlohmann::json>& local, const nlohmann::json& remote) {
  const auto theirs = vaults::parseIdentitySection(remote);
  if (!theirs) throw Error(kInvalidIdentityInBatch);
  if (!local) return *theirs;
  const auto ours = vaults::parseIdentitySection(*local);
  if (!ours) throw Error(kInvalidIdentityInBatch);
  if (ours->value("vaultId", "") != theirs->value("vaultId", "") ||
      ours->value("saltHex", "") != theirs->value("saltHex", ""))
    throw Error(kIdentityMismatch);
  // Starting from the local section keeps each field the remote one lacks, such as a verifier left
  // out of the batch.
  nlohmann::json combined = *ours;
  for (auto it = theirs->begin(); it != theirs->end(); ++it) {
    if (it.key() == "vaultId" || it.key() == "saltHex" || it.key() == "createdAt") continue;
    combined[it.key()] = *it;
  }
  const auto created = [](const nlohmann::json& j) {
    const auto it = j.find("createdAt");
    return it != j.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
  };
  const auto a = created(*ours), b = created(*theirs);
  // Without two numeric times the local value stays. Local 500 with remote 400 gives 400; the
  // other way round keeps 400.
  if (a && b && *b < *a) combined["createdAt"] = (*theirs)["createdAt"];
  return combined;
}

nlohmann::json combineDuressSection(const std::optional<nlohmann::json>& local, const nlohmann::json& remote) {
  // A local section that is absent or not an object counts as empty, so the result then holds at
  // most `v` and `enabled`.
  nlohmann::json combined = local && local->is_object() ? *local : nlohmann::json::object();
  if (remote.is_object()) {
    if (const auto v = remote.find("v"); v != remote.end()) combined["v"] = *v;
    if (const auto enabled = remote.find("enabled"); enabled != remote.end()) combined["enabled"] = *enabled;
  }
  return combined;
}

}  // namespace obx::core::sync

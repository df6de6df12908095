/*
 * Keeps a vault's emergency access plan as a row in legacy_emergency_plans and moves it through
 * draft, active, paused, revoked and released. Settings and items are edited while the plan is a
 * draft or paused, then buildLegacyPackage makes the encrypted file that activation requires.
 * Nothing here talks to the relay: methods return what the caller has to send or withdraw, and the
 * caller reports back through completeLegacyActivation, legacyHeartbeatOutcome and
 * markLegacyPlanReleased. Each unlock heartbeat pushes the release date forward. The active plan
 * id and one unsent heartbeat live in a vault meta section beside the row, so the steps that
 * finish a plan update both.
 */
#include "core/legacy/service/legacy_plans.h"

#include <algorithm>

#include "core/contacts/service/contact_store.h"
#include "core/data/row_readers.h"
#include "core/sharing/item_snapshot.h"
#include "core/templates/field_projection.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::legacy {

namespace {

using Json = nlohmann::json;
using data::VaultDbSession;

// The order is a contract: readPlan reads these columns by position, 0 for id up to 16 for
// released_at, and createLegacyPlan lines its VALUES up with the same list. A column added or
// moved here has to be changed in both places.
constexpr const char* kColumns =
    "id, status, contact_id, delivery_mode, inactivity_threshold_days, last_heartbeat_at, release_not_before_at, "
    "item_selection_json, package_built_at, legacy_passphrase_hint, relay_share_id, share_outbox_id, "
    "file_exported_at, created_at, updated_at, revoked_at, released_at";
// The unfinished states. A revoked or released row stays in the table as history but no longer
// blocks a new plan.
constexpr const char* kCurrentSql = "status IN ('draft', 'active', 'paused')";

// Being noreturn matters to the callers: checkContact, for one, dereferences the contact right
// after a refusal for a missing one.
[[noreturn]] void refuse(const char* text) { throw Error(kLegacyPlanRefusedCode, text); }

std::optional<std::string> optionalText(const platform::SqlRow& row, std::size_t column) {
  const auto text = row.text(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A row whose item_selection_json does not parse makes this throw, so such a plan fails to load
// instead of appearing with an empty selection.
LegacyPlan readPlan(const platform::SqlRow& row) {
  LegacyPlan p;
  p.id = data::rowString(row, 0, "id");
  p.status = data::rowString(row, 1, "status");
  p.contactId = data::rowString(row, 2, "contact_id");
  p.deliveryMode = data::rowString(row, 3, "delivery_mode");
  p.inactivityThresholdDays = static_cast<int>(data::rowInteger(row, 4, "inactivity_threshold_days"));
  p.lastHeartbeatAt = data::rowInteger(row, 5, "last_heartbeat_at");
  p.releaseNotBeforeAt = data::rowInteger(row, 6, "release_not_before_at");
  p.itemSelection = parseLegacyItemSelection(data::rowString(row, 7, "item_selection_json"));
  p.packageBuiltAt = data::rowNullableInteger(row, 8, "package_built_at");
  p.legacyPassphraseHint = optionalText(row, 9);
  p.relayShareId = optionalText(row, 10);
  p.shareOutboxId = optionalText(row, 11);
  p.fileExportedAt = data::rowNullableInteger(row, 12, "file_exported_at");
  p.createdAt = data::rowInteger(row, 13, "created_at");
  p.updatedAt = data::rowInteger(row, 14, "updated_at");
  p.revokedAt = data::rowNullableInteger(row, 15, "revoked_at");
  p.releasedAt = data::rowNullableInteger(row, 16, "released_at");
  return p;
}

// Finds a plan in any state, finished ones included, so callers have to check the status
// themselves.
std::optional<LegacyPlan> planById(const VaultDbSession& s, const std::string& id) {
  const auto rows = s.query(std::string("SELECT ") + kColumns + " FROM legacy_emergency_plans WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readPlan(rows[0]);
}

// createLegacyPlan refuses while an unfinished plan exists, so one row is expected here. If there
// are more, the most recently updated one wins.
std::optional<LegacyPlan> currentPlan(const VaultDbSession& s) {
  const auto rows = s.query(std::string("SELECT ") + kColumns + " FROM legacy_emergency_plans WHERE " + kCurrentSql +
                            " ORDER BY updated_at DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return readPlan(rows[0]);
}

bool isAllowedThreshold(int days) {
  const auto& allowed = legacyInactivityThresholdDays();
  return std::find(allowed.begin(), allowed.end(), days) != allowed.end();
}

// Only the listed values pass, not a range: 180 is accepted and 181 is refused.
void checkThreshold(int days) {
  if (!isAllowedThreshold(days)) refuse("Invalid inactivity threshold.");
}

void checkDeliveryMode(const std::string& mode) {
  if (mode != "file" && mode != "relay_gated" && mode != "v2v_gated") refuse("Invalid legacy delivery mode.");
}

// An unset value becomes an explicit JSON null, so the key is still present in the output.
Json optionalJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::string sqlTextOf(const LegacyItemSelection& selection) { return legacyItemSelectionToJson(selection).dump(); }

// A finished plan is no longer the active one, and a heartbeat still waiting for it is never sent.
Json prefsWithoutPlan(Json prefs, const std::string& planId) {
  // Set to null instead of erased; writePrefs treats a null and a missing key alike.
  prefs["activePlanId"] = nullptr;
  const auto pending = prefs.find("pendingHeartbeat");
  // A waiting heartbeat that names another plan is left in place.
  if (pending != prefs.end() && pending->is_object() && pending->value("planId", "") == planId) *pending = nullptr;
  return prefs;
}

// An active plan takes the heartbeat of each unlock. So does a paused one whose copy the relay holds:
// pausing does not reach the relay, which would otherwise release the copy at the old date while the
// owner keeps unlocking.
bool takesHeartbeats(const LegacyPlan& plan, bool relayConfigured) {
  if (plan.status == "active") return true;
  // A paused plan with no relay copy gets no heartbeats, so its dates stand still until it is
  // resumed or activated again.
  return plan.status == "paused" && plan.relayShareId.has_value() && relayConfigured;
}

}  // namespace

const std::vector<int>& legacyInactivityThresholdDays() {
  static const std::vector<int> days = {90, 180, 365, 730};
  return days;
}

// Both the threshold edits and the heartbeats derive the date here, so the stored date stays a
// function of the last heartbeat and the threshold. From the same heartbeat, going from 90 to 180
// days moves the date out by 90 * kDayMs.
std::int64_t legacyReleaseNotBeforeAt(std::int64_t time, int days) { return time + days * kDayMs; }

// Strict about the outer shape and lenient inside it: a non-object or a missing id array throws,
// while single entries of the wrong type are dropped. For example {"assetItemIds": ["a", 7]} gives
// the one id "a".
LegacyItemSelection legacyItemSelectionFromJson(const Json& value) {
  if (!value.is_object()) throw Error(kLegacySelectionInvalidCode, "Invalid legacy plan item selection.");
  const auto ids = value.find("assetItemIds");
  if (ids == value.end() || !ids->is_array()) {
    throw Error(kLegacySelectionInvalidCode, "Legacy plan item selection is missing asset ids.");
  }
  LegacyItemSelection out;
  for (const auto& id : *ids) {
    if (id.is_string()) out.assetItemIds.push_back(id.get<std::string>());
  }
  // Masks are optional. An item without one gets its template's default mask when the package is
  // built.
  const auto masks = value.find("fieldMasks");
  if (masks != value.end() && masks->is_object()) {
    for (auto it = masks->begin(); it != masks->end(); ++it) {
      // A mask that is not an array is skipped, so that item falls back to the default mask. An
      // empty array is kept here, but buildLegacyPackage treats it the same way.
      if (!it->is_array()) continue;
      std::vector<std::string> keys;
      for (const auto& key : *it) {
        if (key.is_string()) keys.push_back(key.get<std::string>());
      }
      out.fieldMasks.emplace_back(it.key(), std::move(keys));
    }
  }
  return out;
}

// Malformed text and text of the wrong shape end in the same error code, so callers have one case
// to handle.
LegacyItemSelection parseLegacyItemSelection(std::string_view text) {
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) throw Error(kLegacySelectionInvalidCode, "Invalid legacy plan item selection.");
  return legacyItemSelectionFromJson(parsed.value);
}

Json legacyItemSelectionToJson(const LegacyItemSelection& selection) {
  Json out = {{"assetItemIds", selection.assetItemIds}};
  // The key is left out when there are no masks, and legacyItemSelectionFromJson reads its absence
  // back as an empty list. Two masks for the same id would collapse into the later one, because
  // they become keys of one object.
  if (!selection.fieldMasks.empty()) {
    Json masks = Json::object();
    for (const auto& [id, keys] : selection.fieldMasks) masks[id] = keys;
    out["fieldMasks"] = std::move(masks);
  }
  return out;
}

// shareOutboxId is the one field loaded from the row that is not included here.
Json LegacyPlan::toJson() const {
  return {{"id", id},
          {"status", status},
          {"contactId", contactId},
          {"deliveryMode", deliveryMode},
          {"inactivityThresholdDays", inactivityThresholdDays},
          {"lastHeartbeatAt", lastHeartbeatAt},
          {"releaseNotBeforeAt", releaseNotBeforeAt},
          {"itemSelection", legacyItemSelectionToJson(itemSelection)},
          {"packageBuiltAt", optionalJson(packageBuiltAt)},
          {"legacyPassphraseHint", optionalJson(legacyPassphraseHint)},
          {"relayShareId", optionalJson(relayShareId)},
          {"fileExportedAt", optionalJson(fileExportedAt)},
          {"createdAt", createdAt},
          {"updatedAt", updatedAt},
          {"revokedAt", optionalJson(revokedAt)},
          {"releasedAt", optionalJson(releasedAt)}};
}

// ---- the service ----------------------------------------------------------------------------------

VaultDbSession LegacyPlanService::openForWrite(const std::string& vaultId) {
  // The writable check comes before the database is opened, so a vault that may not be written is
  // turned away before any plan is read or changed. Plain reads open the database directly and
  // skip this check.
  deps_.writer.assertWritable(vaultId);
  return deps_.sql.openVaultDb(vaultId);
}

LegacyPlan LegacyPlanService::requirePlan(const VaultDbSession& session, const std::string& planId) {
  auto plan = planById(session, planId);
  if (!plan) throw Error(kLegacyPlanNotFoundCode, "Legacy plan not found.");
  return *plan;
}

// Leaves draft and paused as the editable states. Finished plans are tested first so that their
// refusal does not tell the owner to pause something that is over.
LegacyPlan LegacyPlanService::requireEditablePlan(const VaultDbSession& session, const std::string& planId) {
  LegacyPlan plan = requirePlan(session, planId);
  if (plan.status == "revoked" || plan.status == "released") refuse("This legacy plan can no longer be edited.");
  if (plan.status == "active") refuse("Pause the active plan before making changes.");
  return plan;
}

// Run when a contact is chosen. prepareLegacyActivation tests again, since the contact can be
// deleted or blocked in between.
void LegacyPlanService::checkContact(const VaultDbSession& session, const std::string& contactId) {
  const auto contact = contacts::getSecureContactById(session, contactId);
  if (!contact) refuse("Selected contact was not found.");
  if (contact->trustState == contacts::kTrustBlocked) refuse("Blocked contacts cannot be designated for legacy access.");
}

Json LegacyPlanService::readPrefs(const std::string& vaultId) {
  auto section = deps_.meta.getMetaSection(vaultId, kLegacyPrefsKey);
  // A missing or non-object section reads as a fresh one, so callers can index into the result
  // without checking its type.
  if (!section || !section->is_object()) return Json{{"v", 1}};
  return *section;
}

// Replaces the whole section, so callers pass the edited result of readPrefs and not just the
// changed keys.
void LegacyPlanService::writePrefs(const std::string& vaultId, Json prefs) {
  const bool noPlan = !prefs.contains("activePlanId") || prefs["activePlanId"].is_null();
  const bool noPending = !prefs.contains("pendingHeartbeat") || prefs["pendingHeartbeat"].is_null();
  // With neither an active plan nor a waiting heartbeat, the section shrinks to its version alone,
  // which also drops any other key it held.
  if (noPlan && noPending) prefs = Json{{"v", 1}};
  prefs["v"] = 1;
  deps_.meta.upsertMetaSectionRaw(vaultId, kLegacyPrefsKey, prefs);
}

std::optional<LegacyPlan> LegacyPlanService::getLegacyPlan(const std::string& vaultId) {
  return currentPlan(deps_.sql.openVaultDb(vaultId));
}

LegacyPlan LegacyPlanService::createLegacyPlan(const std::string& vaultId, const NewLegacyPlan& input) {
  const VaultDbSession session = openForWrite(vaultId);
  // Keeps a vault to one unfinished plan. currentPlan and everything built on it, such as
  // recordLegacyHeartbeat, rely on this.
  if (currentPlan(session)) refuse("A legacy plan already exists. Revoke it before creating a new one.");
  checkContact(session, input.contactId);
  checkThreshold(input.inactivityThresholdDays);
  checkDeliveryMode(input.deliveryMode);
  const std::int64_t now = deps_.clock();
  const std::string id = deps_.newId();
  // The creation time doubles as the first heartbeat, so a 90 day draft starts with a release date
  // 90 days from now. The selection is stored as an empty list, not as NULL, because readPlan has
  // to be able to parse it.
  session.execute(std::string("INSERT INTO legacy_emergency_plans (") + kColumns +
                      ") VALUES (?, 'draft', ?, ?, ?, ?, ?, ?, NULL, ?, NULL, NULL, NULL, ?, ?, NULL, NULL)",
                  {id, input.contactId, input.deliveryMode, static_cast<std::int64_t>(input.inactivityThresholdDays),
                   now, legacyReleaseNotBeforeAt(now, input.inactivityThresholdDays),
                   sqlTextOf(LegacyItemSelection{}), input.legacyPassphraseHint, now, now});
  // Reads the row back, so the caller gets what the database holds and not a copy assembled from
  // the input.
  return requirePlan(session, id);
}

LegacyPlan LegacyPlanService::updateLegacyPlanSettings(const std::string& vaultId, const std::string& planId,
                                                       const LegacyPlanSettings& settings) {
  const VaultDbSession session = openForWrite(vaultId);
  LegacyPlan plan = requireEditablePlan(session, planId);
  // All given values are checked before any is applied, so one bad setting leaves the whole plan
  // unchanged.
  if (settings.contactId) checkContact(session, *settings.contactId);
  if (settings.inactivityThresholdDays) checkThreshold(*settings.inactivityThresholdDays);
  if (settings.deliveryMode) checkDeliveryMode(*settings.deliveryMode);
  // A setting that was not given keeps the value loaded from the row, because the UPDATE below
  // writes all of these columns each time.
  if (settings.contactId) plan.contactId = *settings.contactId;
  if (settings.deliveryMode) plan.deliveryMode = *settings.deliveryMode;
  if (settings.legacyPassphraseHint) plan.legacyPassphraseHint = *settings.legacyPassphraseHint;
  // An unchanged threshold leaves the stored release date alone.
  if (settings.inactivityThresholdDays && *settings.inactivityThresholdDays != plan.inactivityThresholdDays) {
    plan.inactivityThresholdDays = *settings.inactivityThresholdDays;
    // From the last heartbeat, not from now.
    plan.releaseNotBeforeAt = legacyReleaseNotBeforeAt(plan.lastHeartbeatAt, plan.inactivityThresholdDays);
  }
  session.execute(
      "UPDATE legacy_emergency_plans SET contact_id = ?, delivery_mode = ?, legacy_passphrase_hint = ?, "
      "inactivity_threshold_days = ?, release_not_before_at = ?, updated_at = ? WHERE id = ?",
      {plan.contactId, plan.deliveryMode, plan.legacyPassphraseHint,
       static_cast<std::int64_t>(plan.inactivityThresholdDays), plan.releaseNotBeforeAt, deps_.clock(), planId});
  return requirePlan(session, planId);
}

LegacyPlan LegacyPlanService::setLegacyPlanItems(const std::string& vaultId, const std::string& planId,
                                                 const LegacyItemSelection& selection) {
  const VaultDbSession session = openForWrite(vaultId);
  // Called for its checks; the plan it returns is not needed.
  requireEditablePlan(session, planId);
  // An empty selection is possible in a new draft but cannot be set afterwards.
  if (selection.assetItemIds.empty()) refuse("Select at least one item.");
  // A new selection makes the built package stale.
  session.execute(
      "UPDATE legacy_emergency_plans SET item_selection_json = ?, package_built_at = NULL, updated_at = ? "
      "WHERE id = ?",
      {sqlTextOf(selection), deps_.clock(), planId});
  return requirePlan(session, planId);
}

LegacyPlan LegacyPlanService::setLegacyPlanThreshold(const std::string& vaultId, const std::string& planId,
                                                     int days) {
  checkThreshold(days);
  const VaultDbSession session = openForWrite(vaultId);
  const LegacyPlan plan = requireEditablePlan(session, planId);
  // The new date counts from the last heartbeat, as in updateLegacyPlanSettings. A plan last seen
  // 100 days ago and set to 90 days therefore gets a release date 10 days in the past.
  session.execute(
      "UPDATE legacy_emergency_plans SET inactivity_threshold_days = ?, release_not_before_at = ?, updated_at = ? "
      "WHERE id = ?",
      {static_cast<std::int64_t>(days), legacyReleaseNotBeforeAt(plan.lastHeartbeatAt, days), deps_.clock(), planId});
  return requirePlan(session, planId);
}

// Works in three stages: snapshot the selected items, encrypt them under the passphrase and check
// the result, then record the build. A failure in the first two throws before the row is touched,
// so the previous build stays on record.
BuiltLegacyPackage LegacyPlanService::buildLegacyPackage(const std::string& vaultId, const std::string& planId,
                                                         std::string_view passphrase, bool download) {
  const VaultDbSession session = openForWrite(vaultId);
  LegacyPlan plan = requireEditablePlan(session, planId);
  const auto& ids = plan.itemSelection.assetItemIds;
  if (ids.empty()) refuse("Select at least one item before building the legacy package.");
  const std::vector<assets::AssetItem> found = assets::listAssetItemsByIds(session, ids);
  // Selected items that no longer exist are tolerated as long as at least one is left.
  if (found.empty()) refuse("Selected items could not be found.");

  LegacyPackage package;
  package.createdAt = deps_.clock();
  // The sender's key id is optional: a vault whose meta has no non-empty text keyDid still builds
  // a package.
  if (const auto meta = deps_.meta.getVaultMeta(vaultId); meta && meta->is_object()) {
    const auto did = meta->find("keyDid");
    if (did != meta->end() && did->is_string() && !did->get<std::string>().empty()) {
      package.senderKeyDid = did->get<std::string>();
    }
  }
  // Walks the selection and not the query result, so the snapshots follow the owner's order. With
  // ids a, b, c and found items c, a, the package holds a and then c.
  for (const auto& id : ids) {
    const auto item = std::find_if(found.begin(), found.end(), [&](const assets::AssetItem& i) { return i.id == id; });
    if (item == found.end()) continue;
    Json payload;
    try {
      payload = deps_.items.decryptAssetPayload(*item);
    } catch (const std::exception&) {
      // One unreadable item fails the whole build, so the owner learns of it by title instead of
      // handing over a package with a silent gap.
      throw Error("legacy_item_unreadable", "Could not decrypt \"" + item->title + "\" for the legacy package.");
    }
    const templates::TemplatePtr templ = deps_.templates.findBySlug(item->category);
    // A category without a template goes on as JSON null, and the mask and snapshot helpers are
    // called with that.
    const Json templJson = templ ? *templ : Json(nullptr);
    std::vector<std::string> mask;
    // There is no early exit, so if an id has several non-empty masks the last one counts.
    for (const auto& [maskId, keys] : plan.itemSelection.fieldMasks) {
      if (maskId == id && !keys.empty()) mask = keys;
    }
    if (mask.empty()) mask = templates::defaultShareFieldMask(templJson);
    package.itemSnapshots.push_back(
        sharing::buildShareItemSnapshot(templJson, {item->category, item->title}, payload, mask, false));
  }
  // Read once the items are done and used for the file, package_built_at, file_exported_at and
  // updated_at, so these agree for one build.
  const std::int64_t now = deps_.clock();
  LegacyFile file = buildLegacyFile(passphrase, package, plan.releaseNotBeforeAt, now);
  // Checked once the file exists, before anything is recorded or offered.
  assertLegacyPackageSafe(package);

  // A relay copy made from an earlier build is now out of date. It is given up only when the relay
  // is configured; otherwise the row keeps the id, since nobody could be asked to delete the copy.
  const bool withdraw = plan.relayShareId.has_value() && deps_.relayConfigured && deps_.relayConfigured();
  BuiltLegacyPackage built;
  // Handed to the caller because the UPDATE below clears relay_share_id, after which the row no
  // longer says which copy to delete.
  if (withdraw) built.withdrawRelayPlanId = plan.relayShareId;
  // The two flags are bound as 0 or 1 to drive the CASE expressions. A build without download
  // keeps the earlier file_exported_at instead of clearing it.
  session.execute(
      "UPDATE legacy_emergency_plans SET package_built_at = ?, file_exported_at = CASE WHEN ? THEN ? ELSE "
      "file_exported_at END, relay_share_id = CASE WHEN ? THEN NULL ELSE relay_share_id END, updated_at = ? "
      "WHERE id = ?",
      {now, static_cast<std::int64_t>(download), now, static_cast<std::int64_t>(withdraw), now, planId});
  // Has to come before the move on the next line, as it still reads the file's createdAt.
  built.downloadName = legacyFileDownloadName("legacy-plan", file.createdAt);
  built.file = std::move(file);
  built.plan = requirePlan(session, planId);
  return built;
}

// The first half of activation. It checks everything and returns the times and the upload, but
// leaves the row as it was, so an upload that fails leaves the plan a draft or paused. The caller
// then passes the same activation to completeLegacyActivation.
LegacyActivation LegacyPlanService::prepareLegacyActivation(const std::string& vaultId, const std::string& planId,
                                                            const std::optional<LegacyFile>& file) {
  const VaultDbSession session = openForWrite(vaultId);
  const LegacyPlan plan = requirePlan(session, planId);
  if (plan.status != "draft" && plan.status != "paused") refuse("Only draft or paused plans can be activated.");
  // setLegacyPlanItems clears this mark, so changing the items forces a new build before
  // activation.
  if (!plan.packageBuiltAt) refuse("Build the legacy package before activating.");
  const auto contact = contacts::getSecureContactById(session, plan.contactId);
  if (!contact) refuse("Designated contact was not found.");
  if (contact->trustState == contacts::kTrustBlocked) refuse("Cannot activate a plan with a blocked contact.");

  LegacyActivation activation;
  activation.planId = planId;
  // Activation counts as a sign of life: the full threshold starts again from now, whatever date
  // the draft or paused plan carried. The relay and the row both get these two values, so they
  // agree on the release date.
  activation.heartbeatAt = deps_.clock();
  activation.releaseNotBeforeAt = legacyReleaseNotBeforeAt(activation.heartbeatAt, plan.inactivityThresholdDays);
  activation.contactDisplayName = contact->displayName;
  if (plan.deliveryMode == "relay_gated" || plan.deliveryMode == "v2v_gated") {
    // Checked before the file is asked for, so a setup without a relay gets its own error code and
    // not a complaint about the file.
    if (!deps_.relayConfigured || !deps_.relayConfigured()) {
      throw Error(kLegacyRelayNotConfiguredCode, kLegacyRelayNotConfiguredText);
    }
    if (!file) refuse("Legacy package file is required for cloud delivery.");
    CreateLegacyRelayPlan upload;
    upload.ciphertextBase64 = util::base64Encode(legacyFileBytes(*file));
    upload.releaseNotBeforeAt = activation.releaseNotBeforeAt;
    upload.lastHeartbeatAt = activation.heartbeatAt;
    if (plan.deliveryMode == "v2v_gated") {
      // remoteKeyDid is preferred when the contact has one, and primaryDid is used otherwise. The
      // inbox mode needs a recipient, while relay_gated leaves the field unset.
      const auto recipient = contact->remoteKeyDid ? contact->remoteKeyDid : contact->primaryDid;
      if (!recipient || recipient->empty()) refuse("Vault inbox delivery requires an Obx vault contact with a Key DID.");
      upload.recipientKeyDid = *recipient;
    }
    // Stays unset for file delivery. completeLegacyActivation uses its presence to decide which
    // relay id the row gets.
    activation.upload = std::move(upload);
  }
  return activation;
}

LegacyPlan LegacyPlanService::completeLegacyActivation(const std::string& vaultId, const LegacyActivation& activation,
                                                       const std::optional<std::string>& relayPlanId) {
  const VaultDbSession session = openForWrite(vaultId);
  const LegacyPlan plan = requirePlan(session, activation.planId);
  // Tested again because the plan may have been revoked or activated while the caller was
  // uploading.
  if (plan.status != "draft" && plan.status != "paused") refuse("Only draft or paused plans can be activated.");
  // Cloud delivery takes the new relay copy; a file plan keeps whatever it had.
  const std::optional<std::string> relayId = activation.upload ? relayPlanId : plan.relayShareId;
  {
    // Status, times and relay id change in one statement, so no reader sees an active plan with
    // the old dates. If the statement throws, commit is not reached.
    auto tx = session.beginTransaction();
    session.execute(
        "UPDATE legacy_emergency_plans SET status = 'active', last_heartbeat_at = ?, release_not_before_at = ?, "
        "relay_share_id = ?, updated_at = ? WHERE id = ?",
        {activation.heartbeatAt, activation.releaseNotBeforeAt, relayId, deps_.clock(), activation.planId});
    tx.commit();
  }
  // The meta section follows the commit, so it does not name a plan as active whose row failed to
  // change. It is read fresh here so that a waiting heartbeat is carried over.
  Json prefs = readPrefs(vaultId);
  prefs["activePlanId"] = activation.planId;
  writePrefs(vaultId, std::move(prefs));
  // The activity log is optional and is written last, once the change it describes has been
  // stored.
  if (deps_.activity) {
    deps_.activity->recordLegacyPlanActivated(vaultId, activation.planId, activation.contactDisplayName,
                                              plan.deliveryMode, plan.inactivityThresholdDays);
  }
  return requirePlan(session, activation.planId);
}

LegacyPlan LegacyPlanService::pauseLegacyPlan(const std::string& vaultId, const std::string& planId) {
  const VaultDbSession session = openForWrite(vaultId);
  if (requirePlan(session, planId).status != "active") refuse("Only active plans can be paused.");
  // Changes the status alone. The dates and any relay copy stay, which is why takesHeartbeats
  // still accepts a paused plan whose copy is held there.
  session.execute("UPDATE legacy_emergency_plans SET status = 'paused', updated_at = ? WHERE id = ?",
                  {deps_.clock(), planId});
  if (deps_.activity) deps_.activity->recordLegacyPlanPaused(vaultId, planId);
  return requirePlan(session, planId);
}

LegacyPlan LegacyPlanService::resumeLegacyPlan(const std::string& vaultId, const std::string& planId) {
  const VaultDbSession session = openForWrite(vaultId);
  if (requirePlan(session, planId).status != "paused") refuse("Only paused plans can be resumed.");
  // Unlike activation, this neither restarts the timer nor uploads anything: the plan continues
  // with its stored dates and relay copy. The next recorded heartbeat moves the release date
  // again.
  session.execute("UPDATE legacy_emergency_plans SET status = 'active', updated_at = ? WHERE id = ?",
                  {deps_.clock(), planId});
  if (deps_.activity) deps_.activity->recordLegacyPlanResumed(vaultId, planId);
  return requirePlan(session, planId);
}

LegacyRevoked LegacyPlanService::revokeLegacyPlan(const std::string& vaultId, const std::string& planId) {
  const VaultDbSession session = openForWrite(vaultId);
  const LegacyPlan plan = requirePlan(session, planId);
  if (plan.status == "revoked" || plan.status == "released") refuse("This legacy plan is already revoked or released.");
  const std::int64_t now = deps_.clock();
  session.execute("UPDATE legacy_emergency_plans SET status = 'revoked', revoked_at = ?, updated_at = ? WHERE id = ?",
                  {now, now, planId});
  // Without this, pendingLegacyHeartbeat would still find a heartbeat queued for a plan that is
  // over.
  writePrefs(vaultId, prefsWithoutPlan(readPrefs(vaultId), planId));
  if (deps_.activity) deps_.activity->recordLegacyPlanRevoked(vaultId, planId);
  LegacyRevoked out{requirePlan(session, planId), std::nullopt};
  // The row keeps its relay_share_id, and the caller is told which copy to delete. Without a
  // configured relay the plan is revoked locally and no withdrawal is asked for.
  if (plan.relayShareId && deps_.relayConfigured && deps_.relayConfigured()) out.withdrawRelayPlanId = plan.relayShareId;
  return out;
}

// Updates the local dates first and then returns what to send to the relay. An empty result means
// there is nothing to send, not that nothing was recorded: an active file plan has its dates moved
// and still returns nullopt.
std::optional<LegacyHeartbeat> LegacyPlanService::recordLegacyHeartbeat(const std::string& vaultId, std::int64_t time) {
  const VaultDbSession session = openForWrite(vaultId);
  const auto plan = currentPlan(session);
  if (!plan || !takesHeartbeats(*plan, relayConfigured())) return std::nullopt;
  // Uses the unlock time given by the caller, while updated_at takes the clock at the moment of
  // writing.
  const std::int64_t release = legacyReleaseNotBeforeAt(time, plan->inactivityThresholdDays);
  session.execute(
      "UPDATE legacy_emergency_plans SET last_heartbeat_at = ?, release_not_before_at = ?, updated_at = ? "
      "WHERE id = ?",
      {time, release, deps_.clock(), plan->id});
  if (!plan->relayShareId || !relayConfigured()) return std::nullopt;
  return LegacyHeartbeat{plan->id, *plan->relayShareId, time, release};
}

// Returns the heartbeat left over from a failed send, for another try. It stays queued until
// legacyHeartbeatOutcome reports success or it is found to be out of date here.
std::optional<LegacyHeartbeat> LegacyPlanService::pendingLegacyHeartbeat(const std::string& vaultId) {
  Json prefs = readPrefs(vaultId);
  const Json pending = prefs.value("pendingHeartbeat", Json(nullptr));
  if (!pending.is_object()) return std::nullopt;
  const std::string planId = pending.value("planId", "");
  const auto plan = planById(deps_.sql.openVaultDb(vaultId), planId);
  const std::int64_t last = pending.value("lastHeartbeatAt", std::int64_t{0});
  // An equal time is still valid, since recordLegacyHeartbeat stored that same time in the row
  // before the send failed. With a row at 2000, a waiting 2000 is sent again and a waiting 1000 is
  // dropped.
  if (!plan || !plan->relayShareId || !takesHeartbeats(*plan, relayConfigured()) || last < plan->lastHeartbeatAt) {
    // Superseded, or the plan was revoked or released: the relay must end with the newer times, and a
    // finished plan takes none.
    deps_.writer.assertWritable(vaultId);
    // The writable check sits just above because this path alone writes; a heartbeat that is still
    // valid is returned without it.
    prefs["pendingHeartbeat"] = nullptr;
    writePrefs(vaultId, std::move(prefs));
    return std::nullopt;
  }
  // The relay id comes from the row and not from the stored heartbeat, so a retry goes to the copy
  // the plan has now.
  return LegacyHeartbeat{planId, *plan->relayShareId, last, pending.value("releaseNotBeforeAt", std::int64_t{0})};
}

// To be called after each attempt to send. Success clears the queue and failure fills it, and as
// there is one slot, a later failure replaces the earlier one. Nothing is lost by that, because a
// heartbeat carries complete times and not a difference.
void LegacyPlanService::legacyHeartbeatOutcome(const std::string& vaultId, const LegacyHeartbeat& heartbeat,
                                               bool sent) {
  deps_.writer.assertWritable(vaultId);
  Json prefs = readPrefs(vaultId);
  if (sent) {
    const Json pending = prefs.value("pendingHeartbeat", Json(nullptr));
    // Only the pending heartbeat this one covers is cleared.
    if (pending.is_object() && pending.value("lastHeartbeatAt", std::int64_t{0}) > heartbeat.lastHeartbeatAt) return;
    prefs["pendingHeartbeat"] = nullptr;
  } else {
    // A plan that finished meanwhile (the relay released its copy, or it was revoked) keeps no heartbeat.
    const auto plan = planById(deps_.sql.openVaultDb(vaultId), heartbeat.planId);
    // Otherwise a late failure would put back the heartbeat that revoking or releasing the plan
    // had just removed.
    if (!plan || !takesHeartbeats(*plan, relayConfigured())) return;
    prefs["pendingHeartbeat"] = {{"planId", heartbeat.planId},
                                 {"relayShareId", heartbeat.relayShareId},
                                 {"lastHeartbeatAt", heartbeat.lastHeartbeatAt},
                                 {"releaseNotBeforeAt", heartbeat.releaseNotBeforeAt}};
  }
  writePrefs(vaultId, std::move(prefs));
}

std::optional<std::pair<std::string, std::string>> LegacyPlanService::legacyPlanAwaitingRelease(
    const std::string& vaultId) {
  const auto plan = currentPlan(deps_.sql.openVaultDb(vaultId));
  // Paused plans are included, because the relay goes on holding their copy and may release it.
  // The pair is the plan's own id followed by the relay's id for the copy.
  if (!plan || plan->status == "draft" || !plan->relayShareId || !relayConfigured()) return std::nullopt;
  return std::make_pair(plan->id, *plan->relayShareId);
}

void LegacyPlanService::markLegacyPlanReleased(const std::string& vaultId, const std::string& planId,
                                               std::int64_t releasedAt) {
  const VaultDbSession session = openForWrite(vaultId);
  const auto plan = planById(session, planId);
  // Returns quietly where the other methods refuse, so hearing of the same release twice, or of
  // one for a plan already revoked, changes nothing and keeps the first released_at.
  if (!plan || (plan->status != "active" && plan->status != "paused")) return;
  // released_at is the time passed in by the caller, while updated_at is the local clock.
  session.execute("UPDATE legacy_emergency_plans SET status = 'released', released_at = ?, updated_at = ? WHERE id = ?",
                  {releasedAt, deps_.clock(), planId});
  writePrefs(vaultId, prefsWithoutPlan(readPrefs(vaultId), planId));
  if (deps_.activity) deps_.activity->recordLegacyPlanReleased(vaultId, planId);
}

bool LegacyPlanService::legacyPlanNeedsReview(const std::string& vaultId) {
  // True for any unfinished plan, drafts included.
  return currentPlan(deps_.sql.openVaultDb(vaultId)).has_value();
}

// A callback that was not set counts as no relay, so the methods work in a setup without one.
bool LegacyPlanService::relayConfigured() const { return deps_.relayConfigured && deps_.relayConfigured(); }

// Runs in two passes: all snapshots are turned into new items before the first is created, so one
// that cannot be converted stops the import while the vault is still unchanged.
std::vector<assets::AssetItem> LegacyPlanService::importLegacyItems(const LegacyPackage& package) {
  std::vector<assets::NewAssetItem> items;
  for (const auto& snapshot : package.itemSnapshots) {
    const templates::TemplatePtr templ = deps_.templates.findBySlug(snapshot.category);
    assets::NewAssetItem item;
    item.category = snapshot.category;
    const std::string title(util::trimJsWhiteSpace(snapshot.title));
    // A title of nothing but white space is empty after trimming and becomes "Legacy item".
    item.title = title.empty() ? "Legacy item" : title;
    // The template is looked up by category in this vault; a category it does not know is passed
    // on as JSON null.
    item.payload = sharing::sharedSnapshotToPayload(templ ? *templ : Json(nullptr), snapshot);
    item.origin.source = "share_import";
    items.push_back(std::move(item));
  }
  std::vector<assets::AssetItem> created;
  for (const auto& item : items) {
    created.push_back(deps_.items.createAssetItem(item.category, item.title, item.payload, {}, {}, item.origin));
  }
  return created;
}

// ---- the instructions sheet ----------------------------------------------------------------------

std::string buildLegacyInstructionsText(const LegacyInstructions& input, std::string_view longDate,
                                        std::string_view importAddress) {
  // The date and the import address arrive as finished text and are inserted as they are. The two
  // hints are optional: an unset or empty one is replaced by general advice, so the sheet has no
  // blank entries.
  const std::vector<std::string> lines = {
      "Obx Vault — Digital Legacy Instructions",
      "",
      "IMPORTANT: Obx cannot recover your master password or legacy passphrase.",
      "This document provides technical instructions only — not legal advice.",
      "",
      "Designated contact: " + input.contactName,
      "Vault items included: " + std::to_string(input.itemCount),
      "Inactivity threshold: " + std::to_string(input.inactivityThresholdDays) + " days without vault unlock",
      "Earliest release date (if owner stops unlocking today): " + std::string(longDate),
      "",
      "Release timing:",
      "- Each successful vault unlock resets the release timer.",
      "- Inactivity measures unlock activity, not proof of life or death.",
      "- Anyone with the master password can reset the timer.",
      "",
      "Legacy package file:",
      input.fileLocationHint && !input.fileLocationHint->empty()
          ? "- Store the .obxlegacy file: " + *input.fileLocationHint
          : std::string("- Store the .obxlegacy file in a location your executor can find."),
      "- Do not open the package before the release date shown above.",
      "",
      "Legacy passphrase:",
      input.passphraseHint && !input.passphraseHint->empty()
          ? "- Hint for executor: " + *input.passphraseHint
          : std::string("- Deliver the legacy passphrase separately (safe deposit box, attorney envelope, etc.)."),
      "- The legacy passphrase is NOT the vault master password.",
      "- Loss of the passphrase means permanent lockout.",
      "",
      "To open after the release date:",
      "1. Visit " + std::string(importAddress),
      "2. Select the .obxlegacy file",
      "3. Enter the legacy passphrase",
      "4. Import items into an Obx vault (optional)"};
  std::string out;
  // The break goes before each line but the first, so the text does not end in a newline.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string legacyInstructionsDownloadName(std::string_view contactName) {
  // The contact's name goes through the slug helper before it becomes part of a file name.
  return "obx-legacy-instructions-" + legacyNameSlug(contactName) + ".txt";
}

}  // namespace obx::core::legacy

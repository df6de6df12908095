/*
 * Drives a vault's legacy plan through its life on the test environment's database: draft, chosen
 * items, built package, then activation, pause, resume, revocation or release. The service under
 * test reads its time from the fixture's `now`, so a test moves time by adding to that field.
 * Relay traffic is played by the tests themselves: they take the upload or heartbeat handed back
 * and feed in an outcome of their choice. Failures are compared by their exact text, and stored
 * state is read back through the plan, the legacy preferences and the activity log. The closing
 * tests need no vault and check the instructions sheet, its file name and its dates, the last
 * against a Node child process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/assets/item_service_test_env.h"
#include "core/contacts/service/contact_store.h"
#include "core/i18n/date_format.h"
#include "core/legacy/service/legacy_plans.h"
#include "core/util/child_run_for_tests.h"
#include "core/util/encoding.h"

namespace obx::core::legacy {
namespace {

using nlohmann::json;

// One hour in milliseconds, tiny beside the shortest threshold of 90 days. Moving `now` by it
// tells a fresh time from a stored heartbeat without coming near a release date.
constexpr std::int64_t kHour = 3'600'000;

// Returns the exception's text, or "no error" when the call succeeds, so a rule that stops
// refusing shows up as a plain text mismatch. Exceptions not derived from std::exception pass
// through to the test runner.
std::string failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Member initializers run before the constructor body, so `meta` and `plans` already exist when
// the contacts are inserted. `plans` keeps a reference to `meta`, which must therefore stay
// declared above it.
struct LegacyPlans : assets::testing_support::ServiceEnv {
  LegacyPlans() {
    const auto s = session();
    // The remote key matters as well as the trust state: the cloud delivery test expects this
    // exact value as the recipient of the upload.
    contacts::insertSecureContact(s, contact("c-jane", "Jane", "verified", "did:key:zJaneVault"));
    // A blocked contact must be refused both when a plan is created and when a plan's settings are
    // edited.
    contacts::insertSecureContact(s, contact("c-bob", "Bob", "blocked", std::nullopt));
    contacts::insertSecureContact(s, contact("c-pending", "Pat", "unverified", std::nullopt));
  }

  static contacts::SecureContact contact(std::string id, std::string name, std::string trust,
                                         std::optional<std::string> remote) {
    contacts::SecureContact c;
    c.id = std::move(id);
    c.displayName = std::move(name);
    c.trustState = std::move(trust);
    c.remoteKeyDid = std::move(remote);
    c.createdAt = c.updatedAt = 1;
    return c;
  }

  vaults::VaultMetaStore meta{data.client, [this] { return now; }};
  // The service asks through a lambda that reads this field at each call, so a test can switch the
  // relay on after `plans` has been constructed.
  bool relayConfigured = false;
  // The dependencies are given by position and must follow the declaration order of
  // LegacyPlanServiceDeps. The lambdas capture `this`, so they see later changes to `now`; each
  // new plan id bumps the counter, so two plans in one test get different ids.
  LegacyPlanService plans{LegacyPlanServiceDeps{data.client, meta, writer, &activity, service, templates,
                                                [this] { return now; }, [this] { return "plan-" + std::to_string(++ids); },
                                                [this] { return relayConfigured; }}};

  // A missing section reads as JSON null, so a comparison with an expected object fails normally
  // instead of throwing on an empty optional.
  json prefs() { return meta.getMetaSection(vaultId, kLegacyPrefsKey).value_or(json(nullptr)); }
  // The inner query sorts by rowid before the names are joined, so the result reads in the order
  // the events were recorded. Events of other kinds are filtered out, and the returned text ends
  // in a newline, which the expected strings include.
  std::string activityKinds() {
    return sqlite("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM vault_security_activity_log "
                  "WHERE event_type LIKE 'legacy%' ORDER BY rowid)");
  }

  // A draft for Jane holding one note, built.
  LegacyPlan builtDraft(const std::string& mode = "file") {
    const auto note = service.createAssetItem("note", "Will", {{"body", "in the drawer"}});
    const LegacyPlan draft = plans.createLegacyPlan(vaultId, {"c-jane", mode, 90, std::string("our cat's name")});
    // The first braces are the item ids, the second the field masks; with no mask for the note,
    // the choice of fields is left to the service.
    plans.setLegacyPlanItems(vaultId, draft.id, {{note.id}, {}});
    plans.buildLegacyPackage(vaultId, draft.id, "long legacy passphrase", false);
    // Reads the plan again because `draft` is a copy taken before the items were set and the
    // package was built; it carries no packageBuiltAt.
    return *plans.getLegacyPlan(vaultId);
  }
};

TEST_F(LegacyPlans, CreatingAndEditingFollowTheRules) {
  struct Refused {
    NewLegacyPlan input;
    std::string text;
  };
  // Each row breaks one rule and keeps the rest valid, so the text shows which check refused. 100
  // days fails because the allowed thresholds are 90, 180, 365 and 730.
  const std::vector<Refused> refused = {
      {{"c-jane", "file", 100, {}}, "Invalid inactivity threshold."},
      {{"c-none", "file", 180, {}}, "Selected contact was not found."},
      {{"c-bob", "file", 180, {}}, "Blocked contacts cannot be designated for legacy access."},
  };
  for (const auto& r : refused) EXPECT_EQ(failureOf([&] { plans.createLegacyPlan(vaultId, r.input); }), r.text);
  EXPECT_FALSE(plans.getLegacyPlan(vaultId).has_value());

  // Kept aside because `now` moves later, while the expected release dates go on counting from
  // this moment.
  const std::int64_t created = now;
  const LegacyPlan draft = plans.createLegacyPlan(vaultId, {"c-jane", "file", 180, {}});
  EXPECT_EQ(draft.status, "draft");
  EXPECT_EQ(draft.lastHeartbeatAt, created);
  // 180 days are 15'552'000'000 ms, counted from the heartbeat that creation itself sets.
  EXPECT_EQ(draft.releaseNotBeforeAt, created + 180 * kDayMs);
  EXPECT_TRUE(draft.itemSelection.assetItemIds.empty());
  // A draft already counts as the current plan, so it blocks a second one just as an active plan
  // would.
  EXPECT_EQ(failureOf([&] { plans.createLegacyPlan(vaultId, {"c-jane", "file", 180, {}}); }),
            "A legacy plan already exists. Revoke it before creating a new one.");

  // An hour later the threshold changes: the release counts from the last heartbeat, not from now.
  now += kHour;
  // Counting from `now` would give a value 3'600'000 ms greater, so the hour added above is what
  // makes this check meaningful.
  EXPECT_EQ(plans.setLegacyPlanThreshold(vaultId, draft.id, 365).releaseNotBeforeAt, created + 365 * kDayMs);
  EXPECT_EQ(failureOf([&] { plans.setLegacyPlanThreshold(vaultId, "nope", 365); }), "Legacy plan not found.");
  EXPECT_EQ(failureOf([&] { plans.setLegacyPlanThreshold(vaultId, draft.id, 7); }), "Invalid inactivity threshold.");
  // An empty optional leaves its setting alone: here the contact and the hint stay, while delivery
  // mode and threshold change in one call. The release date is recomputed from the unchanged
  // heartbeat.
  const LegacyPlan edited =
      plans.updateLegacyPlanSettings(vaultId, draft.id, {std::nullopt, std::string("relay_gated"), 730, std::nullopt});
  EXPECT_EQ(edited.deliveryMode, "relay_gated");
  EXPECT_EQ(edited.releaseNotBeforeAt, created + 730 * kDayMs);
  EXPECT_EQ(failureOf([&] { plans.updateLegacyPlanSettings(vaultId, draft.id, {std::string("c-bob"), {}, {}, {}}); }),
            "Blocked contacts cannot be designated for legacy access.");
  // An empty selection is refused here, although a new draft starts with one; a plan's items can
  // be replaced but not cleared through this call.
  EXPECT_EQ(failureOf([&] { plans.setLegacyPlanItems(vaultId, draft.id, {}); }), "Select at least one item.");

  // A stored selection that is not one reads with its own text.
  EXPECT_EQ(failureOf([] { parseLegacyItemSelection("[1]"); }), "Invalid legacy plan item selection.");
  EXPECT_EQ(failureOf([] { parseLegacyItemSelection(R"({"fieldMasks":{}})"); }),
            "Legacy plan item selection is missing asset ids.");
  // The number 3 is dropped from the ids and 1 from the mask of "a". The mask of "b" is text
  // rather than an array, so its whole entry goes, which leaves one mask holding "x".
  const auto selection = parseLegacyItemSelection(R"({"assetItemIds":["a",3],"fieldMasks":{"a":["x",1],"b":"y"}})");
  EXPECT_EQ(selection.assetItemIds, std::vector<std::string>{"a"});
  ASSERT_EQ(selection.fieldMasks.size(), 1u);
  EXPECT_EQ(selection.fieldMasks[0].second, std::vector<std::string>{"x"});
}

TEST_F(LegacyPlans, BuildingSealsTheChosenFieldsAndMarksThePlan) {
  const auto mail = service.createAssetItem("credential", "Mail", {{"username", "bob"}, {"password", "hunter2"}});
  const auto empty = service.createAssetItem("credential", "Empty", {{"username", ""}});
  LegacyPlan draft = plans.createLegacyPlan(vaultId, {"c-jane", "file", 180, {}});
  EXPECT_EQ(failureOf([&] { plans.buildLegacyPackage(vaultId, draft.id, "pass phrase"); }),
            "Select at least one item before building the legacy package.");

  // The empty field chosen alone: nothing to share.
  plans.setLegacyPlanItems(vaultId, draft.id, {{empty.id}, {{empty.id, {"username"}}}});
  EXPECT_EQ(failureOf([&] { plans.buildLegacyPackage(vaultId, draft.id, "pass phrase"); }),
            "Select at least one field to share.");
  // The refusal comes before anything is recorded, so a failed build must not leave the plan
  // looking built.
  EXPECT_FALSE(plans.getLegacyPlan(vaultId)->packageBuiltAt.has_value());

  // An empty mask falls back to the category's default share mask.
  plans.setLegacyPlanItems(vaultId, draft.id, {{"gone", mail.id}, {{mail.id, {}}}});
  const BuiltLegacyPackage built = plans.buildLegacyPackage(vaultId, draft.id, "pass phrase");
  // With the default `download`, building also counts as exporting the file, and both marks carry
  // the same time.
  EXPECT_EQ(built.plan.packageBuiltAt, built.plan.fileExportedAt);
  EXPECT_TRUE(built.plan.packageBuiltAt.has_value());
  EXPECT_EQ(built.downloadName, "obx-legacy-legacy-plan-" + std::to_string(built.file.createdAt) + ".obxlegacy");
  // `draft` is an older copy, but its date still holds: choosing items and building do not move
  // the release.
  EXPECT_EQ(built.file.releaseNotBeforeAt, draft.releaseNotBeforeAt);
  sharing::PassphraseAttemptThrottle throttle([this] { return now; });
  // Handing in the file's own release date lets the package open although `now` still stands 180
  // days before it.
  const LegacyPackage opened = openLegacyPackage("pass phrase", built.file, built.file.releaseNotBeforeAt, throttle);
  // "gone" comes first in the selection, so this also shows that a missing record does not stop
  // the ones after it.
  ASSERT_EQ(opened.itemSnapshots.size(), 1u);  // the missing id is skipped
  EXPECT_EQ(opened.itemSnapshots[0].title, "Mail");
  const auto& fields = opened.itemSnapshots[0].fields;
  // Looks for this one pair rather than comparing the whole list, so the test does not depend on
  // what else the default mask lets through.
  EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"username", "bob"}),
            fields.end());

  // Changing the selection makes the package stale again.
  EXPECT_FALSE(plans.setLegacyPlanItems(vaultId, draft.id, {{mail.id}, {}}).packageBuiltAt.has_value());
}

TEST_F(LegacyPlans, ActivationPauseResumeAndRevoke) {
  const LegacyPlan built = builtDraft();
  // File delivery sends nothing, so activation needs neither a file nor an upload; the second step
  // then gets no relay id.
  const LegacyActivation activation = plans.prepareLegacyActivation(vaultId, built.id, std::nullopt);
  EXPECT_FALSE(activation.upload.has_value());
  EXPECT_EQ(activation.contactDisplayName, "Jane");
  const LegacyPlan active = plans.completeLegacyActivation(vaultId, activation, std::nullopt);
  EXPECT_EQ(active.status, "active");
  // The 90 days are the threshold chosen in builtDraft, counted from the heartbeat that the first
  // activation step fixed.
  EXPECT_EQ(active.releaseNotBeforeAt, activation.heartbeatAt + 90 * kDayMs);
  EXPECT_EQ(prefs()["activePlanId"], built.id);
  EXPECT_EQ(failureOf([&] { plans.setLegacyPlanThreshold(vaultId, built.id, 180); }),
            "Pause the active plan before making changes.");
  EXPECT_TRUE(plans.legacyPlanNeedsReview(vaultId));

  EXPECT_EQ(failureOf([&] { plans.resumeLegacyPlan(vaultId, built.id); }), "Only paused plans can be resumed.");
  now += kHour;
  EXPECT_EQ(plans.pauseLegacyPlan(vaultId, built.id).status, "paused");
  EXPECT_FALSE(plans.recordLegacyHeartbeat(vaultId, now).has_value());  // a paused plan gets none
  // An hour has passed, yet the stored heartbeat is still that of the activation: the call
  // returned nothing and wrote nothing to the plan.
  EXPECT_EQ(plans.getLegacyPlan(vaultId)->lastHeartbeatAt, activation.heartbeatAt);
  const LegacyPlan resumed = plans.resumeLegacyPlan(vaultId, built.id);
  EXPECT_EQ(resumed.status, "active");
  EXPECT_EQ(resumed.releaseNotBeforeAt, active.releaseNotBeforeAt);  // resuming moves nothing

  const LegacyRevoked revoked = plans.revokeLegacyPlan(vaultId, built.id);
  EXPECT_EQ(revoked.plan.status, "revoked");
  // A plan delivered as a file has no relay copy, so there is nothing for the caller to withdraw.
  EXPECT_FALSE(revoked.withdrawRelayPlanId.has_value());
  // The active id is removed from the preferences, not set to null; only the version remains.
  EXPECT_EQ(prefs(), (json{{"v", 1}}));
  // The revoked plan is still found by its id and gets a text of its own instead of "Legacy plan
  // not found.", although getLegacyPlan no longer returns it.
  EXPECT_EQ(failureOf([&] { plans.revokeLegacyPlan(vaultId, built.id); }),
            "This legacy plan is already revoked or released.");
  EXPECT_EQ(failureOf([&] { plans.setLegacyPlanThreshold(vaultId, built.id, 180); }),
            "This legacy plan can no longer be edited.");
  EXPECT_FALSE(plans.getLegacyPlan(vaultId).has_value());
  EXPECT_EQ(plans.createLegacyPlan(vaultId, {"c-jane", "file", 180, {}}).status, "draft");  // a new one may start
  // Creating drafts, choosing items, building and the refused calls leave no legacy event; the
  // four changes of status do.
  EXPECT_EQ(activityKinds(),
            "legacy_plan_activated,legacy_plan_paused,legacy_plan_resumed,legacy_plan_revoked\n");
}

TEST_F(LegacyPlans, CloudDeliveryUploadsBeforeTheStatusChanges) {
  LegacyPlan draft = plans.createLegacyPlan(vaultId, {"c-jane", "file", 180, {}});
  EXPECT_EQ(failureOf([&] { plans.prepareLegacyActivation(vaultId, draft.id, std::nullopt); }),
            "Build the legacy package before activating.");
  // Makes room for the next plan, since one current plan is the limit. It also shows that a draft
  // can be revoked, and it is why the log checked further down starts with a revocation.
  plans.revokeLegacyPlan(vaultId, draft.id);

  const LegacyPlan built = builtDraft("v2v_gated");
  // The plan was created and built for cloud delivery with no relay set up; that is checked at
  // activation. The file is missing here too, so the text shows that the relay is checked first.
  EXPECT_EQ(failureOf([&] { plans.prepareLegacyActivation(vaultId, built.id, std::nullopt); }),
            "Cloud legacy relay is not configured.");
  relayConfigured = true;
  EXPECT_EQ(failureOf([&] { plans.prepareLegacyActivation(vaultId, built.id, std::nullopt); }),
            "Legacy package file is required for cloud delivery.");
  const LegacyFile file{1, 2, "Y3Q=", "aXY=", "00"};
  const LegacyActivation activation = plans.prepareLegacyActivation(vaultId, built.id, file);
  ASSERT_TRUE(activation.upload.has_value());
  EXPECT_EQ(activation.upload->recipientKeyDid, "did:key:zJaneVault");
  // The upload carries the bytes of the whole file encoded as base64, not just the ciphertext
  // field inside it.
  EXPECT_EQ(activation.upload->ciphertextBase64, obx::util::base64Encode(legacyFileBytes(file)));
  // The relay gets the same heartbeat that the plan stores on completion, so both sides count from
  // one moment.
  EXPECT_EQ(activation.upload->lastHeartbeatAt, activation.heartbeatAt);
  // The upload failed: nothing changed.
  EXPECT_EQ(plans.getLegacyPlan(vaultId)->status, "draft");
  const LegacyPlan active = plans.completeLegacyActivation(vaultId, activation, std::string("rp-1"));
  EXPECT_EQ(active.relayShareId, "rp-1");

  // Each unlock is a heartbeat for the relay copy; one the relay did not take waits as pending.
  now += kHour;
  const auto beat = plans.recordLegacyHeartbeat(vaultId, now);
  ASSERT_TRUE(beat.has_value());
  // The release moves with the heartbeat: `now` plus 90 days, or 7'776'000'000 ms.
  EXPECT_EQ(*beat, (LegacyHeartbeat{built.id, "rp-1", now, now + 90 * kDayMs}));
  plans.legacyHeartbeatOutcome(vaultId, *beat, false);
  EXPECT_EQ(prefs()["pendingHeartbeat"]["lastHeartbeatAt"], now);
  // The pending heartbeat comes back equal to the one that failed, relay id included, so the
  // caller can send it again as it is.
  EXPECT_EQ(plans.pendingLegacyHeartbeat(vaultId), beat);
  // A newer unlock supersedes it: the older one is dropped, never sent after the newer.
  now += kHour;
  const auto newer = plans.recordLegacyHeartbeat(vaultId, now);
  EXPECT_FALSE(plans.pendingLegacyHeartbeat(vaultId).has_value());
  // After the drop the pending key remains and holds null, whereas the release further down
  // removes it together with the active id.
  EXPECT_EQ(prefs(), (json{{"v", 1}, {"activePlanId", built.id}, {"pendingHeartbeat", nullptr}}));
  plans.legacyHeartbeatOutcome(vaultId, *newer, true);

  // The relay reported the release.
  const auto awaiting = plans.legacyPlanAwaitingRelease(vaultId);
  ASSERT_TRUE(awaiting.has_value());
  EXPECT_EQ(awaiting->second, "rp-1");
  // The relay refused the last heartbeat because it had released the plan: once the release is
  // known, that heartbeat is never sent again.
  plans.legacyHeartbeatOutcome(vaultId, *newer, false);
  // The release time is the one passed in by the caller, here 5 ms ahead of the service's own
  // clock.
  plans.markLegacyPlanReleased(vaultId, built.id, now + 5);
  EXPECT_FALSE(plans.getLegacyPlan(vaultId).has_value());
  EXPECT_EQ(prefs(), (json{{"v", 1}}));
  EXPECT_FALSE(plans.pendingLegacyHeartbeat(vaultId).has_value());
  // The other order: the refusal of that heartbeat comes back after the release was learnt. A released
  // plan keeps no heartbeat waiting.
  plans.legacyHeartbeatOutcome(vaultId, *newer, false);
  EXPECT_EQ(prefs(), (json{{"v", 1}}));
  // Heartbeats, sent or failed, add no events to the log. The revocation at the front belongs to
  // the first draft.
  EXPECT_EQ(activityKinds(), "legacy_plan_revoked,legacy_plan_activated,legacy_plan_released\n");

  // A rebuilt package makes the relay copy stale: it is to be withdrawn.
  const LegacyPlan second = builtDraft("relay_gated");
  plans.completeLegacyActivation(vaultId, plans.prepareLegacyActivation(vaultId, second.id, file), std::string("rp-2"));
  plans.pauseLegacyPlan(vaultId, second.id);
  // Pausing never reaches the relay, so the paused copy keeps taking the unlocks' heartbeats; without
  // them the relay would release it at the old date while the owner keeps unlocking.
  now += kHour;
  // Unlike the paused file plan in the previous test, this one has a relay copy, so its heartbeat
  // and release both move.
  EXPECT_EQ(plans.recordLegacyHeartbeat(vaultId, now), (LegacyHeartbeat{second.id, "rp-2", now, now + 90 * kDayMs}));
  EXPECT_EQ(plans.getLegacyPlan(vaultId)->releaseNotBeforeAt, now + 90 * kDayMs);
  EXPECT_EQ(plans.legacyPlanAwaitingRelease(vaultId), std::make_pair(second.id, std::string("rp-2")));
  const BuiltLegacyPackage rebuilt = plans.buildLegacyPackage(vaultId, second.id, "long legacy passphrase");
  // The rebuild clears the relay id from the plan, so this result is where the caller learns which
  // copy to withdraw.
  EXPECT_EQ(rebuilt.withdrawRelayPlanId, "rp-2");
  EXPECT_FALSE(rebuilt.plan.relayShareId.has_value());
  // Without a relay copy a paused plan has nothing to push back.
  EXPECT_FALSE(plans.recordLegacyHeartbeat(vaultId, now + kHour).has_value());
  // The hour went in as an argument and `now` did not move, so an unchanged value proves that the
  // time passed in was not stored.
  EXPECT_EQ(plans.getLegacyPlan(vaultId)->lastHeartbeatAt, now);
}

// Takes one plan through draft, active and paused, each of which asks for review, and then revokes
// it, which ends the need.
TEST_F(LegacyPlans, APasswordChangeAsksForReviewWhileAPlanIsCurrent) {
  EXPECT_FALSE(plans.legacyPlanNeedsReview(vaultId));
  const LegacyPlan draft = builtDraft();
  EXPECT_TRUE(plans.legacyPlanNeedsReview(vaultId));
  plans.completeLegacyActivation(vaultId, plans.prepareLegacyActivation(vaultId, draft.id, std::nullopt), std::nullopt);
  EXPECT_TRUE(plans.legacyPlanNeedsReview(vaultId));
  plans.pauseLegacyPlan(vaultId, draft.id);
  EXPECT_TRUE(plans.legacyPlanNeedsReview(vaultId));
  plans.revokeLegacyPlan(vaultId, draft.id);
  EXPECT_FALSE(plans.legacyPlanNeedsReview(vaultId));
}

TEST_F(LegacyPlans, ImportedSnapshotsBecomeNewRecords) {
  LegacyPackage package;
  package.createdAt = 1;
  package.itemSnapshots = {{"note", "  ", {{"body", "hello"}}}, {"credential", " Mail ", {{"username", "bob"}}}};
  // The records come back in package order, which the indexes below rely on. A title of blanks
  // becomes "Legacy item", and " Mail " loses the spaces around it.
  const auto created = plans.importLegacyItems(package);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].title, "Legacy item");
  EXPECT_EQ(created[1].title, "Mail");
  EXPECT_EQ(service.decryptAssetPayload(created[1]).value("username", ""), "bob");
  EXPECT_EQ(sqlite("SELECT source FROM asset_item_origin WHERE item_id = '" + created[0].id + "'"), "share_import\n");
  // With the vault locked the import must throw; an empty result would look like a package without
  // items.
  locked = true;
  EXPECT_THROW(plans.importLegacyItems(package), std::exception);
}

TEST(LegacyInstructions, TheSheetHasItsTwentyNineLines) {
  const std::string text = buildLegacyInstructionsText({"Jane", 3, 180, 0, std::nullopt, std::string("top drawer")},
                                                       "March 4, 2027", "https://share.example/legacy/import");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    lines.push_back(text.substr(start, at - start));
  }
  // The sheet has no newline at its end, so the loop finds 28 of them and the last line has to be
  // added here.
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[5], "Designated contact: Jane");
  EXPECT_EQ(lines[7], "Inactivity threshold: 180 days without vault unlock");
  // The date is printed as the caller formatted it: the release time given above is 0, yet the
  // sheet shows the text passed in.
  EXPECT_EQ(lines[8], "Earliest release date (if owner stops unlocking today): March 4, 2027");
  // A location hint replaces the general advice about storing the file; the missing passphrase
  // hint brings out the general line about delivering it.
  EXPECT_EQ(lines[16], "- Store the .obxlegacy file: top drawer");
  EXPECT_EQ(lines[20], "- Deliver the legacy passphrase separately (safe deposit box, attorney envelope, etc.).");
  EXPECT_EQ(lines[25], "1. Visit https://share.example/legacy/import");
  EXPECT_EQ(legacyInstructionsDownloadName("Jane Doe"), "obx-legacy-instructions-Jane-Doe.txt");
}

// The whole sheet for a passphrase hint without a file location (the other branch of each of the two
// hint lines is the test above), with a non-ASCII contact name kept as given.
TEST(LegacyInstructions, TheSheetReadsWordForWord) {
  const std::string text = buildLegacyInstructionsText(
      {"Anna Müller", 2, 90, 1709596800000, std::string("the blue notebook"), std::nullopt}, "5. März 2024",
      "https://share.example/legacy/import");
  EXPECT_EQ(text,
            "Obx Vault — Digital Legacy Instructions\n"
            "\n"
            "IMPORTANT: Obx cannot recover your master password or legacy passphrase.\n"
            "This document provides technical instructions only — not legal advice.\n"
            "\n"
            "Designated contact: Anna Müller\n"
            "Vault items included: 2\n"
            "Inactivity threshold: 90 days without vault unlock\n"
            "Earliest release date (if owner stops unlocking today): 5. März 2024\n"
            "\n"
            "Release timing:\n"
            "- Each successful vault unlock resets the release timer.\n"
            "- Inactivity measures unlock activity, not proof of life or death.\n"
            "- Anyone with the master password can reset the timer.\n"
            "\n"
            "Legacy package file:\n"
            "- Store the .obxlegacy file in a location your executor can find.\n"
            "- Do not open the package before the release date shown above.\n"
            "\n"
            "Legacy passphrase:\n"
            "- Hint for executor: the blue notebook\n"
            "- The legacy passphrase is NOT the vault master password.\n"
            "- Loss of the passphrase means permanent lockout.\n"
            "\n"
            "To open after the release date:\n"
            "1. Visit https://share.example/legacy/import\n"
            "2. Select the .obxlegacy file\n"
            "3. Enter the legacy passphrase\n"
            "4. Import items into an Obx vault (optional)");
}

// Every run of characters other than ASCII letters, digits and "-" becomes one "-" (a multi-byte letter
// is one run), "-" at either end goes, and nothing left gives "legacy".
TEST(LegacyInstructions, FileNameKeepsAsciiLettersDigitsAndDashes) {
  // In "Jane - Doe" each space becomes a dash beside the one already there, giving three. In "
  // Zoë  " the last letter and the blanks after it form one run, whose dash is then trimmed from
  // the end. The path loses its dots and slashes in the same way, so no separator reaches the file
  // name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jane Doe", "obx-legacy-instructions-Jane-Doe.txt"},
      {"Anna Müller", "obx-legacy-instructions-Anna-M-ller.txt"},
      {"", "obx-legacy-instructions-legacy.txt"},
      {"  Zoë  ", "obx-legacy-instructions-Zo.txt"},
      {"李 小龍", "obx-legacy-instructions-legacy.txt"},
      {"-- ---", "obx-legacy-instructions-legacy.txt"},
      {"Jane - Doe", "obx-legacy-instructions-Jane---Doe.txt"},
      {"../../etc/passwd", "obx-legacy-instructions-etc-passwd.txt"},
      {"Bob\n2", "obx-legacy-instructions-Bob-2.txt"}};
  for (const auto& [name, fileName] : cases)
    EXPECT_EQ(legacyInstructionsDownloadName(name), fileName) << name;
}

// The sheet's release date in English and German equals Node's toLocaleDateString with the long form
// (numeric year, long month, numeric day) in the same time zone. Node is the oracle: without it the test
// fails.
TEST(LegacyInstructions, ReleaseDatesMatchNodeInEnglishAndGerman) {
  struct Case {
    std::int64_t ms;
    std::string zone;
  };
  // The time before the epoch catches rounding: it lies 164.15 days before 1970, which belongs to
  // day -165, July 20. Division that cuts towards zero would give day -164 and print July 21.
  const std::vector<Case> times = {
      {1709596800000, "UTC"},               // 2024-03-05 00:00: "März" in German
      {1806532200000, "UTC"},               // 2027-03-31 22:30 UTC ...
      {1806532200000, "Europe/Berlin"},     // ... is already April 1 in Berlin (summer time)
      {1777593600000, "America/New_York"},  // 2026-05-01 00:00 UTC is still April 30 in New York
      {946684799000, "UTC"},                // the last second of 1999
      {1835438400000, "UTC"},               // 2028-02-29, a leap day
      {-14182980000, "UTC"}};               // 1969-07-20, before the epoch
  json cases = json::array();
  // The locale is the outer loop, so the seven English cases come first and the German ones start
  // at index `times.size()`. The last check of this test relies on that order.
  for (const char* locale : {"en", "de"}) {
    for (const auto& t : times) cases.push_back({t.ms, t.zone, locale});
  }
  const std::string program =
      "const cases = JSON.parse(process.argv[1]);"
      "const dates = cases.map(([ms, timeZone, locale]) =>"
      "  new Date(ms).toLocaleDateString(locale, {year: 'numeric', month: 'long', day: 'numeric', timeZone}));"
      "process.stdout.write(JSON.stringify(dates));";
  // With -e, the first extra argument is process.argv[1], so the cases travel as an argument and
  // need no quoting inside the program text.
  const obx::testing::ChildRun node = obx::testing::runChild({"node", "-e", program, cases.dump()});
  ASSERT_EQ(node.exitCode, 0) << "node is needed as the oracle: " << node.output;
  // Parsing without exceptions yields a discarded value for bad output; the next assertion then
  // fails and prints what Node wrote.
  const json expected = json::parse(node.output, nullptr, false);
  ASSERT_TRUE(expected.is_array()) << node.output;
  ASSERT_EQ(expected.size(), cases.size()) << node.output;
  const std::string prefix = "Earliest release date (if owner stops unlocking today): ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::int64_t ms = cases[i][0];
    const std::string zone = cases[i][1];
    const std::string locale = cases[i][2];
    const std::string date = i18n::formatLongDate(locale, ms, zone);
    EXPECT_EQ(date, expected[i].get<std::string>()) << locale << " " << ms << " " << zone;
    const std::string text = buildLegacyInstructionsText({"Jane", 1, 180, ms, std::nullopt, std::nullopt},
                                                         date, "https://x/legacy/import");
    // The newlines on both sides require the date to fill its line exactly, with nothing before
    // the label or after the year.
    EXPECT_NE(text.find("\n" + prefix + expected[i].get<std::string>() + "\n"), std::string::npos) << text;
  }
  // The German table really holds the umlaut month.
  EXPECT_EQ(expected[times.size()].get<std::string>(), "5. März 2024");
}

}  // namespace
}  // namespace obx::core::legacy

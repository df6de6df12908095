// The security and recovery settings through the command table, over a fresh application-data folder
// and the session's test keyring: the master password of the default vault (with a failure injected
// at the metadata write), revoking fast unlock everywhere, the duress PIN with its decoy vault and
// travel mode. What the databases hold is read back with SQLite's own library, beside the engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/running_program_for_tests.h"
#include "core/keys/recovery_kit.h"
#include "core/keys/threshold.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace {

using platform::Json;

// One statement on a database file, outside the program; the first column of every row as text.
std::vector<std::string> sqliteColumn(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  // Checks here are EXPECT, not ASSERT, because ASSERT can only return from a void function. After
  // a failed prepare `stmt` stays null, so the loop is skipped, finalizing null does nothing and
  // the caller gets an empty vector.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // An SQL NULL arrives as a null pointer and becomes "", so callers can't tell NULL from empty
    // text.
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Runs statements that return no rows, on a connection of its own. A failed ASSERT leaves this
// helper only, not the test that called it.
void sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // SQLite allocates the message and its own free must release it; on success the pointer is null
  // and freeing it does nothing.
  sqlite3_free(message);
  sqlite3_close(db);
}

// Fixture that is both the gtest test and the running program. The base is told not to start in
// its constructor, so SetUp can still skip the test before any program exists.
struct SecurityProgram : ::testing::Test, testing::RunningProgram {
  SecurityProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    // Skipping returns from SetUp before `start()`. TearDown then calls `stop()` with no program,
    // which returns at once; the same check makes the second `stop()` from the base destructor
    // harmless.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
  }
  void TearDown() override { stop(); }

  std::string db(const std::string& vaultId) { return engine().vaultDatabasePath(vaultId); }
  // Creates a password vault and acknowledges its recovery kit, so the tests go on with no kit
  // pending. Answers the vault id; `ok` records a failure if either command is refused.
  std::string createVault(const std::string& name, const std::string& password) {
    const std::string id =
        ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", password}})["vaultId"];
    ok("session.acknowledgeRecoveryKit");
    return id;
  }
  // Answers the reply's value whether or not the unlock worked: tests read "vaultId" for a success
  // and "message" or "code" for a refusal. It asserts nothing itself, so each caller must check
  // the field it expects.
  Json unlock(const std::string& vaultId, const std::string& password) {
    return invoke("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", password}}).value;
  }
  // The vault's metadata record, read on the core strand where the engine's state lives; a JSON
  // null when there is none. It is a copy, so two calls can be compared as before and after.
  Json meta(const std::string& vaultId) {
    return onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId).value_or(Json(nullptr)); });
  }
  // Event types from the oldest on; rowid settles the order of entries that share a timestamp, so
  // exact sequences can be compared.
  std::vector<std::string> logTypes(const std::string& vaultId) {
    return sqliteColumn(db(vaultId), "SELECT event_type FROM vault_security_activity_log ORDER BY occurred_at, rowid");
  }
  // How many "obx-vault-event" messages so far named this vault. The id sits in a "payload" object
  // inside the event's own payload, and an event without an id counts for no vault.
  std::size_t vaultEventsOf(const std::string& vaultId) {
    std::size_t n = 0;
    for (const auto& e : uiEvents("obx-vault-event")) n += e["payload"].value("vaultId", "") == vaultId;
    return n;
  }
  void setFeature(const std::string& id, bool enabled) {
    ok("features.setFeatureEnabled", {{"featureId", id}, {"enabled", enabled}});
  }
};

// Walks one default vault through a mismatched confirmation, a failed write and a successful
// retry. The order matters: each refusal is compared with the `before` snapshot, and the retry
// only proves something because the same vault failed first.
TEST_F(SecurityProgram, DefaultVaultGainsAMasterPasswordOnlyAsAWholeAndCanRetry) {
  const Json created = ok("vaults.ensureDefaultVaultProvision", {{"url", "obx://localhost/"}});
  ASSERT_TRUE(created.is_object()) << created;
  const std::string id = created["vaultId"];
  Json overview = ok("session.getSecurityOverview", {{"vaultId", id}});
  EXPECT_EQ(overview["vaultKind"], "default");
  EXPECT_EQ(overview["canUnlockWithoutPassword"], true);
  EXPECT_EQ(overview["isThresholdVault"], false);
  EXPECT_EQ(overview["keyDid"], created["keyDid"]);
  EXPECT_EQ(overview["canWrite"], true);
  // Never a wrap, a share or a ciphertext.
  EXPECT_EQ(overview.dump().find("Ciphertext"), std::string::npos);
  // Searching the dumped text finds such a name at any depth of the answer, not just among the
  // top-level keys.
  EXPECT_EQ(overview.dump().find("B64"), std::string::npos);
  // Key and payload of every metadata row in a fixed order, read from the file itself, so an
  // added, removed or altered row makes two snapshots differ.
  const auto metaRows = [&] { return sqliteColumn(db(id), "SELECT store_key || payload_json FROM vault_meta ORDER BY 1"); };
  const auto before = metaRows();

  EXPECT_EQ(error("session.enableDefaultVaultMasterPassword",
                  {{"vaultId", id}, {"masterPassword", "correct horse 42!"}, {"confirmPassword", "correct horse 43!"}})["code"],
            "password_mismatch");
  EXPECT_EQ(metaRows(), before);

  // The metadata write fails: nothing of the change stays, and the vault still opens without a password.
  const std::string trap = "CREATE TRIGGER trap_{op} BEFORE {op} ON vault_meta BEGIN SELECT RAISE(ABORT, 'injected'); END;";
  // One trigger for each kind of write, so the change is stopped whichever statement it uses first
  // on a row of `vault_meta`.
  for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
    std::string sql = trap;
    // Fills in both placeholders, for example "CREATE TRIGGER trap_INSERT BEFORE INSERT ON
    // vault_meta". The 4 is the length of "{op}"; the loop ends because no inserted word contains
    // the placeholder again.
    for (std::size_t at; (at = sql.find("{op}")) != std::string::npos;) sql.replace(at, 4, op);
    sqliteExec(db(id), sql);
  }
  EXPECT_FALSE(invoke("session.enableDefaultVaultMasterPassword", {{"vaultId", id}, {"masterPassword", "correct horse 42!"}}).ok);
  // The triggers live in the database file and would stop the retry below as well, so they have to
  // go first.
  for (const char* op : {"INSERT", "UPDATE", "DELETE"}) sqliteExec(db(id), std::string("DROP TRIGGER trap_") + op);
  EXPECT_EQ(metaRows(), before);
  // What lies outside the metadata table must be unchanged too: no recovery kit is waiting and no
  // wrapped device share was left in the secret store.
  EXPECT_EQ(ok("session.getSessionState")["recoveryKitPending"], false);
  EXPECT_FALSE(onCore([&] { return engine().sessionParts().secrets().get("share-dev-wrap", "share-dev:" + id).has_value(); }));
  // Locking first makes the next open a real one instead of finding the vault already unlocked.
  ok("session.lock");
  EXPECT_EQ(ok("vaults.openDefaultVault", {{"vaultId", id}})["result"], "ok");

  // The same password as in the failed attempt. From here the overview must flip: the kind goes
  // from "default" to "password" and opening without a password ends.
  const Json enabled =
      ok("session.enableDefaultVaultMasterPassword",
         {{"vaultId", id}, {"masterPassword", "correct horse 42!"}, {"confirmPassword", "correct horse 42!"}});
  EXPECT_EQ(enabled["recoveryKitPending"], true);
  overview = ok("session.getSecurityOverview", {{"vaultId", id}});
  EXPECT_EQ(overview["vaultKind"], "password");
  EXPECT_EQ(overview["canUnlockWithoutPassword"], false);
  EXPECT_EQ(overview["isThresholdVault"], true);
  EXPECT_EQ(overview["deviceBindingMethod"], "software-local");
  EXPECT_FALSE(onCore([&] { return engine().sessionParts().session().unlockedWithBiometric(); }));
  const Json kit = ok("session.buildRecoveryKitBytes");
  // Decodes and parses the kit instead of only checking that bytes came back; the share inside
  // must carry index 3, as must the one in the later export.
  EXPECT_EQ(core::keys::parseRecoveryKitBytes(util::base64Decode(kit["kitB64"].get<std::string>())).recoveryShare.index, 3);
  ok("session.acknowledgeRecoveryKit");
  ok("session.lock");
  // Differs from the right password in the last digit only, 43 instead of 42.
  EXPECT_EQ(unlock(id, "correct horse 43!")["message"], "Incorrect master password.");
  EXPECT_EQ(unlock(id, "correct horse 42!")["vaultId"], id);

  // The kit exported later from the master password reads back too.
  const Json exported = ok("session.exportRecoveryKit", {{"vaultId", id}, {"masterPassword", "correct horse 42!"}});
  EXPECT_EQ(core::keys::parseRecoveryKitBytes(util::base64Decode(exported["kitB64"].get<std::string>())).recoveryShare.index, 3);
  EXPECT_EQ(errorOf("session.exportRecoveryKit", {{"vaultId", id}, {"masterPassword", "nope"}}), "Incorrect master password.");
}

// Plants a fast unlock record, then revokes with a wrong and with the right master password,
// checking metadata, activity log and overview after each.
TEST_F(SecurityProgram, RevokingFastUnlockRaisesTheEpochOnceAndOnlyWithTheMasterPassword) {
  const std::string id = createVault("Fast", "correct horse");
  // An enrolled record as a device with a platform authenticator would have left it.
  onCore([&] {
    // Written straight into the metadata, on the core strand, because no command in this test
    // enrols a device. Epoch 0 is the value before any revocation.
    engine().vaultMeta().updateVaultMeta(id, Json{{"pwShareFastUnlockVaultId", id},
                                                  {"pwShareFastUnlockCiphertextB64", "AAAA"},
                                                  {"pwShareFastUnlockIvB64", "AAAA"},
                                                  {"pwShareFastUnlockPolynomialVersion", 1},
                                                  {"pwShareFastUnlockRevocationEpoch", 0},
                                                  {"pwShareFastUnlockEnrolledAt", 1}});
    return 0;
  });
  // Reads the log again on each call, so it can be used before and after the revocation.
  const auto revoked = [&] {
    const auto types = logTypes(id);
    return std::count(types.begin(), types.end(), "pw_share_fast_unlock_global_revoked");
  };
  EXPECT_EQ(ok("session.getSecurityOverview", {{"vaultId", id}})["fastUnlock"]["enabled"], true);

  EXPECT_EQ(errorOf("session.revokeFastUnlockEverywhere", {{"vaultId", id}, {"masterPassword", "wrong"}}),
            "Incorrect master password.");
  // A missing field also reads as 0 here, so this holds whether the epoch was never written or is
  // still at its start.
  EXPECT_EQ(meta(id).value("thresholdFastUnlockRevocationEpoch", 0), 0);
  EXPECT_EQ(revoked(), 0);

  EXPECT_EQ(ok("session.revokeFastUnlockEverywhere", {{"vaultId", id}, {"masterPassword", "correct horse"}}),
            (Json{{"revocationEpoch", 1}}));
  const Json after = meta(id);
  EXPECT_EQ(after.value("thresholdFastUnlockRevocationEpoch", 0), 1);
  // With start position 0, `rfind` can only match at the beginning of the key, so 0 means the key
  // has the prefix. This catches every field of the record, including one added later under the
  // same prefix.
  for (auto it = after.begin(); it != after.end(); ++it) {
    EXPECT_NE(it.key().rfind("pwShareFastUnlock", 0), 0u) << it.key() << " left behind";
  }
  EXPECT_NO_THROW(core::keys::assertThresholdMetaConsistent(after));
  const auto material = onCore([&] { return engine().sessionParts().session().getSessionVaultKeyMaterial(); });
  // An ASSERT because the next check dereferences the material; it is there only while the vault
  // is unlocked.
  ASSERT_TRUE(material);
  EXPECT_FALSE(core::keys::verifyOrUpgradeThresholdIntegrity(after, material->view(), 1).has_value());
  // One entry after two attempts: the refused one added nothing.
  EXPECT_EQ(revoked(), 1);
  EXPECT_EQ(ok("session.getSecurityOverview", {{"vaultId", id}})["fastUnlock"]["enabled"], false);
  // The vault still opens: the record renewed above is the one the unlock checks.
  ok("session.lock");
  EXPECT_EQ(unlock(id, "correct horse")["vaultId"], id);
}

// Follows one real vault and its decoy through setup, unlock by PIN, a change of PIN, the feature
// switched off, deletion of the decoy and disabling. Each stage starts from the state the one
// before left, so steps can't be reordered freely.
TEST_F(SecurityProgram, DuressPinOpensTheDecoyAndLeavesTheRealVaultUntouched) {
  const std::string real = createVault("Real", "correct horse");
  // The count comes back as text, hence the comparisons with "0". Taking the first element relies
  // on the query working: count(*) then gives exactly one row even when nothing matches.
  const auto wrapRows = [&] {
    return sqliteColumn(db(real), "SELECT count(*) FROM vault_meta WHERE store_key = 'vault_key_wrap'")[0];
  };
  const auto setUp = [&](const std::string& pin, const std::string& confirm, bool decoy, const std::string& password) {
    // The decoy's name is sent as two blanks on purpose; the answer to a successful setup shows
    // what stands in for it.
    return invoke("session.setUpDuressPin", {{"vaultId", real},
                                             {"masterPassword", password},
                                             {"duressPin", pin},
                                             {"confirmDuressPin", confirm},
                                             {"createDecoy", decoy},
                                             {"decoyDisplayName", "  "}});
  };
  struct Rule {
    std::string pin, confirm, password, code, message;
  };
  // Each row breaks one rule and keeps the others, so the code shows which check refused it:
  // "12345" is one character short but confirmed correctly, and "246810" is a good PIN sent with
  // the wrong master password.
  for (const Rule& r : std::vector<Rule>{
           {"12345", "12345", "correct horse", "too_short", "Duress PIN must be at least 6 characters."},
           {"123456", "123457", "correct horse", "mismatch", "Duress PIN entries do not match."},
           {"correct horse", "correct horse", "correct horse", "same_as_master",
            "Duress PIN must differ from your master password."},
           {"246810", "246810", "wrong horse", "incorrect_password", "Incorrect master password."},
       }) {
    SCOPED_TRACE(r.pin);
    const auto reply = setUp(r.pin, r.confirm, true, r.password);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, (Json{{"code", r.code}, {"message", r.message}}));
  }
  // Every refused attempt had asked for a decoy, yet the real vault is still the only one in the
  // index.
  EXPECT_EQ(engine().vaultIndex().listLocalVaultIndex().size(), 1u);

  const auto set = setUp("246810", "246810", true, "correct horse");
  // An ASSERT because the rest of the test needs the decoy's id from this answer.
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value["decoyDisplayName"], "Personal notes");
  const std::string decoy = set.value["decoyVaultId"];
  // The check of the master password on this threshold vault wrote no key wrap.
  EXPECT_EQ(wrapRows(), "0");
  setFeature("duressPin", true);
  ok("session.lock");

  // Taken after the lock, so anything the lock itself logs, writes or sends is already included
  // and can't be mistaken for an effect of the PIN.
  const auto realLog = logTypes(real);
  // Uses the update time instead of the payload, so a row rewritten with the same content shows up
  // too.
  const auto realMeta = sqliteColumn(db(real), "SELECT store_key || updated_at FROM vault_meta ORDER BY 1");
  const std::size_t realEvents = vaultEventsOf(real);
  // The unlock names the real vault but the answer, including its session part, must speak of the
  // decoy alone.
  const Json opened = unlock(real, "246810");
  EXPECT_EQ(opened["vaultId"], decoy);
  EXPECT_EQ(opened["displayName"], "Personal notes");
  EXPECT_EQ(opened["session"]["displayName"], "Personal notes");
  EXPECT_EQ(logTypes(real), realLog);
  EXPECT_EQ(sqliteColumn(db(real), "SELECT store_key || updated_at FROM vault_meta ORDER BY 1"), realMeta);
  EXPECT_EQ(vaultEventsOf(real), realEvents);
  ok("session.lock");

  // A wrong text is logged against the real vault as a duress-armed failure.
  EXPECT_EQ(unlock(real, "nothing")["message"], "Incorrect master password.");
  // Exactly one row is expected, so neither the unlock with the PIN nor the wrong password given
  // during setup was logged as a failed unlock.
  EXPECT_EQ(sqliteColumn(db(real), "SELECT json_extract(detail_json, '$.method') FROM vault_security_activity_log "
                                   "WHERE event_type = 'unlock_failed'"),
            (std::vector<std::string>{"duress"}));

  // After a change only the new PIN opens the decoy.
  EXPECT_EQ(unlock(real, "correct horse")["vaultId"], real);
  // The new PIN is valid and confirmed and the master password is right, so only the wrong old PIN
  // can cause this refusal.
  EXPECT_EQ(errorOf("session.changeDuressPin", {{"vaultId", real},
                                               {"masterPassword", "correct horse"},
                                               {"oldDuressPin", "000000"},
                                               {"newDuressPin", "135790"},
                                               {"confirmDuressPin", "135790"}}),
            "Current duress PIN is incorrect.");
  ok("session.changeDuressPin", {{"vaultId", real},
                                 {"masterPassword", "correct horse"},
                                 {"oldDuressPin", "246810"},
                                 {"newDuressPin", "135790"},
                                 {"confirmDuressPin", "135790"}});
  ok("session.lock");
  EXPECT_EQ(unlock(real, "246810")["message"], "Incorrect master password.");
  EXPECT_EQ(unlock(real, "135790")["vaultId"], decoy);
  ok("session.lock");

  // With the feature off the PIN is just a wrong master password.
  EXPECT_EQ(unlock(real, "correct horse")["vaultId"], real);
  setFeature("duressPin", false);
  ok("session.lock");
  EXPECT_EQ(unlock(real, "135790")["message"], "Incorrect master password.");
  // The refused PIN must not have opened the decoy behind the error message.
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);

  // A decoy deleted from the device loses its link at the section's next load: lock-only from then.
  EXPECT_EQ(unlock(real, "correct horse")["vaultId"], real);
  setFeature("duressPin", true);
  ok("vaults.deleteLocalVault", {{"vaultId", decoy}, {"skipEmptyDeviceFollowUp", true}});
  // Must come before the settings call: deleting the decoy leaves the link in the real vault's
  // metadata, and it is the settings call below that removes it.
  EXPECT_TRUE(meta(real).contains("duressDecoyVaultId"));
  EXPECT_EQ(ok("session.getDuressPinSettings", {{"vaultId", real}})["decoyVaultId"], nullptr);
  EXPECT_FALSE(meta(real).contains("duressDecoyVaultId"));
  ok("session.lock");
  // The PIN is still recognised, as the answer differs from that for a wrong password, but with no
  // decoy to open the vault stays locked.
  const Json empty = unlock(real, "135790");
  EXPECT_EQ(empty, (Json{{"code", "vault_empty"},
                         {"message", "This vault is empty. Add items after unlocking with your password."}}));
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);

  // Turning it off needs the master password; the PIN then opens nothing.
  EXPECT_EQ(unlock(real, "correct horse")["vaultId"], real);
  EXPECT_EQ(errorOf("session.disableDuressPin", {{"vaultId", real}, {"masterPassword", "x"}}), "Incorrect master password.");
  EXPECT_EQ(ok("session.disableDuressPin", {{"vaultId", real}, {"masterPassword", "correct horse"}})["enabled"], false);
  ok("session.lock");
  // Now the ordinary refusal instead of "vault_empty": the PIN is no longer recognised at all.
  EXPECT_EQ(unlock(real, "135790")["message"], "Incorrect master password.");
  // Repeated at the end to cover the password checks made by changing and disabling the PIN as
  // well.
  EXPECT_EQ(wrapRows(), "0");
}

// Uses a vault of three notes and one credential. First come patches that are refused or only
// stored, then the filter is switched on, altered, carried over a lock and switched off, with the
// lists compared to direct queries each time.
TEST_F(SecurityProgram, TravelModePatchesAreCheckedWrittenOnceAndFilterEveryList) {
  const std::string id = createVault("Trip", "correct horse");
  std::vector<std::string> notes;
  for (int i = 0; i < 3; ++i) {
    notes.push_back(ok("assets.createAssetItem",
                       {{"category", "note"}, {"title", "Note " + std::to_string(i)}, {"payload", {{"body", "x"}}}})["id"]);
  }
  ok("assets.createAssetItem",
     {{"category", "credential"}, {"title", "Bank"}, {"payload", {{"username", "a"}, {"password", "b"}}}});
  const auto update = [&](Json patch) { return invoke("vaults.updateTravelPrefs", {{"patch", std::move(patch)}}); };

  Json many = Json::array();
  // 25 entries: every fifth is blank, and the number wraps at 22, so i = 22 and 23 give "id0" and
  // "id1" a second time.
  for (int i = 0; i < 25; ++i) many.push_back(i % 5 == 4 ? std::string("  ") : "id" + std::to_string(i % 22));
  // Another "id0" right behind the first, a duplicate next to its original as well as the distant
  // ones.
  many.insert(many.begin() + 1, "id0");
  Json firstTwenty = Json::array();
  // The expected list: blanks and repeats dropped, first occurrences in order. That is 18 ids, id0
  // to id21 without id4, id9, id14 and id19, so the loop ends before the bound of 20.
  for (int i = 0; i < 22 && firstTwenty.size() < 20; ++i) {
    if (i % 5 != 4) firstTwenty.push_back("id" + std::to_string(i));
  }
  struct Case {
    std::string name;
    Json patch;
    std::string error;  // empty: accepted
  };
  // The order counts, since accepted patches stay stored. The first case leaves a decoy list,
  // which is why "decoys" sends an empty array explicitly. A radius of 99.5 is both fractional and
  // below 100; the expected message shows that the whole-number rule answers first.
  const std::vector<Case> cases = {
      {"decoy list", {{"travelDecoyItemIds", many}}, ""},
      {"radius 99.5",
       {{"travelGeofenceAutoEnable", true}, {"travelGeofenceCenterLat", 1}, {"travelGeofenceCenterLng", 1},
        {"travelGeofenceRadiusMeters", 99.5}},
       "Geofence radius must be a whole number of meters."},
      {"radius 500001",
       {{"travelGeofenceAutoEnable", true}, {"travelGeofenceCenterLat", 1}, {"travelGeofenceCenterLng", 1},
        {"travelGeofenceRadiusMeters", 500001}},
       "Geofence radius must be between 100 and 500000 meters."},
      {"latitude 91",
       {{"travelGeofenceAutoEnable", true}, {"travelGeofenceCenterLat", 91}, {"travelGeofenceCenterLng", 1},
        {"travelGeofenceRadiusMeters", 1000}},
       "Latitude must be between -90 and 90."},
      {"longitude -181",
       {{"travelGeofenceAutoEnable", true}, {"travelGeofenceCenterLat", 1}, {"travelGeofenceCenterLng", -181},
        {"travelGeofenceRadiusMeters", 1000}},
       "Longitude must be between -180 and 180."},
      {"no centre", {{"travelGeofenceAutoEnable", true}, {"travelGeofenceRadiusMeters", 1000}},
       "Set geofence center and radius before enabling auto-enable."},
      {"categories", {{"travelModeEnabled", true}, {"travelModeFilterMode", "hide_categories"}},
       "Select at least one category to hide."},
      {"tags", {{"travelModeEnabled", true}, {"travelModeFilterMode", "hide_tags"}}, "Select at least one tag to hide."},
      {"decoys", {{"travelModeEnabled", true}, {"travelModeFilterMode", "decoy_list"}, {"travelDecoyItemIds", Json::array()}},
       "Add at least one decoy item."},
      {"unknown mode", {{"travelModeFilterMode", "hide_all"}}, "hide_all"},
      {"geofence stored",
       {{"travelGeofenceAutoEnable", true}, {"travelGeofenceCenterLat", 48.2}, {"travelGeofenceCenterLng", 16.4},
        {"travelGeofenceRadiusMeters", 5000}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metaBefore = meta(id);
    const auto reply = update(c.patch);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << reply.value;
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value.value("message", ""), c.error);
      // A refused patch is dropped as a whole: its valid fields aren't stored either.
      EXPECT_EQ(meta(id), metaBefore);
    }
  }
  const Json settings = ok("vaults.getTravelModeSettings");
  // Still the list from the first case, so the later refused patch with an empty list didn't wipe
  // it.
  EXPECT_EQ(settings["decoyItemIds"], firstTwenty);
  EXPECT_EQ(settings["geofenceRadiusMeters"], 5000);
  // Every patch above that tried to switch travel mode on was refused.
  EXPECT_EQ(settings["enabled"], false);

  const auto travelLog = [&] {
    std::vector<std::string> out;
    for (const auto& t : logTypes(id))
      if (t.rfind("travel_mode_", 0) == 0) out.push_back(t);
    return out;
  };
  // Titles as the page's list would get them, sorted because these checks are about which items
  // show and not their order.
  const auto listTitles = [&] {
    std::vector<std::string> out;
    const Json state = ok("vaults.getAssetListState");
    for (const auto& row : state["rows"]) out.push_back(row["title"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // `where` is appended to an existing condition, so it must be empty or begin with " AND ".
  const auto sqliteTitles = [&](const std::string& where) {
    auto out = sqliteColumn(db(id), "SELECT tit FROM asset_items WHERE tat IS NULL AND arc IS NULL" + where);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(listTitles(), sqliteTitles(""));

  EXPECT_TRUE(update({{"travelModeEnabled", true}, {"travelHiddenCategories", {" note ", "note", ""}}}).ok);
  EXPECT_EQ(travelLog(), (std::vector<std::string>{"travel_mode_enabled"}));
  // The patch named no filter mode, and the refused ones stored none; the log shows that hiding by
  // category applied.
  EXPECT_EQ(sqliteColumn(db(id), "SELECT json_extract(detail_json, '$.mode') FROM vault_security_activity_log "
                                 "WHERE event_type = 'travel_mode_enabled'"),
            (std::vector<std::string>{"hide_categories"}));
  EXPECT_EQ(listTitles(), sqliteTitles(" AND cat <> 'note'"));
  // Four items less the three notes.
  EXPECT_EQ(ok("vaults.getAssetListState")["totalCount"], 1);
  EXPECT_FALSE(ok("vaults.getCategoryCounts").contains("note"));

  // Taken before the patch, so the comparison below counts only state events that this change
  // brings.
  const std::size_t states = uiEvents("obx-active-vault-state").size();
  EXPECT_TRUE(update({{"travelHiddenCategories", {"credential"}}}).ok);
  // Changing the filter while travel mode is on isn't another switch-on, so the log keeps its
  // single entry, although the page is told of the new state.
  EXPECT_EQ(travelLog(), (std::vector<std::string>{"travel_mode_enabled"}));
  EXPECT_GT(uiEvents("obx-active-vault-state").size(), states);
  // The new category list replaces the old one: the notes are visible again and only the
  // credential is hidden.
  EXPECT_EQ(listTitles(), sqliteTitles(" AND cat <> 'credential'"));

  // Decoy mode with an empty list while on: the check runs only when enabling, so every list is empty.
  EXPECT_TRUE(update({{"travelModeFilterMode", "decoy_list"}, {"travelDecoyItemIds", Json::array()}}).ok);
  EXPECT_TRUE(listTitles().empty());
  EXPECT_TRUE(update({{"travelModeFilterMode", "hide_categories"}, {"travelHiddenCategories", {"note"}}}).ok);

  ok("session.lock");
  EXPECT_EQ(unlock(id, "correct horse")["vaultId"], id);
  // The filter is stored with the vault, so it applies again right after the unlock.
  EXPECT_EQ(listTitles(), sqliteTitles(" AND cat <> 'note'"));
  // Asking for the hidden category by name doesn't get round the filter, although three notes
  // exist.
  EXPECT_EQ(ok("assets.countAssetItems", {{"filters", {{"category", "note"}}}}), 0);

  EXPECT_TRUE(update({{"travelModeEnabled", false}}).ok);
  EXPECT_EQ(travelLog(), (std::vector<std::string>{"travel_mode_enabled", "travel_mode_disabled"}));
  EXPECT_EQ(listTitles(), sqliteTitles(""));
  // All three notes are counted again: hiding them had changed no item.
  EXPECT_EQ(ok("vaults.getCategoryCounts")["note"], 3);
}

// The decoy picker: what a query finds and what the stored decoys are, as title and category only,
// over the whole vault whatever travel mode hides, in the order SQLite itself gives.
TEST_F(SecurityProgram, TravelDecoyPickerAnswersTitlesAndCategoriesOfTheWholeVault) {
  const std::string id = createVault("Picker", "correct horse");
  // Every item gets the same payload text, and `ids` below then checks that rows carry nothing
  // beyond their three fields.
  const auto make = [&](const std::string& category, const std::string& title) {
    return ok("assets.createAssetItem", {{"category", category}, {"title", title}, {"payload", {{"body", "secret body"}}}})["id"]
        .get<std::string>();
  };
  // With the credential below this makes 23 items neither archived nor deleted, more than the 20
  // an empty query may answer.
  for (int i = 0; i < 22; ++i) make("note", "Filler " + std::to_string(i));
  const std::string bank = make("credential", "Bank login");
  // This title and that of the deleted note both contain "bank", so only their state can keep them
  // out of the search for it.
  const std::string archived = make("note", "Bank statement");
  ok("assets.archiveAssetItem", {{"id", archived}});
  const std::string deleted = make("note", "Old bank pin");
  ok("assets.deleteAssetItem", {{"id", deleted}});

  const auto ids = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      EXPECT_EQ(row.size(), 3u) << row;  // id, title and category: nothing of a payload
      out.push_back(row["id"]);
    }
    return out;
  };
  const auto search = [&](const std::string& query) { return ok("vaults.searchTravelDecoyCandidates", {{"query", query}}); };
  // The lower-case query finds "Bank login", so case doesn't matter.
  EXPECT_EQ(search("bank"), (Json::array({{{"id", bank}, {"title", "Bank login"}, {"category", "credential"}}})));
  EXPECT_EQ(ids(search("")),
            sqliteColumn(db(id), "SELECT id FROM asset_items WHERE tat IS NULL AND arc IS NULL ORDER BY uat DESC LIMIT 20"));
  EXPECT_TRUE(search("nothing like this").empty());
  // A query of 513 characters is refused with an error, unlike one that finds nothing and gets an
  // empty list.
  EXPECT_EQ(error("vaults.searchTravelDecoyCandidates", {{"query", std::string(513, 'a')}}).value("code", ""),
            "invalid_filters");

  // Hidden by travel mode now, still offered.
  ASSERT_TRUE(invoke("vaults.updateTravelPrefs", {{"patch", {{"travelModeEnabled", true}, {"travelHiddenCategories", {"credential"}}}}}).ok);
  EXPECT_EQ(ids(search("bank")), (std::vector<std::string>{bank}));

  // With the vault unlocked and no decoys stored the answer is an empty array; the null at the end
  // of the test stands for a locked vault.
  EXPECT_EQ(ok("vaults.getTravelDecoyItems"), Json::array());
  // Mixes a live item, an archived one, an unknown id with blanks around it, a deleted one and a
  // repeat. Four rows must come back, in the order sent, with "gone" trimmed and the second `bank`
  // dropped.
  ASSERT_TRUE(invoke("vaults.updateTravelPrefs", {{"patch", {{"travelDecoyItemIds", {bank, archived, " gone ", deleted, bank}}}}}).ok);
  // A stored id with no live item behind it keeps its row, with null title and category, so it can
  // still be told apart by its id.
  const Json nothing = {{"title", nullptr}, {"category", nullptr}};
  Json expected = Json::array({{{"id", bank}, {"title", "Bank login"}, {"category", "credential"}}});
  for (const std::string& missing : {archived, std::string("gone"), deleted}) {
    Json row = nothing;
    row["id"] = missing;
    expected.push_back(row);
  }
  EXPECT_EQ(ok("vaults.getTravelDecoyItems"), expected);

  ok("session.lock");
  // `ok` also requires the command to succeed: while locked, both commands answer null and not an
  // error.
  EXPECT_EQ(ok("vaults.getTravelDecoyItems"), Json(nullptr));
  EXPECT_EQ(search("bank"), Json(nullptr));
}

}  // namespace
}  // namespace obx::app

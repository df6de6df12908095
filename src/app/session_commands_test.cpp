#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>

#include "app/commands.h"
#include "app/running_program_for_tests.h"
#include "app/engine_startup.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/keys/recovery_kit.h"
#include "core/keys/vault_did.h"
#include "core/sync/sync_test_support.h"
#include "core/util/encoding.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/save_dialog.h"
#include "platform/sql/sql_transactions.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::testing::FakeBackend;
using platform::testing::invokeAndWait;

// The running program over a fresh application-data folder and the session's test keyring. Its SQL
// connections give up on a lock after 2 s instead of 5 and a page's idle transaction goes after 1 s
// instead of 3 (the same order, so a waiting writer still gets through): the tests of a busy
// database wait for both to run out.
struct SessionProgram : ::testing::Test, testing::RunningProgram {
  SessionProgram()
      : testing::RunningProgram(false, Grants::EveryEngineCommand,
                                host::SqlTimings{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)}) {}

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
  }
  void TearDown() override { stop(); }

  std::vector<std::string> vaultEventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) out.push_back(e["payload"].value("type", ""));
    return out;
  }
  Json create(const std::string& name, const std::string& password) {
    return ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", password}});
  }
};

TEST_F(SessionProgram, VaultWithMasterPasswordIsCreatedLockedAndUnlockedOnlyWithItsPassword) {
  const Json binding = ok("session.resolveShareDevBindingMethod");
  EXPECT_EQ(binding, (Json{{"method", "software-local"}, {"strength", "degraded"}}));

  const Json created = create("Home", "correct horse");
  const std::string vaultId = created["vaultId"];
  EXPECT_EQ(created["displayName"], "Home");
  EXPECT_EQ(created["deviceBindingMethod"], "software-local");
  EXPECT_EQ(created["role"], "writer");
  // The answer carries the new session state: the page asks nothing more.
  Json state = ok("session.getSessionState");
  EXPECT_EQ(created["session"], state);
  EXPECT_EQ(state["unlocked"], true);
  EXPECT_EQ(state["vaultId"], vaultId);
  EXPECT_EQ(state["recoveryKitPending"], true);
  // The device share's secret sits in the keyring.
  EXPECT_TRUE(onCore([&] { return engine().sessionParts().secrets().get("share-dev-wrap", "share-dev:" + vaultId); }));

  const Json kit = ok("session.buildRecoveryKitBytes");
  EXPECT_EQ(kit["vaultId"], vaultId);
  EXPECT_EQ(kit["replacesEarlierKit"], false);  // a new vault's first kit
  const auto parsed = core::keys::parseRecoveryKitBytes(obx::util::base64Decode(kit["kitB64"].get<std::string>()));
  EXPECT_EQ(parsed.recoveryShare.index, 3);
  EXPECT_EQ(ok("session.acknowledgeRecoveryKit")["recoveryKitPending"], false);
  EXPECT_EQ(errorOf("session.buildRecoveryKitBytes", Json::object()), "No recovery kit is waiting to be saved.");

  state = ok("session.lock");
  EXPECT_EQ(state["unlocked"], false);
  EXPECT_EQ(state["vaultId"], nullptr);
  EXPECT_TRUE(onCore([&] { return engine().sessionParts().session().getVaultKey() == nullptr; }));
  EXPECT_FALSE(onCore([&] { return engine().sessionParts().session().getSessionVaultKeyMaterial().has_value(); }));
  const auto types = vaultEventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "VaultLocked"), types.end());
  ASSERT_FALSE(uiEvents("obx-session-state").empty());
  EXPECT_EQ(uiEvents("obx-session-state").back()["unlocked"], false);

  struct Case {
    std::string password;
    std::string error;  // empty: opens
    std::string code;
  };
  const std::vector<Case> cases = {
      {"", "Master password is required.", "master_password_required"},
      {"wrong horse", "Incorrect master password.", "incorrect_password"},
      {"Correct horse", "Incorrect master password.", "incorrect_password"},
      {"correct horse", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto reply = invoke("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", c.password}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value["displayName"], "Home");
      EXPECT_EQ(reply.value["session"], ok("session.getSessionState"));
      EXPECT_EQ(reply.value["session"]["unlocked"], true);
    } else {
      EXPECT_FALSE(reply.ok);
      // The page receives the code with the text and decides by the code.
      EXPECT_EQ(reply.value, (Json{{"code", c.code}, {"message", c.error}}));
    }
  }
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], true);
  ok("vaults.renameLocalVaultDisplayName", {{"vaultId", vaultId}, {"name", "Casa"}});
  EXPECT_EQ(ok("session.getSessionState")["displayName"], "Casa");
  const auto entries = onCore([&] { return engine().activityLog().listAllSecurityActivity(vaultId); });
  int unlockFailed = 0;
  for (const auto& entry : entries) unlockFailed += entry.eventType == "unlock_failed";
  EXPECT_EQ(unlockFailed, 2);
  EXPECT_EQ(errorOf("session.unlockThresholdVault", {{"vaultId", "vNowhere"}, {"masterPassword", "x"}}),
            "This vault is not on this device.");
}

// The page's own last message may never leave a page that goes away: the main window's page leaving
// locks the vault in the engine itself; another window's page leaving does not.
TEST_F(SessionProgram, ThePageGoingAwayLocksTheVault) {
  create("Home", "correct horse");
  ASSERT_EQ(ok("session.getSessionState")["unlocked"], true);
  app->windowEvent("other", platform::WindowEvent::PageGone);
  EXPECT_EQ(onCore([&] { return engine().sessionParts().session().vaultIsUnlocked(); }), true);
  // The new vault's recovery kit is not acknowledged yet: the lock would lose it.
  app->windowEvent("main", platform::WindowEvent::PageGone);
  EXPECT_EQ(onCore([&] { return engine().sessionParts().session().vaultIsUnlocked(); }), true);
  ok("session.acknowledgeRecoveryKit");
  app->windowEvent("main", platform::WindowEvent::PageGone);
  EXPECT_EQ(onCore([&] { return engine().sessionParts().session().vaultIsUnlocked(); }), false);
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);
  EXPECT_EQ(uiEvents("obx-session-state").back()["unlocked"], false);
}

// A save dialog the test answers with the next scripted choice.
class ScriptedSaveDialog : public platform::SaveDialog {
 public:
  Result<std::optional<std::string>> choose(const platform::SaveDialogRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<platform::SaveDialogRequest> requests;
  Result<std::optional<std::string>> answer = std::optional<std::string>();
};

// The export goes through the host's save dialog with the backup file type: a cancel is recorded
// and changes nothing; a chosen path gets the signed file, whose digest the vault records. Without
// an open vault it answers "no_vault" as the page expects.
TEST_F(SessionProgram, TheBackupExportSavesThroughTheDialog) {
  EXPECT_EQ(ok("backups.exportVaultBackup"), (Json{{"status", "no_vault"}}));
  const std::string vaultId = create("My Vault", "correct horse")["vaultId"];
  EXPECT_EQ(error("backups.exportVaultBackup", {{"snapshotKind", "weekly"}}),
            Json("invalid args `snapshotKind`: expected \"full\" or \"delta\""));
  auto dialog = std::make_shared<ScriptedSaveDialog>();
  app->state<platform::SaveDialogSlot>().install(dialog);

  EXPECT_EQ(ok("backups.exportVaultBackup", {{"snapshotKind", "full"}}), (Json{{"status", "cancelled"}}));
  ASSERT_EQ(dialog->requests.size(), 1u);
  EXPECT_EQ(dialog->requests[0].defaultName.rfind("obx-my-vault-full-", 0), 0u);
  ASSERT_TRUE(dialog->requests[0].filter.has_value());
  EXPECT_EQ(dialog->requests[0].filter->extensions, (std::vector<std::string>{"obxbackup"}));

  const auto path = (dataDir.path() / "chosen.obxbackup").string();
  dialog->answer = std::optional<std::string>(path);
  const Json saved = ok("backups.exportVaultBackup", {{"snapshotKind", "full"}});
  EXPECT_EQ(saved["status"], "success");
  EXPECT_EQ(saved["path"], path);
  const Json overview = ok("session.getSecurityOverview", {{"vaultId", vaultId}});
  EXPECT_NE(overview.dump().find(saved["checksum"].get<std::string>()), std::string::npos) << overview.dump();
  EXPECT_TRUE(std::filesystem::exists(path));
  // The screens followed the build of the saved file (and of the cancelled one before it).
  const auto progress = uiEvents("obx-backup-export-progress");
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[3], (Json{{"vaultId", vaultId}, {"phase", "items"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(progress[5], (Json{{"vaultId", vaultId}, {"phase", "attachments"}, {"done", 0}, {"total", 0}}));
  // Nothing changed since: the delta has nothing to carry.
  EXPECT_EQ(ok("backups.exportVaultBackup", {{"snapshotKind", "delta"}})["messageKey"], "settings.backup.deltaNoChanges");
}

// A backup file that brings a newer copy of a record edited here tells the screens, like any merge:
// the notices and the import summary ("obx-merge-notices" with source "import").
TEST_F(SessionProgram, ABackupImportTellsTheScreensWhatItsMergeNoticed) {
  const std::string vaultId = create("Home", "correct horse")["vaultId"];
  const std::string id =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Mail"}, {"payload", Json::object()}}).value("id", "");
  ok("assets.updateAssetItem", {{"id", id}, {"patch", {{"title", "Mail box"}}}});
  auto dialog = std::make_shared<ScriptedSaveDialog>();
  app->state<platform::SaveDialogSlot>().install(dialog);
  const auto backupPath = dataDir.path() / "home.obxbackup";
  dialog->answer = std::optional<std::string>(backupPath.string());
  const Json saved = ok("backups.exportVaultBackup", {{"snapshotKind", "full"}});
  ASSERT_EQ(saved["status"], "success");
  EXPECT_EQ(uiEvents("obx-backup-export-progress")[1],
            (Json{{"vaultId", vaultId}, {"phase", "items"}, {"done", 1}, {"total", 1}}));
  onCore([&] {  // this device's copy set back in time: the file's is newer
    engine().sqlClient().openVaultDb(vaultId).execute("UPDATE asset_items SET uat = uat - 1000 WHERE id = ?", {id});
    return 0;
  });
  EXPECT_TRUE(uiEvents("obx-merge-notices").empty());

  std::ifstream in(backupPath, std::ios::binary);
  const Bytes file(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(ok("backups.importBackupFile", {{"fileName", "home.obxbackup"}, {"dataBase64", util::base64Encode(file)}}),
            (Json{{"ok", true}, {"fileName", "home.obxbackup"}}));
  const auto told = uiEvents("obx-merge-notices");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["source"], "import");
  EXPECT_EQ(told[0]["notices"][0]["itemId"], id);
  EXPECT_EQ(told[0]["importSummary"]["importUpdated"], 1);
  EXPECT_FALSE(told[0].contains("syncToast"));
}

// The forgotten-password reset of "/recover": this device's share and the current kit open the vault,
// the new password is set and the new kit kept for its sheet; then the new password unlocks and the
// old one does not. A kit of the split before that change is refused and changes nothing.
// The enrolment sheet's link, built from the master password on this device, links a second device
// (another data folder) that then holds the same vault; a wrong password builds nothing.
TEST_F(SessionProgram, TheEnrolmentLinkFromTheMasterPasswordLinksAnotherDevice) {
  const std::string vaultId = create("Home", "correct horse")["vaultId"];
  ok("session.acknowledgeRecoveryKit");
  EXPECT_EQ(error("session.buildReplicaEnrollLink", {{"masterPassword", "wrong horse"}})["code"], "incorrect_password");
  const std::string link =
      ok("session.buildReplicaEnrollLink", {{"masterPassword", "correct horse"}, {"origin", "https://vault.example"}})["link"];
  EXPECT_EQ(link.rfind("https://vault.example/", 0), 0u) << link;

  testing::RunningProgram other;
  // What "/link" learns of the code before anything is typed: its kind and the vault's name, nothing
  // of the share inside.
  const Json scanned = other.ok("links.classifyScannedPayload", {{"text", link}});
  EXPECT_EQ(scanned["kind"], "vault_replica_enroll");
  EXPECT_EQ(scanned["replicaEnroll"], (Json{{"displayName", "Home"}}));
  EXPECT_EQ(scanned["replicaSetup"], nullptr);

  // The same code kept as its sealed box: an expiry one millisecond past is refused and lists nothing.
  const auto parsed = core::codec::classifyScannedPayload(link);
  const auto* enroll = core::codec::replicaEnrollFromPayload(parsed.envelope->action, parsed.envelope->payload);
  ASSERT_NE(enroll, nullptr);
  const std::string boxB64 = util::base64Encode(enroll->cbfBoxBytes);
  const auto pastMs = static_cast<std::uint64_t>(core::events::nowMs() - 1);
  EXPECT_EQ(other.error("session.enrollThresholdReplicaFromSetupCode", {{"cbfBoxBytesB64", boxB64},
                                                                          {"expiresAt", pastMs},
                                                                          {"masterPassword", "correct horse"},
                                                                          {"displayName", "Home"}})["code"],
            "setup_link_expired");
  EXPECT_EQ(other.error("session.enrollThresholdReplicaFromSetupCode", {{"cbfBoxBytesB64", ""},
                                                                          {"masterPassword", "correct horse"},
                                                                          {"displayName", "Home"}})["code"],
            "invalid_setup_code");
  EXPECT_EQ(other.ok("vaults.getVaultProfiles"), Json::array());

  const Json linked = other.ok("session.enrollThresholdReplicaFromSetupLink",
                               {{"link", link}, {"masterPassword", "correct horse"}, {"displayName", "Home"}});
  EXPECT_EQ(linked["vaultId"], vaultId);
  EXPECT_EQ(linked["session"]["unlocked"], true);
  ok("session.lock");
  EXPECT_EQ(error("session.buildReplicaEnrollLink", {{"masterPassword", "correct horse"}})["code"], "vault_locked");
}

// An older password vault's hand-off link as "/link" takes it: the classification gives its fields,
// the command opens the vault they name with the password, making it here the first time and finding
// it the next. Links refused create nothing.
TEST_F(SessionProgram, AHandOffLinkOpensTheOlderPasswordVaultItNames) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string keyDid = core::keys::derivePasswordVaultKeyDid("older horse", salt).keyDid;
  const std::string link = core::codec::buildReplicaSetupLink(core::codec::ReplicaSetupPayload{keyDid, salt, "Older", false},
                                                              keyDid, "https://vault.example", core::events::nowMs());
  const Json scanned = ok("links.classifyScannedPayload", {{"text", link}});
  ASSERT_EQ(scanned["kind"], "vault_replica_setup");
  EXPECT_EQ(scanned["replicaSetup"],
            (Json{{"keyDid", keyDid}, {"saltHex", salt}, {"displayName", "Older"}, {"syncEnabled", false}}));
  const Json fields = scanned["replicaSetup"];
  const auto handoff = [&](const std::string& password, Json expiresAt, const std::string& name = "Older here") {
    Json args = fields;
    args["displayName"] = name;
    args["masterPassword"] = password;
    if (!expiresAt.is_null()) args["expiresAt"] = expiresAt;
    return args;
  };

  struct Refusal {
    const char* name;
    Json args;
    const char* code;
  };
  const std::vector<Refusal> refusals = {
      {"expired by one millisecond", handoff("older horse", static_cast<std::uint64_t>(core::events::nowMs() - 1)),
       "setup_link_expired"},
      {"wrong password", handoff("wrong horse", scanned["expiresAt"]), "handoff_identity_mismatch"},
      {"no password", handoff("", scanned["expiresAt"]), "master_password_required"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(error("session.unlockVaultFromReplicaHandoff", refusal.args)["code"], refusal.code);
    EXPECT_EQ(ok("vaults.getVaultProfiles"), Json::array());
    EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);
  }

  const Json opened = ok("session.unlockVaultFromReplicaHandoff", handoff("older horse", scanned["expiresAt"]));
  EXPECT_EQ(opened["existingVault"], false);
  EXPECT_EQ(opened["displayName"], "Older here");
  EXPECT_EQ(opened["session"]["unlocked"], true);
  const std::string vaultId = opened["vaultId"];

  // This device hands the vault on in turn: the other opens the same vault from its own link.
  const std::string onward = ok("sync.buildReplicaHandoffLink", {{"origin", "https://vault.example"}})["link"];
  testing::RunningProgram other;
  Json onwardFields = other.ok("links.classifyScannedPayload", {{"text", onward}})["replicaSetup"];
  EXPECT_EQ(onwardFields, (Json{{"keyDid", keyDid}, {"saltHex", salt}, {"displayName", "Older here"}, {"syncEnabled", false}}));
  onwardFields["masterPassword"] = "older horse";
  const Json onOther = other.ok("session.unlockVaultFromReplicaHandoff", onwardFields);
  EXPECT_EQ(onOther["vaultId"], vaultId);
  EXPECT_EQ(onOther["existingVault"], false);

  ok("session.lock");
  const Json again = ok("session.unlockVaultFromReplicaHandoff", handoff("older horse", scanned["expiresAt"], "Other"));
  EXPECT_EQ(again["existingVault"], true);
  EXPECT_EQ(again["vaultId"], vaultId);
  EXPECT_EQ(again["displayName"], "Older here");
  EXPECT_EQ(ok("vaults.getVaultProfiles").size(), 1u);
}

TEST_F(SessionProgram, ResetWithThisDeviceAndTheKitSetsANewPassword) {
  const std::string vaultId = create("Home", "old password")["vaultId"];
  const std::string firstKit = ok("session.buildRecoveryKitBytes")["kitB64"];
  ok("session.acknowledgeRecoveryKit");
  ok("session.lock");
  const Json reset = ok("session.resetMasterPasswordWithDeviceAndKit",
                        {{"vaultId", vaultId}, {"kitB64", firstKit}, {"newPassword", "new password"}});
  EXPECT_EQ(reset["recoveryKitPending"], true);
  EXPECT_EQ(reset["session"]["unlocked"], true);
  ok("session.acknowledgeRecoveryKit");
  ok("session.lock");
  EXPECT_EQ(errorOf("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "old password"}}),
            "Incorrect master password.");
  EXPECT_EQ(ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "new password"}})["vaultId"],
            vaultId);
  ok("session.lock");
  // The first kit belongs to the split before the reset.
  EXPECT_EQ(errorOf("session.resetMasterPasswordWithDeviceAndKit",
                    {{"vaultId", vaultId}, {"kitB64", firstKit}, {"newPassword", "third password"}}),
            "Recovery kit is outdated. Export a new kit after password rotation.");
  EXPECT_EQ(ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "new password"}})["vaultId"],
            vaultId);
}

// Older data: a vault database an earlier version left (schema v58) is refused as outdated and
// nothing opens. Deleted here and linked again from its kit, the vault is empty until the backup
// saved before brings back every item and every attachment's bytes.
TEST_F(SessionProgram, AnOutdatedVaultIsLinkedAgainFromItsKitAndRestoredFromItsBackup) {
  const std::string vaultId = create("Home", "correct horse")["vaultId"];
  const std::string kit = ok("session.buildRecoveryKitBytes")["kitB64"];
  ok("session.acknowledgeRecoveryKit");
  std::map<std::string, std::string> titles;  // id -> title
  for (const char* title : {"Passport", "Lease"}) {
    const Json item = ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", Json::object()}});
    titles[item.value("id", "")] = title;
  }
  Bytes scan(70000);  // more than one chunk
  for (std::size_t i = 0; i < scan.size(); ++i) scan[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string withScan = titles.begin()->first;
  ok("attachments.addAttachmentFromBytes", {{"assetItemId", withScan}, {"fileName", "scan.pdf"},
                                             {"mimeType", "application/pdf"}, {"dataBase64", util::base64Encode(scan)}});
  auto dialog = std::make_shared<ScriptedSaveDialog>();
  app->state<platform::SaveDialogSlot>().install(dialog);
  const auto backupPath = dataDir.path() / "home.obxbackup";
  dialog->answer = std::optional<std::string>(backupPath.string());
  ASSERT_EQ(ok("backups.exportVaultBackup", {{"snapshotKind", "full"}})["status"], "success");
  ok("session.lock");

  // The older database as the next start of the program finds it.
  const std::string db = engine().vaultDatabasePath(vaultId);
  stop();
  EXPECT_EQ(core::sync::testing_support::sqliteTool(
                db, "UPDATE schema_version SET version = 58; SELECT version FROM schema_version;"),
            "58\n");
  ASSERT_TRUE(start());
  const Json refused = error("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "correct horse"}});
  EXPECT_EQ(refused, (Json{{"code", "schema_outdated"},
                           {"message", "Vault schema v58 is outdated (current v59); recreate the vault database"}}));
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);

  ok("vaults.deleteLocalVault", {{"vaultId", vaultId}});
  EXPECT_FALSE(std::filesystem::exists(db));
  const Json linked = ok("session.enrollThresholdReplicaFromRecoveryKitFile",
                         {{"kitB64", kit}, {"masterPassword", "correct horse"}, {"displayName", "Home"}});
  EXPECT_EQ(linked["vaultId"], vaultId);
  EXPECT_EQ(linked["isNewReplica"], true);
  EXPECT_EQ(linked["session"]["unlocked"], true);
  EXPECT_EQ(ok("assets.countAssetItems"), Json(0));

  std::ifstream in(backupPath, std::ios::binary);
  const Bytes file(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(ok("backups.importBackupFile", {{"fileName", "home.obxbackup"}, {"dataBase64", util::base64Encode(file)}}),
            (Json{{"ok", true}, {"fileName", "home.obxbackup"}}));
  std::map<std::string, std::string> restored;
  for (const auto& row : ok("assets.listAssetItemsPage")) restored[row.value("id", "")] = row.value("title", "");
  EXPECT_EQ(restored, titles);
  const Json attachments = ok("attachments.listItemAttachments", {{"assetItemId", withScan}});
  ASSERT_EQ(attachments.size(), 1u) << attachments.dump();
  const Json read = ok("attachments.readAttachment", {{"attachmentId", attachments[0].value("id", "")}});
  EXPECT_EQ(read["fileName"], "scan.pdf");
  EXPECT_TRUE(util::base64Decode(read.value("dataBase64", "")) == scan);
}

TEST_F(SessionProgram, IdleLockWarnsAt270SecondsAndLocksAt300) {
  auto clock = std::make_shared<core::session::ManualTimers>();
  onCore([&] {
    engine().sessionParts().useTimers(clock);
    return 0;
  });
  create("Idle", "pw");
  const auto advanceTo = [&](std::chrono::milliseconds at) {
    onCore([&] {
      clock->advance(at - clock->now());
      return 0;
    });
    return ok("session.getSessionState");
  };
  struct Step {
    std::chrono::milliseconds at;
    bool unlocked;
    bool warning;
    int seconds;
  };
  for (const Step& step : std::vector<Step>{{269s, true, false, 0},
                                            {270s, true, true, 30},
                                            {271s, true, true, 29},
                                            {299s, true, true, 1},
                                            {300s, false, false, 0}}) {
    SCOPED_TRACE(step.at.count());
    const Json state = advanceTo(step.at);
    EXPECT_EQ(state["unlocked"], step.unlocked);
    EXPECT_EQ(state["autoLockWarningVisible"], step.warning);
    EXPECT_EQ(state["autoLockWarningSeconds"], step.seconds);
  }
  const auto events = uiEvents("obx-vault-event");
  const auto locked = std::find_if(events.begin(), events.end(),
                                   [](const Json& e) { return e["payload"].value("type", "") == "VaultLocked"; });
  ASSERT_NE(locked, events.end());
  EXPECT_EQ((*locked)["payload"]["reason"], "idle");
  // The page saw the countdown as events too.
  bool sawWarning = false;
  for (const auto& e : uiEvents("obx-session-state")) sawWarning |= e["autoLockWarningSeconds"] == 15;
  EXPECT_TRUE(sawWarning);
}

// Records saved one after another and a running CSV import keep the vault open: each save starts the
// countdown again, an import holds it off from its first batch to its finish, and the whole idle
// time runs from that end.
TEST_F(SessionProgram, SavesAndARunningImportHoldOffTheIdleLock) {
  auto clock = std::make_shared<core::session::ManualTimers>();
  onCore([&] {
    engine().sessionParts().useTimers(clock);
    return 0;
  });
  create("Busy", "pw");
  const std::string csv =
      "Notes,Title,Password,URL,Username\r\n,Mail,pw1,https://mail.example,me\r\n,Bank,pw2,https://bank.example,me\r\n"
      ",Shop,pw3,https://shop.example,me\r\n";
  const Json parsed = ok("csvImport.parseFile", {{"text", csv}});
  const Json drafts = ok("csvImport.buildDrafts", {{"preset", parsed["preset"]},
                                                    {"rows", parsed["rows"]},
                                                    {"mapping", parsed["mapping"]},
                                                    {"heuristics", false}});
  ASSERT_EQ(drafts.size(), 3u);
  std::string batchId;
  auto draftsFrom = [&](std::size_t from, std::size_t to) {
    Json part = Json::array();
    for (std::size_t i = from; i < to; ++i) part.push_back(drafts[i]);
    return part;
  };
  struct Step {
    std::chrono::seconds at;
    std::function<void()> action;  // may be empty: the state is only read
    bool unlocked;
    bool warning;
  };
  const std::vector<Step> steps = {
      {200s, [&] { ok("assets.createAssetItem", {{"category", "note"}, {"title", "First"}, {"payload", Json::object()}}); }, true, false},
      {469s, {}, true, false},
      {470s, {}, true, true},  // 270 s after the save, not after the unlock
      {480s, [&] { ok("assets.createAssetItem", {{"category", "note"}, {"title", "Second"}, {"payload", Json::object()}}); }, true, false},
      {700s, [&] { batchId = ok("csvImport.importDrafts", {{"preset", parsed["preset"]}, {"drafts", draftsFrom(0, 2)}})["batchId"]; }, true, false},
      {950s, {}, true, false},  // 470 s after the last save: the import holds the countdown off
      {950s, [&] { ok("csvImport.importDrafts", {{"batchId", batchId}, {"drafts", draftsFrom(2, 3)}}); }, true, false},
      {1100s, [&] { ok("csvImport.finishImport", {{"batchId", batchId}, {"cancelled", false}}); }, true, false},
      {1369s, {}, true, false},
      {1370s, {}, true, true},
      {1400s, {}, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    onCore([&] {
      clock->advance(std::chrono::milliseconds(step.at) - clock->now());
      return 0;
    });
    if (step.action) step.action();
    const Json state = ok("session.getSessionState");
    EXPECT_EQ(state["unlocked"], step.unlocked);
    EXPECT_EQ(state["autoLockWarningVisible"], step.warning);
  }
}

TEST_F(SessionProgram, PasswordChangeIsAllOrNothingEvenWhenTheDatabaseIsBusy) {
  const std::string vaultId = create("Change", "old")["vaultId"];
  EXPECT_EQ(errorOf("session.changeMasterPassword", {{"vaultId", vaultId}, {"newPassword", "new"}, {"currentPassword", "nope"}}),
            "Incorrect master password.");

  // Another connection holds the database's write lock: the change's one transaction cannot start.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(engine().vaultDatabasePath(vaultId).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto busy = invoke("session.changeMasterPassword", {{"vaultId", vaultId}, {"newPassword", "new"}, {"currentPassword", "old"}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(busy.ok);
  // The new device secret was taken back from the keyring.
  EXPECT_FALSE(onCore([&] { return engine().sessionParts().secrets().get("share-dev-wrap", "share-dev:" + vaultId + ":2"); }));
  ok("session.acknowledgeRecoveryKit");

  const Json changed =
      ok("session.changeMasterPassword", {{"vaultId", vaultId}, {"newPassword", "new"}, {"currentPassword", "old"}});
  EXPECT_EQ(changed["polynomialVersion"], 2);
  EXPECT_EQ(changed["recoveryKitPending"], true);
  const Json rotated = ok("session.buildRecoveryKitBytes");
  EXPECT_EQ(rotated["vaultId"], vaultId);
  EXPECT_EQ(rotated["replacesEarlierKit"], true);
  ok("session.lock");
  EXPECT_EQ(ok("session.getSessionState")["recoveryKitPending"], true);
  EXPECT_EQ(errorOf("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "old"}}),
            "Incorrect master password.");
  EXPECT_TRUE(invoke("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "new"}}).ok);
}

TEST_F(SessionProgram, AnIdlePageTransactionCannotKeepTheVaultFromWriting) {
  const std::string vaultId = create("Held", "pw")["vaultId"];
  ok("session.acknowledgeRecoveryKit");
  const auto change = [&](const std::string& from, const std::string& to) {
    return invoke("session.changeMasterPassword", {{"vaultId", vaultId}, {"newPassword", to}, {"currentPassword", from}});
  };

  // A writer that never lets go keeps the vault's own writes out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(engine().vaultDatabasePath(vaultId).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(change("pw", "new").ok);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // A page's transaction on the same database (it holds the write lock from its begin), left idle,
  // is rolled back in time for the waiting write.
  auto& slots = app->state<platform::SqlTransactions>();
  const std::string db = app->state<platform::SqlService>().load("sqlite:" + vaultId + ".db");
  const uint64_t held = slots.begin(db, "main");
  slots.execute(held, "SELECT count(*) FROM sqlite_master", Json::array(), "main");
  const auto changed = change("pw", "new");
  EXPECT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_FALSE(slots.isActive(held));
  ok("session.lock");
  EXPECT_TRUE(invoke("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "new"}}).ok);
}

TEST_F(SessionProgram, FastUnlockIsNotOfferedWithoutPlatformPrf) {
  const std::string vaultId = create("Fast", "pw")["vaultId"];
  EXPECT_EQ(ok("session.isPwShareFastUnlockSupported"), false);
  EXPECT_EQ(ok("session.isPwShareFastUnlockUsable", {{"vaultId", vaultId}}), false);
  EXPECT_EQ(errorOf("session.enrollPwShareFastUnlock", {{"vaultId", vaultId}, {"masterPassword", "pw"}}),
            "Biometric unlock requires a browser with WebAuthn PRF support.");
  ok("session.lock");
  EXPECT_EQ(errorOf("session.unlockWithPwShareFastUnlock", {{"vaultId", vaultId}}),
            "Biometric fast unlock has expired. Enter your master password.");
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);
}

// A page served at once (browser mode serves as soon as it listens, before the set-up) may send its
// first requests while the program starts. They wait for the engine's start: a wrong password is told
// so with its code, a vault whose deletion a stop cut short is gone before anything can open it, the
// list is the settled one, and the vault that stays opens with its password.
TEST_F(SessionProgram, RequestsSentWhileTheProgramStartsWaitForTheEngine) {
  const std::string home = create("Home", "home password")["vaultId"];
  ok("session.lock");
  const std::string work = create("Work", "work password")["vaultId"];
  ok("session.lock");
  // Work's deletion stopped right after its mark, with its database and its device secret still there.
  onCore([&] {
    engine().vaultIndex().markVaultDeletion(work, {});
    return true;
  });
  stop();

  struct Early {
    std::string command;
    Json args;
    std::shared_ptr<std::promise<platform::Reply>> answer = std::make_shared<std::promise<platform::Reply>>();
  };
  std::vector<Early> early = {
      {"session.unlockThresholdVault", {{"vaultId", home}, {"masterPassword", "wrong password"}}},
      {"session.unlockThresholdVault", {{"vaultId", work}, {"masterPassword", "work password"}}},
      {"vaults.isVaultStorageBootDone", Json::object()},
      {"vaults.getVaultProfiles", Json::object()},
  };
  bool drained = false;
  beforeReady = [&early, &drained](platform::Application& app) {
    for (const Early& e : early) {
      app.invoke({e.command, e.args}, [answer = e.answer](platform::Reply reply) { answer->set_value(std::move(reply)); });
    }
    // Whatever the core strand was given so far has run once this has: a request that did not wait
    // for the engine's start has been answered before the set-up begins.
    auto marker = std::make_shared<std::promise<void>>();
    app.runtime().postCore([marker] { marker->set_value(); });
    drained = marker->get_future().wait_for(60s) == std::future_status::ready;
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(drained);
  std::vector<platform::Reply> answers;
  for (const Early& e : early) {
    auto answer = e.answer->get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << e.command;
    answers.push_back(answer.get());
  }
  EXPECT_EQ(answers[0].value, (Json{{"code", "incorrect_password"}, {"message", "Incorrect master password."}}));
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].value, (Json{{"code", "no_local_vault"}, {"message", "This vault is not on this device."}}));
  EXPECT_EQ(answers[2].value, true);
  ASSERT_TRUE(answers[3].ok) << answers[3].value.dump();
  ASSERT_EQ(answers[3].value.size(), 1u);
  EXPECT_EQ(answers[3].value[0]["id"], home);

  EXPECT_FALSE(std::filesystem::exists(dataDir.path() / "obx" / "vaults" / (work + ".db")));
  EXPECT_FALSE(onCore([&] { return engine().sessionParts().secrets().get("share-dev-wrap", "share-dev:" + work).has_value(); }));
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], false);
  const auto opened = invoke("session.unlockThresholdVault", {{"vaultId", home}, {"masterPassword", "home password"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["displayName"], "Home");
}

}  // namespace
}  // namespace obx::app

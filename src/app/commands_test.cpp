/*
 * Checks the engine's commands from the page's side of the bridge: who may call them, and what the
 * vault commands answer. The first tests compare three sources that must agree, namely the
 * registered commands, the grants of window "main" and the page's own JSON table of calls. They
 * also confirm that storage and secret services are refused to the page while the engine still
 * uses them. The vault tests then send real commands through a running program and compare the
 * replies, the stored index and metadata, and the events sent to the page.
 */
#include "app/commands.h"
#include "app/running_program_for_tests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "app/engine_startup.h"
#include "host/config.h"
#include "host/dispatcher.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using platform::Json;
using platform::testing::FakeBackend;
using platform::testing::invokeAndWait;

// The running program with the vault events the page was sent.
struct RunningProgram : testing::RunningProgram {
  // The list grows over the life of the program, so tests note its size before an action and look
  // only at what was added after it.
  std::vector<Json> vaultEvents() const { return uiEvents("obx-vault-event"); }
};

// Works in two halves. The first walks the granted commands and checks their prefix and the way
// they run; the second walks every registered command, granted or not, and expects a remote origin
// to be turned away.
TEST(AppCommands, GrantedCommandsAreFeatureCommandsAndNoneReachesAnotherOrigin) {
  platform::CommandTable table;
  // No handler runs on this table; it is read only for names and modes, so a null engine is
  // enough.
  registerAppCommands(table, nullptr);
  for (const auto& entry : appPermissionEntries()) {
    EXPECT_TRUE(entry.grantedToMain) << entry.identifier;
    // Cuts the six characters of "allow-" off the identifier, so "allow-vaults" leaves "vaults" to
    // compare with the command prefixes.
    const std::string feature = entry.identifier.substr(std::string("allow-").size());
    for (const auto& command : entry.commands) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // added dot keeps a feature "tag" from accepting "tags.renameTag".
      EXPECT_EQ(command.rfind(feature + ".", 0), 0u) << command;
      // Commands that wait for the network (or hand the strand back between batches) run as coroutines
      // that do their vault work on the core strand; every other command runs on the strand itself.
      static const std::set<std::string> kAwaitingNetwork = {
          "sync.getLanSyncHostStatus",   "sync.runLanSyncClient",      "sync.startLanSyncHost",
          "sync.stopLanSyncHost",        "sync.enableCloudSync",       "sync.runCloudSyncNow",
          "sync.getCloudSyncOverview",   "legacy.activateLegacyPlan",  "legacy.buildLegacyPackage",
          "legacy.fetchReleasedLegacyPlan", "legacy.revokeLegacyPlan", "support.submitBugReport",
          "dev.seedManyAssets",          "feeds.publishFeedEntry",     "feeds.archiveFeed",
          "feeds.sendFeedSubscribeRequest", "programs.addVerifierDelegation", "programs.pushIssuanceSlices",
          "programs.requestProgramRedeem", "profile.createGrant", "profile.pushProfile", "profile.revokeGrant",
          "inbox.acceptInboxMessage",    "inbox.declineInboxMessage",  "inbox.previewInboxShare",
          "sharing.revokeShareOutboxEntry", "sharing.syncShareOutboxStatuses",
          "sharing.refreshShareOutboxEntryStatus", "sync.startP2pSyncHost",      "sync.applyP2pSyncHostAnswer",
          "sync.acceptP2pSyncOffer",     "sync.runP2pSyncClient",
          "sharing.createItemShareLink", "sharing.getItemShareRelayFacts",
          "nearby.startPxpContactInviteOffer", "nearby.startPxpNearbyShare", "nearby.startPxpNearbyBulkShare",
          "nearby.startPxpGuidedShare",  "nearby.startItemNearbyShare", "nearby.sendInviteBack",
          "nearby.escalateToAudible",
          "nearby.playSoundHandoff",     "nearby.devPlayMsgBurst",     "nearby.devCaptureAndDecode",
          "microapps.fetchMicroAppCatalog", "microapps.stageCatalogMicroApp", "microapps.resolveMicroAppInstallHint"};
      // The check works both ways: a listed command must be Async and an unlisted one must be
      // Core. Only granted commands pass through this loop, so names in the set that the page does
      // not call, such as "feeds.archiveFeed", are not checked until they are granted.
      EXPECT_EQ(table.mode(command), kAwaitingNetwork.count(command) ? platform::Mode::Async : platform::Mode::Core)
          << command;
    }
  }

  RunningProgram program;
  for (const auto& name : table.names()) {
    // The arguments are an empty object, yet the expected reply is the ACL text and not a
    // complaint about a missing key. The refusal must therefore come before the handler reads its
    // arguments.
    const auto remote = program.invoke(name, Json::object(), platform::Origin::Remote);
    EXPECT_FALSE(remote.ok) << name;
    EXPECT_EQ(remote.value, "Command " + name + " not allowed by ACL");
  }
}

// Every name the page sends over the bridge, from the page's one table of them.
std::set<std::string> pageCalls() {
  // OBX_SOURCE_DIR is set at build time, so the test reads the page's table from the source tree
  // and needs no copy of it.
  std::ifstream file(std::string(OBX_SOURCE_DIR) + "/web/src/lib/bridge-calls.json");
  EXPECT_TRUE(file.good()) << "the page's table of bridge calls is missing";
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the
  // is_object check below reports as a test failure.
  const Json table = Json::parse(file, nullptr, false);
  EXPECT_TRUE(table.is_object());
  std::set<std::string> calls;
  // The table has two levels: groups, and inside each group keys whose values are the command
  // names. Only the values count as calls.
  for (const auto& [group, names] : table.items()) {
    EXPECT_TRUE(names.is_object()) << group;
    for (const auto& [key, name] : names.items()) {
      // ADD_FAILURE records the problem but does not leave the loop, so the `continue` is needed:
      // get<std::string>() would throw on a value that is not a string.
      if (!name.is_string()) {
        ADD_FAILURE() << key << " names no command";
        continue;
      }
      // insert() reports false for a name already present. As one set serves all groups, a name
      // repeated in a different group is caught too.
      EXPECT_TRUE(calls.insert(name.get<std::string>()).second) << name << " is listed twice";
    }
  }
  // An empty set would leave the page-to-grant loop of the caller with nothing to check, and it
  // would pass without proving anything.
  EXPECT_FALSE(calls.empty());
  return calls;
}

// Whether the program handles `name` at all: a host service's command, an own command or the engine's.
bool handled(platform::Application& app, const std::string& name) {
  // Host service commands have the form "plugin:<service>|<command>", and 7 is the length of
  // "plugin:". For "plugin:fs|read_file" the bar is at 9, so the service is substr(7, 2) = "fs"
  // and the command is what follows position 9, "read_file". Without a bar no service can be
  // named, so the answer is false.
  if (name.rfind("plugin:", 0) == 0) {
    const std::size_t bar = name.find('|');
    if (bar == std::string::npos) return false;
    const platform::HostService* service = app.service(name.substr(7, bar - 7));
    return service != nullptr && service->commands().mode(name.substr(bar + 1)).has_value();
  }
  platform::CommandTable engine;
  registerAppCommands(engine, nullptr);
  // A mode exists only for a registered command, so has_value() serves as the test for existence.
  // The engine's table is asked first, then the host's own commands.
  return engine.mode(name).has_value() || host::ownCommands().mode(name).has_value();
}

// The program as shipped: window "main" holds grants only for what its page calls.
struct ShippedProgram : testing::RunningProgram {
  // The VaultsCommands tests use RunningProgram instead and get answers from commands outside
  // kPageCommands, such as "vaults.areProfilesReady"; under the shipped grants those are not open
  // to the page.
  ShippedProgram() : testing::RunningProgram(true, Grants::AsShipped) {}
};

// Compares the two sets in both directions, name by name, so a failure tells which command is
// granted without need or called without a grant. The grants are taken from the running program,
// so they include host and service commands besides the engine's.
TEST(PageGrants, WindowMainIsGrantedExactlyWhatThePageCalls) {
  const std::set<std::string> calls = pageCalls();
  ShippedProgram program;
  const auto commands = program.app->context().access.commands();
  const std::set<std::string> granted(commands.begin(), commands.end());
  for (const std::string& name : granted) {
    EXPECT_TRUE(calls.count(name)) << name << " is granted to the page, but the page never calls it";
  }
  for (const std::string& name : calls) {
    EXPECT_TRUE(granted.count(name)) << "the page calls " << name << ", but it is not granted";
    // A grant says only that a call is let through, so the handler is looked up separately.
    EXPECT_TRUE(handled(*program.app, name)) << "the page calls " << name << ", which nothing handles";
  }
}

TEST(PageGrants, TheEnginesStorageAndSecretsAreRefusedToThePageButServeTheEngine) {
  ShippedProgram program;
  // Each call carries filled-in arguments, and the exact ACL text is expected. A failure for some
  // other reason, such as a bad argument or a missing vault, would not satisfy the test.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"silent_device_secret_get", {{"kind", "default-vault"}, {"vaultId", "v1home"}}},
      {"silent_device_secret_set", {{"kind", "default-vault"}, {"vaultId", "v1home"}, {"secretB64", "AA=="}}},
      {"silent_device_secret_delete_all", Json::object()},
      {"plugin:sql|select", {{"db", "sqlite:obx/vaults/v1home.db"}, {"query", "SELECT 1"}, {"values", Json::array()}}},
      {"plugin:sql|load", {{"db", "sqlite:obx/vaults/v1home.db"}}},
      {"vault_sql_tx_begin", {{"db", "sqlite:obx/vaults/v1home.db"}}},
      {"plugin:store|load", {{"path", "obx/local-vault-index.json"}}},
  };
  for (const auto& [command, args] : refused) {
    const auto reply = program.invoke(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value, "Command " + command + " not allowed by ACL");
  }
  // The page may read a file the user picked in the open dialog, and nothing else: not the engine's
  // files under "obx".
  const auto read = program.invoke("plugin:fs|read_file", {{"path", "obx/local-vault-index.json"}});
  // The text differs from the ACL refusal above: this command is granted, and it is the path that
  // is turned down.
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.value, "forbidden path: obx/local-vault-index.json");

  // The engine reaches the same services in process: a rename through the page's command writes the
  // index (key-value store) and the vault's metadata (SQL).
  program.engine().vaultIndex().createVaultRecord("Home", "v1home");
  EXPECT_EQ(program.ok("vaults.renameLocalVaultDisplayName", {{"vaultId", "v1home"}, {"name", "Family"}}), "Family");
  EXPECT_EQ(program.engine().vaultIndex().getLocalVaultIndexEntry("v1home")->displayName, "Family");
  EXPECT_EQ(program.engine().vaultMeta().getVaultMeta("v1home")->at("displayName"), "Family");
}

TEST(PageGrants, TestHarnessesMayAddOnlyEngineCommands) {
  // The list splits into six pieces, one of them empty, and two survive in their original order.
  // "session.nope" shows that a known feature prefix is not enough; the whole name must be
  // registered.
  EXPECT_EQ(testOnlyEngineGrants("session.changeMasterPassword,plugin:sql|select,silent_device_secret_get,"
                                 "session.nope,,features.getFeatureToggles"),
            (std::vector<std::string>{"session.changeMasterPassword", "features.getFeatureToggles"}));
  EXPECT_TRUE(testOnlyEngineGrants("plugin:sql|select,silent_device_secret_get,vault_sql_tx_begin").empty());
  EXPECT_TRUE(testOnlyEngineGrants("").empty());
}

TEST(VaultsCommands, ProfilesAndRenameThroughTheBridge) {
  RunningProgram program;
  EXPECT_EQ(program.log.str(), "");
  // The engine started its storage itself: the page finds the list loaded.
  EXPECT_EQ(program.invoke("vaults.areProfilesReady").value, true);
  EXPECT_EQ(program.invoke("vaults.isVaultStorageBootDone").value, true);
  EXPECT_EQ(program.invoke("vaults.getVaultProfiles").value, Json::array());

  auto& index = program.engine().vaultIndex();
  // Skipping the refresh stores the records but leaves the list that the page is shown as it was,
  // which the next check relies on.
  index.createVaultRecord("Home", "v1home", {.skipRefreshLocalVaultList = true});
  index.createVaultRecord("Work", "v1work", {.skipRefreshLocalVaultList = true});
  // The shown list changes only when it is reloaded.
  EXPECT_EQ(program.invoke("vaults.getVaultProfiles").value, Json::array());
  // Counted before the refresh, so the later expectation of exactly one new event also shows that
  // refreshing sends no vault event.
  const size_t eventsBefore = program.vaultEvents().size();
  const auto profiles = program.invoke("vaults.refreshVaultProfiles");
  ASSERT_TRUE(profiles.ok) << profiles.value;
  // ASSERT stops the test here, so the element access below is not reached with a list of the
  // wrong size.
  ASSERT_EQ(profiles.value.size(), 2u);
  EXPECT_EQ(profiles.value[0]["displayName"], "Home");

  // The spaces around the name are there to be trimmed; the reply is the name as stored, not as
  // sent.
  const auto renamed = program.invoke("vaults.renameLocalVaultDisplayName", {{"vaultId", "v1home"}, {"name", "  Family  "}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value, "Family");
  EXPECT_EQ(index.getLocalVaultIndexEntry("v1home")->displayName, "Family");
  EXPECT_EQ(program.engine().vaultMeta().getVaultMeta("v1home")->at("displayName"), "Family");
  // A set is used because the order of the profiles is not under test here. No refresh is called
  // after the rename, so the command itself must have updated the shown list.
  std::set<std::string> shown;
  for (const auto& profile : program.invoke("vaults.getVaultProfiles").value) shown.insert(profile["displayName"]);
  EXPECT_EQ(shown, (std::set<std::string>{"Family", "Work"}));

  // The change reached the page as one vault event.
  auto events = program.vaultEvents();
  // Drops the events from before the refresh. The cast gives the signed offset that iterator
  // arithmetic works with.
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["vaultId"], "v1home");
  EXPECT_EQ(events[0]["payload"]["type"], "LocalVaultIndexEntryUpdated");
  EXPECT_EQ(events[0]["payload"]["entry"]["displayName"], "Family");
  EXPECT_EQ(events[0]["payload"]["changedFields"], Json::array({"displayName"}));

  // A change of letter case alone changes nothing and tells no one.
  EXPECT_EQ(program.invoke("vaults.renameLocalVaultDisplayName", {{"vaultId", "v1home"}, {"name", "FAMILY"}}).value,
            "Family");
  EXPECT_EQ(program.vaultEvents().size(), eventsBefore + 1);
}

// Runs all failing renames against one program and checks the index and the event count once at
// the end, so a change made by any of the cases would show.
TEST(VaultsCommands, RenameErrorsKeepTheIndex) {
  RunningProgram program;
  program.engine().vaultIndex().createVaultRecord("Home", "v1home");
  program.engine().vaultIndex().createVaultRecord("Work", "v1work");
  const size_t eventsBefore = program.vaultEvents().size();
  const std::string command = "vaults.renameLocalVaultDisplayName";
  // Builds the object form of a core failure. Argument errors, as in the first two cases, are
  // plain strings instead.
  const auto core = [](Json code, const char* message) { return Json{{"code", code}, {"message", message}}; };
  struct Case {
    Json args;
    Json error;
  };
  // The 65-letter name is one over the limit of 64, and the blank one is empty once trimmed. "
  // work " collides with "Work" because spaces and letter case are ignored. An id shaped like a
  // path gets the same answer as an unknown id.
  const std::vector<Case> cases = {
      {{{"name", "x"}},
       "invalid args `vaultId` for command `" + command + "`: command " + command + " missing required key vaultId"},
      {{{"vaultId", "v1home"}, {"name", 5}},
       "invalid args `name` for command `" + command + "`: invalid type: integer `5`, expected a string"},
      {{{"vaultId", "v1home"}, {"name", "   "}}, core("vault_name_invalid", "Vault name must be 1–64 characters.")},
      {{{"vaultId", "v1home"}, {"name", std::string(65, 'n')}}, core("vault_name_invalid", "Vault name must be 1–64 characters.")},
      {{{"vaultId", "v1home"}, {"name", " work "}},
       core("vault_name_duplicate", "A vault with this name already exists on this device. Choose a different name.")},
      {{{"vaultId", "v1nothere"}, {"name", "Elsewhere"}}, core("vault_not_found", "No local vault found.")},
      {{{"vaultId", "../v1home"}, {"name", "Elsewhere"}}, core("vault_not_found", "No local vault found.")},
  };
  for (const Case& c : cases) {
    const auto reply = program.invoke(command, c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value, c.error) << c.args;
  }
  EXPECT_EQ(program.engine().vaultIndex().getLocalVaultIndexEntry("v1home")->displayName, "Home");
  EXPECT_EQ(program.vaultEvents().size(), eventsBefore);
}

}  // namespace
}  // namespace obx::app

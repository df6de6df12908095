// The active vault's asset list through the command table, as the page reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/running_program_for_tests.h"
#include "app/engine_startup.h"
#include "core/events/emitters.h"
#include "core/vaults/asset_list_test_support.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using platform::Json;
using platform::testing::FakeBackend;
using platform::testing::invokeAndWait;

// Adds to the running test program a reader for the states pushed to the page, so a test can
// compare what a command answered with what the page was sent.
struct Program : testing::RunningProgram {
  // The last state the page was sent.
  Json lastState() const {
    // Pushes collect in order and the newest is last; before any push the result is a JSON null.
    const auto states = uiEvents("obx-active-vault-state");
    return states.empty() ? Json(nullptr) : states.back();
  }
};

// A state as the page reads it, without the revision that orders the answers and pushes.
Json withoutRevision(Json state) {
  // The answer and the push of one change carry different revisions, so they compare equal only
  // without it. The state is taken by value, so the caller's copy keeps its revision for the
  // ordering check.
  if (state.is_object()) state.erase("revision");
  return state;
}

// Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
// well as the matches.
std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

TEST(AssetListCommands, RefusedRequestsChangeNothing) {
  Program program;
  // The vault is on record, but no active vault source is set yet, so every case of the first
  // table meets a locked vault.
  program.engine().vaultIndex().createVaultRecord("Home", "v1home");
  // Builds the object form of an error. The missing vaultId case expects a plain string instead,
  // because its arguments are refused before the command's own checks run.
  const auto core = [](const char* code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  };
  struct Case {
    std::string command;
    Json args;
    Json error;
  };
  // Commands that name a vault answer vault_locked, while commands that work on the list already
  // open answer vault_db_not_open.
  const std::vector<Case> locked = {
      {"vaults.openActiveVault", Json::object(),
       "invalid args `vaultId` for command `vaults.openActiveVault`: command vaults.openActiveVault missing required "
       "key vaultId"},
      {"vaults.openActiveVault", {{"vaultId", "v1home"}}, core("vault_locked", "Vault is locked.")},
      {"vaults.refreshAssetItems", {{"vaultId", "v1home"}}, core("vault_locked", "Vault is locked.")},
      {"vaults.loadAssetListFirstPage", Json::object(), core("vault_db_not_open", "Vault database is not open.")},
      {"vaults.loadAssetListNextPage", Json::object(), core("vault_db_not_open", "Vault database is not open.")},
      {"vaults.loadAssetListWindowAt", {{"offset", 10}}, core("vault_db_not_open", "Vault database is not open.")},
      {"vaults.resetAndLoadAssetList", Json::object(), core("vault_db_not_open", "Vault database is not open.")},
  };
  for (const auto& c : locked) {
    const auto reply = program.invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.value, c.error) << c.command;
  }
  EXPECT_EQ(program.ok("vaults.isActiveVaultDbReady"), false);

  // With "v1home" unlocked, another vault still cannot be made active, and bad filters are refused
  // before anything is read.
  program.engine().setActiveVaultSource([] { return std::optional<std::string>("v1home"); });
  // Opens the list first, so that the refusals below come from the vault id or the filters and not
  // from a closed database.
  program.ok("vaults.openActiveVault", {{"vaultId", "v1home"}});
  const std::vector<Case> unlocked = {
      {"vaults.openActiveVault", {{"vaultId", "v1other"}}, core("vault_locked", "Vault is locked.")},
      {"vaults.refreshAssetItems", {{"vaultId", "../v1home"}}, core("vault_locked", "Vault is locked.")},
      {"vaults.resetAndLoadAssetList", {{"filters", {{"category", "x' OR 1=1 --"}}}},
       core("invalid_filters", "Unknown category: x' OR 1=1 --")},
      {"vaults.syncAssetListToFilters", {{"filters", "bank"}}, core("invalid_filters", "Filters must be an object.")},
      {"vaults.syncAssetListToFilters", {{"filters", {{"lifecycle", "trashed"}}}},
       core("invalid_filters", "Filter lifecycle must be \"active\" or \"archived\".")},
  };
  for (const auto& c : unlocked) {
    const auto reply = program.invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.value, c.error) << c.command;
  }
  // The vault and category are still those of the successful open, so none of the refused ids or
  // filters was kept.
  EXPECT_EQ(program.ok("vaults.getAssetListState")["activeVaultId"], "v1home");
  EXPECT_EQ(program.ok("vaults.getAssetListFilters")["category"], "all");
}

// A jump of the list (End, Home, the scroll bar) reads the rows around the position at once, wherever
// the window was: the page above it and two pages from it, clamped to the list's ends; scrolling on
// from there appends pages as before.
TEST(AssetListCommands, AJumpReadsTheRowsAroundThePosition) {
  Program program;
  Engine& engine = program.engine();
  engine.vaultIndex().createVaultRecord("Home", "v1home");
  std::vector<core::vaults::testing_support::TestItem> items;
  // The last number rises with the index and the list puts the highest first, so row n holds item
  // 999 - n: row 450 is item-0549.
  for (int i = 0; i < 1000; ++i) items.push_back({fmt::format("item-{:04}", i), "credential", fmt::format("Entry {}", i), 1000 + i});
  core::vaults::testing_support::insertItems(engine.sqlClient(), "v1home", items);
  engine.setActiveVaultSource([] { return std::optional<std::string>("v1home"); });
  program.ok("vaults.openActiveVault", {{"vaultId", "v1home"}});

  struct Jump {
    std::uint64_t offset;
    int windowStart;
    const char* firstId;
    bool hasMore;
  };
  // With pages of 50 the window starts 50 rows above the offset and holds 150. Offset 500 gives
  // 450. Offset 995 would give 945 with too few rows left, so the start is pulled back to 1000 -
  // 150 = 850, whose first row is item 999 - 850 = 149. Offset 30 would start below zero and gives
  // 0.
  const Jump jumps[] = {
      {500, 450, "item-0549", true},   // the middle
      {995, 850, "item-0149", false},  // End: the last 150 rows
      {0, 0, "item-0999", true},       // Home
      {7000, 850, "item-0149", false}, // beyond the end
      {30, 0, "item-0999", true},
  };
  for (const auto& jump : jumps) {
    const Json state = program.ok("vaults.loadAssetListWindowAt", {{"offset", jump.offset}});
    EXPECT_EQ(state["windowStart"], jump.windowStart) << jump.offset;
    EXPECT_EQ(state["rows"].size(), 150u) << jump.offset;
    EXPECT_EQ(state["rows"][0]["id"], jump.firstId) << jump.offset;
    EXPECT_EQ(state["hasMore"], jump.hasMore) << jump.offset;
    EXPECT_EQ(state["totalCount"], 1000) << jump.offset;
    EXPECT_EQ(withoutRevision(program.lastState()), withoutRevision(state)) << jump.offset;
  }
  // The next page is added below the window, whose start stays at 450. The loaded count is the
  // list position reached, 450 + 200 = 650, not the number of rows held. Row 150 of the window is
  // list row 600, which is item 999 - 600 = 399.
  program.ok("vaults.loadAssetListWindowAt", {{"offset", 500}});
  const Json next = program.ok("vaults.loadAssetListNextPage");
  EXPECT_EQ(next["windowStart"], 450);
  EXPECT_EQ(next["loadedCount"], 650);
  EXPECT_EQ(next["rows"][150]["id"], "item-0399");
  // A negative offset is refused, unlike one beyond the end, which is clamped; a missing offset is
  // refused too.
  EXPECT_FALSE(program.invoke("vaults.loadAssetListWindowAt", {{"offset", -1}}).ok);
  EXPECT_FALSE(program.invoke("vaults.loadAssetListWindowAt", Json::object()).ok);
}

TEST(AssetListCommands, PagesFiltersCountsAndEvents) {
  Program program;
  Engine& engine = program.engine();
  engine.vaultIndex().createVaultRecord("Home", "v1home");
  std::vector<core::vaults::testing_support::TestItem> items;
  // Every third item is a bank record: 40 of the 120, from item-000 to item-117. The other 80 are
  // credentials.
  for (int i = 0; i < 120; ++i)
    items.push_back(
        {fmt::format("item-{:03}", i), i % 3 == 0 ? "bank" : "credential", fmt::format("Entry {}", i), 1000 + i});
  core::vaults::testing_support::insertItems(engine.sqlClient(), "v1home", items);
  engine.setActiveVaultSource([] { return std::optional<std::string>("v1home"); });

  Json state = program.ok("vaults.openActiveVault", {{"vaultId", "v1home"}});
  EXPECT_EQ(state["rows"].size(), 50u);
  EXPECT_EQ(state["rows"][0]["id"], "item-119");
  EXPECT_EQ(state["totalCount"], 120);
  EXPECT_EQ(state["hasMore"], true);
  // A category without records is still listed, with a count of zero.
  EXPECT_EQ(state["categoryCounts"], (Json{{"bank", 40}, {"credential", 80}, {"program", 0}}));
  EXPECT_EQ(withoutRevision(program.lastState()), withoutRevision(state));
  // The answer was written after the push of the same change: the page keeps it.
  EXPECT_GT(state["revision"].get<std::uint64_t>(), program.lastState()["revision"].get<std::uint64_t>());

  // The loaded count goes from 50 to 100 and then to 120; the last page brings 20 rows and ends
  // the list.
  state = program.ok("vaults.loadAssetListNextPage");
  EXPECT_EQ(state["loadedCount"], 100);
  state = program.ok("vaults.loadAssetListNextPage");
  EXPECT_EQ(state["loadedCount"], 120);
  EXPECT_EQ(state["hasMore"], false);
  EXPECT_EQ(program.ok("vaults.getAssetListRows").size(), 120u);

  // The highest index below 120 that divides by three is 117, so item-117 heads the filtered list.
  state = program.ok("vaults.resetAndLoadAssetList", {{"filters", {{"category", "bank"}}}});
  EXPECT_EQ(state["totalCount"], 40);
  EXPECT_EQ(state["filters"]["category"], "bank");
  EXPECT_EQ(state["rows"][0]["id"], "item-117");
  // The text matches regardless of case, and the bank category of the previous call stays in force
  // although this filter names only the text. Titles 11 and 110 to 119 match the text, but of
  // these only 111, 114 and 117 are bank records.
  state = program.ok("vaults.syncAssetListToFilters", {{"filters", {{"textQuery", "entry 11"}}}});
  EXPECT_EQ(ids(state["rows"]), (std::vector<std::string>{"item-117", "item-114", "item-111"}));

  // A saved item reaches the page as a new state with the row first.
  core::vaults::testing_support::insertItem(engine.sqlClient(), "v1home", {"fresh", "bank", "Entry 11 new", 9000});
  // The row was written straight to the database, so the list learns of it through this event,
  // raised by hand here.
  core::events::emitAssetItemCreated(engine.events(), "v1home", Json{{"id", "fresh"},
                                                    {"category", "bank"},
                                                    {"title", "Entry 11 new"},
                                                    {"encryptedPayload", "c2VhbGVk"},
                                                    {"iv", "bm9uY2U="},
                                                    {"updatedAt", 9000}});
  // 9000 is above the highest earlier value, 1119, and the new title and category pass both
  // filters, so the row comes first and the total goes from 3 to 4.
  EXPECT_EQ(program.lastState()["rows"][0]["id"], "fresh");
  EXPECT_EQ(program.lastState()["totalCount"], 4);
  // The counts cover the whole vault and not the filtered list: bank goes from 40 to 41, and
  // credentials still count 80 under a bank filter.
  EXPECT_EQ(program.ok("vaults.refreshCategoryCounts"), (Json{{"bank", 41}, {"credential", 80}, {"program", 0}}));

  // Locking clears the state the page holds.
  engine.activeVaultStore().clearVaultData();
  EXPECT_EQ(program.lastState()["activeVaultId"], nullptr);
  EXPECT_EQ(program.lastState()["rows"], Json::array());
  // Once cleared, the counts are an empty object, not categories with zeros.
  EXPECT_EQ(program.ok("vaults.getCategoryCounts"), Json::object());
}

// The unlocked vault's list follows the session: opened at unlock, cleared at lock; a rename of the
// unlocked vault reaches the session's shown name.
TEST(AssetListCommands, FollowsTheVaultSession) {
  // The vault is unlocked here by the real session commands and not by a source set in the test,
  // so the test is skipped where the variable is absent.
  if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  Program program;
  const Json created =
      program.ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "correct horse battery"}});
  const std::string vaultId = created["vaultId"];
  // No command opened the list: creating the vault also unlocked it, and the list followed.
  Json state = program.ok("vaults.getAssetListState");
  EXPECT_EQ(state["activeVaultId"], vaultId);
  EXPECT_EQ(state["hydrated"], true);
  EXPECT_EQ(state["totalCount"], 0);
  EXPECT_EQ(program.lastState()["activeVaultId"], vaultId);

  // No event is raised for this row, so it shows up when the first page is read from the database
  // again.
  core::vaults::testing_support::insertItem(program.engine().sqlClient(), vaultId, {"first", "note", "First note", 10});
  EXPECT_EQ(program.ok("vaults.loadAssetListFirstPage")["rows"][0]["id"], "first");

  program.ok("vaults.renameLocalVaultDisplayName", {{"vaultId", vaultId}, {"name", "Family"}});
  EXPECT_EQ(program.ok("session.getSessionState")["displayName"], "Family");
  // The rename changes the shown name and leaves the active vault id as it was.
  EXPECT_EQ(program.engine().sqlClient().getActiveVaultId(), vaultId);

  program.ok("session.lock");
  // The clearing may reach the page after the lock command has returned, so it is awaited for up
  // to 200 waits of 10 ms, about two seconds.
  for (int i = 0; i < 200 && program.lastState()["activeVaultId"] != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(program.lastState()["activeVaultId"], nullptr);
  EXPECT_EQ(program.lastState()["rows"], Json::array());
  // The vault still exists after the lock, so the refusal comes from its locked state and not from
  // an unknown id.
  const auto reply = program.invoke("vaults.openActiveVault", {{"vaultId", vaultId}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "vault_locked");
}

}  // namespace
}  // namespace obx::app

/*
 * Runs the engine against real files in a temporary folder, and simulates a program restart by
 * destroying one Engine and building another over the same folder. The binary has two roles: given
 * the child flag it is a second process that tries to become a vault's writer and answers through
 * its exit code, otherwise it runs the tests. The last test goes through the host's start-up hooks
 * instead, plays the web page on the event socket, and reaches the engine only through tasks
 * posted to the core strand.
 */
#include "app/engine.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/commands.h"
#include "app/engine_startup.h"
#include "core/events/emitters.h"
#include "core/events/test_support.h"
#include "core/events/writer.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/browser/browser_backend.h"
#include "platform/fs/temp_dir_for_tests.h"

// POSIX leaves this declaration to the program; runSecondProcess hands it on so that the child
// inherits the environment.
extern char** environ;

namespace obx::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Both codes stay clear of 0 and 1, which a normal test run returns, and of the -1 that
// runSecondProcess uses for failures, so no other ending can pass for an outcome.
constexpr int kChildWrote = 10;
constexpr int kChildReadOnly = 11;
// A prefix, not a whole argument: the data folder, a '|' and the vault id follow it, as in
// "--engine-writer-child=/tmp/x|v1home".
constexpr std::string_view kChildFlag = "--engine-writer-child=";

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder is declared before the engine and so outlives it; TearDown also drops the engine
// while its files still exist.
struct EngineTest : ::testing::Test {
  platform::testing_support::TempDir dataDir;
  std::unique_ptr<Engine> engine;

  // The engine is built but not started, so a test can prepare the folder first or do without
  // start().
  void SetUp() override { engine = std::make_unique<Engine>(HostStorage::over(dataDir.path())); }
  void TearDown() override { engine.reset(); }

  // This test program again, as a second process of the program with its own engine over the same
  // application-data folder: it unlocks `vaultId` and tries to write. Returns its exit code.
  int runSecondProcess(const std::string& vaultId) const {
    // The link names the running binary whatever the working directory or argv[0] was.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string arg = std::string(kChildFlag) + dataDir.path().string() + "|" + vaultId;
    // posix_spawn wants mutable pointers, hence the casts; `self` and `arg` own the characters and
    // must live until the call returns.
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and yields -1, which matches neither expected
    // result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(EngineTest, VaultTogglesLiveInTheVaultMetadataAndDeviceTogglesInTheDeviceStore) {
  ASSERT_EQ(engine->start(), std::nullopt);
  engine->vaultIndex().createVaultRecord("Home", "v1home");
  // Vault-scope toggles go to whichever vault this source names, so it is set before any toggle is
  // changed.
  engine->setActiveVaultSource([] { return std::optional<std::string>("v1home"); });
  auto& toggles = engine->featureToggles();
  toggles.refreshFeatureToggles();
  toggles.setFeatureEnabled("p2pReplicaSync", true);  // a vault-scope feature
  toggles.setFeatureEnabled("nearbyShare", true);     // a device-scope feature

  // The vault toggle is kept in two forms: as JSON text inside the metadata, which needs parsing
  // here, and as an object in a metadata section.
  EXPECT_EQ(json::parse(engine->vaultMeta().getVaultMeta("v1home")->at("featureTogglesJson").get<std::string>()),
            (json{{"p2pReplicaSync", true}}));
  EXPECT_EQ(engine->vaultMeta().getMetaSection("v1home", "prefs.featureToggles")->at("toggles"),
            (json{{"p2pReplicaSync", true}}));
  // The next line reads the store's file directly, so pending writes have to reach the disk first.
  engine->deviceKv().flush();
  const json prefs = json::parse(fileText(dataDir / "obx/device/prefs.json"));
  EXPECT_EQ(prefs["obx-feature-nearbyShare"], "true");
  EXPECT_FALSE(prefs.contains("obx-feature-p2pReplicaSync"));

  // A later start of the program reads both back.
  engine.reset();
  engine = std::make_unique<Engine>(HostStorage::over(dataDir.path()));
  ASSERT_EQ(engine->start(), std::nullopt);
  engine->setActiveVaultSource([] { return std::optional<std::string>("v1home"); });
  EXPECT_TRUE(engine->featureToggles().isFeatureEnabled("nearbyShare"));
  EXPECT_FALSE(engine->featureToggles().isFeatureEnabled("p2pReplicaSync")) << "not loaded before the vault opens";
  engine->featureToggles().refreshFeatureToggles();
  EXPECT_TRUE(engine->featureToggles().isFeatureEnabled("p2pReplicaSync"));

  // A vault id without a database refuses the toggle, stores nothing and creates no database.
  engine->setActiveVaultSource([] { return std::optional<std::string>("v1empty"); });
  // A plain try block lets both the code and the message be checked; FAIL() ends the test if
  // nothing is thrown.
  try {
    engine->featureToggles().setFeatureEnabled("tags", true);
    FAIL();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.code(), "vault_not_found");
    EXPECT_STREQ(error.what(), "No local vault found.");
  }
  EXPECT_FALSE(std::filesystem::exists(dataDir.path() / "obx" / "vaults" / "v1empty.db"));
}

TEST_F(EngineTest, StartFinishesDeletionsAndTakesBackCreationsThatAStopInterrupted) {
  ASSERT_EQ(engine->start(), std::nullopt);
  auto& index = engine->vaultIndex();
  index.createVaultRecord("Kept", "v1kept");
  index.createVaultRecord("Work", "v1work");
  // Only marks the deletion. The database file is still there afterwards, which is the state a
  // stop halfway would leave.
  index.markVaultDeletion("v1work", {});
  index.beginVaultCreation("Half", "v1half");
  engine->sqlClient().closeActiveVaultDb();
  const fs::path vaults = dataDir.path() / "obx" / "vaults";
  // Proves that both leftovers are on disk; without this, their absence after the restart would
  // show nothing.
  ASSERT_TRUE(fs::exists(vaults / "v1work.db"));
  ASSERT_TRUE(fs::exists(vaults / "v1half.db-creating"));
  engine.reset();

  engine = std::make_unique<Engine>(HostStorage::over(dataDir.path()));
  ASSERT_EQ(engine->start(), std::nullopt);
  EXPECT_FALSE(fs::exists(vaults / "v1work.db"));
  EXPECT_FALSE(fs::exists(vaults / "v1half.db-creating"));
  EXPECT_FALSE(fs::exists(vaults / "v1half.db"));
  EXPECT_TRUE(engine->vaultIndex().listPendingVaultOperations().empty());
  const auto listed = engine->vaultIndex().listLocalVaultIndex();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "v1kept");
}

TEST_F(EngineTest, ALockWipesEveryLiveNearbySession) {
  // Nothing runs this context, so what the sessions show after the lock was done within lockVault
  // itself.
  platform::asio::io_context io;
  core::nearby::PxpSessionOptions options;
  // Both sessions are built with the same registry, which is how the engine's lock can find them.
  options.registry = &engine->nearbySessions();
  options.bootstrap.wireBytes = Bytes(87, 1);
  core::nearby::PxpSession first(io.get_executor(), options);
  core::nearby::PxpSession second(io.get_executor(), options);
  ASSERT_EQ(engine->nearbySessions().size(), 2u);
  engine->sessionParts().session().lockVault("user");
  EXPECT_EQ(engine->nearbySessions().size(), 0u);
  EXPECT_TRUE(first.isCleared());
  EXPECT_EQ(second.currentPhase(), "closed");
  EXPECT_EQ(options.bootstrap.wireBytes, Bytes(87, 1));  // the caller's copy; the session's own is wiped
}

TEST_F(EngineTest, UnreadableDevicePreferencesAreReportedAndKept) {
  engine.reset();
  fs::create_directories(dataDir / "obx/device");
  // The temporary stream closes at the end of this statement, so the broken text is complete
  // before the next engine is built.
  std::ofstream(dataDir / "obx/device/prefs.json") << "{not json";
  engine = std::make_unique<Engine>(HostStorage::over(dataDir.path()));
  // Unreadable preferences come back as a message, not an exception, and the engine stays usable
  // with its defaults.
  const auto problem = engine->start();
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("failed to parse store file prefs.json"), std::string::npos) << *problem;
  EXPECT_FALSE(engine->featureToggles().isFeatureEnabled("nearbyShare"));
  // A change followed by a flush would normally rewrite the file; here the unreadable content must
  // survive it.
  engine->featureToggles().setFeatureEnabled("nearbyShare", true);
  engine->deviceKv().flush();
  EXPECT_EQ(fileText(dataDir / "obx/device/prefs.json"), "{not json");
}

TEST_F(EngineTest, StartPrunesHealsAndLoadsTheVaultListByItself) {
  engine->vaultIndex().createVaultRecord("Home", "v1home");
  engine->vaultIndex().createVaultRecord("Work", "v1work");
  // Returns the display names shown after a restart. The check before start() matters: it proves
  // that start() loads the profiles, not the constructor or a later call.
  const auto restart = [this] {
    engine.reset();
    engine = std::make_unique<Engine>(HostStorage::over(dataDir.path()));
    EXPECT_FALSE(engine->vaultIndex().areProfilesReady());
    EXPECT_EQ(engine->start(), std::nullopt);
    EXPECT_TRUE(engine->vaultIndex().areProfilesReady());
    EXPECT_TRUE(engine->vaultIndex().isVaultStorageBootDone());
    std::vector<std::string> shown;
    for (const auto& profile : engine->vaultIndex().getVaultProfiles()) shown.push_back(profile.displayName);
    return shown;
  };
  // A database that no longer holds a vault loses its entry.
  engine.reset();
  fs::remove(dataDir / "obx/vaults/v1work.db");
  // Leaves a file of zero length: it exists under the vault's name but contains no vault.
  std::ofstream(dataDir / "obx/vaults/v1work.db") << "";
  EXPECT_EQ(restart(), std::vector<std::string>{"Home"});
  // A lost index is rebuilt from the vault files.
  engine.reset();
  fs::remove(dataDir / "obx/local-vault-index.json");
  EXPECT_EQ(restart(), std::vector<std::string>{"Home"});
}

TEST_F(EngineTest, ASecondProcessOfTheProgramCannotWriteWhileTheFirstHoldsTheWriterRole) {
  engine->vaultIndex().createVaultRecord("Home", "v1home");
  engine->vaultIndex().createVaultRecord("Work", "v1work");
  ASSERT_EQ(engine->writer().acquire("v1home"), core::events::WriterRole::Writer);
  // The lock sits beside the vault's own database file.
  EXPECT_TRUE(fs::exists(engine->vaultDatabasePath("v1home") + "-writer-lock"));
  EXPECT_EQ(fs::path(engine->vaultDatabasePath("v1home")), dataDir / "obx/vaults/v1home.db");

  // The child has exited by the time this returns, so a role it took cannot disturb the next
  // check.
  EXPECT_EQ(runSecondProcess("v1home"), kChildReadOnly);
  EXPECT_EQ(runSecondProcess("v1work"), kChildWrote) << "other vaults are not affected";
  engine->writer().release("v1home");
  EXPECT_EQ(runSecondProcess("v1home"), kChildWrote);

  // An engine that goes away lets go of its role.
  ASSERT_EQ(engine->writer().acquire("v1home"), core::events::WriterRole::Writer);
  // No release() here: destroying the engine alone has to free the role.
  engine.reset();
  EXPECT_EQ(runSecondProcess("v1home"), kChildWrote);
}

// Nothing of the core is process-wide: two engines in one process each have their own bus, writer role
// and security log.
TEST(TwoEngines, EachHasItsOwnBusWriterRoleAndSecurityLog) {
  platform::testing_support::TempDir dirA;
  platform::testing_support::TempDir dirB;
  Engine a(HostStorage::over(dirA.path()));
  Engine b(HostStorage::over(dirB.path()));
  ASSERT_EQ(a.start(), std::nullopt);
  ASSERT_EQ(b.start(), std::nullopt);
  // The recorders subscribe before the vaults are created, so they see the creation events.
  core::events::testing::Recorder seenByA(a.events());
  core::events::testing::Recorder seenByB(b.events());
  a.vaultIndex().createVaultRecord("Home", "v1home");
  b.vaultIndex().createVaultRecord("Work", "v1work");
  // The loops below would pass on an empty list, so both recorders must have seen something.
  ASSERT_FALSE(seenByA.events.empty());
  ASSERT_FALSE(seenByB.events.empty());
  for (const auto& e : seenByA.events) EXPECT_EQ(e.vaultId, "v1home") << e.type();
  for (const auto& e : seenByB.events) EXPECT_EQ(e.vaultId, "v1work") << e.type();

  ASSERT_EQ(a.writer().acquire("v1home"), core::events::WriterRole::Writer);
  ASSERT_EQ(b.writer().acquire("v1work"), core::events::WriterRole::Writer);
  EXPECT_EQ(a.writer().vault(), "v1home");
  // The second engine is a writer, but of v1work; the role covers one vault and gives no right to
  // v1home.
  EXPECT_THROW(b.activityLog().clearSecurityActivity("v1home"), core::events::VaultReadOnlyError);
  // Counted first because acquiring may already have logged entries; only the one added by the
  // release is of interest.
  const auto before = a.activityLog().countSecurityActivity("v1home");
  a.writer().release("v1home", "idle");
  EXPECT_EQ(a.activityLog().countSecurityActivity("v1home"), before + 1) << "vault_locked, in this engine's log";
  EXPECT_EQ(b.activityLog().countSecurityActivity("v1work"), 0);
  EXPECT_EQ(b.writer().role(), core::events::WriterRole::Writer) << "the other engine keeps its role";
  EXPECT_EQ(seenByB.events.back().type(), "WriterLockAcquired");

  // A third engine over the first one's folder is one more holder, as a second process would be.
  Engine c(HostStorage::over(dirA.path()));
  ASSERT_EQ(a.writer().acquire("v1home"), core::events::WriterRole::Writer);
  // The first engine lives in the same process, so the exclusion has to work between holders and
  // not just between processes.
  EXPECT_EQ(c.writer().acquire("v1home"), core::events::WriterRole::Follower);
  EXPECT_THROW(c.writer().assertWritable("v1home"), core::events::VaultReadOnlyError);
}

// The page side of browser mode: the event socket of the running program.
TEST(EngineEvents, APublishedVaultEventReachesThePageOverTheEventSocket) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = platform::asio::ip::tcp;

  platform::testing_support::TempDir dataDir;
  ::setenv("OBX_DATA_DIR", dataDir.path().c_str(), 1);
  // Declared before the application, whose announce callback refers to it.
  std::promise<std::string> announced;
  platform::AppBuilder builder;
  host::registerHost(builder, {"/usr/bin/obx-vault", "--serve"}, nullptr, engineStartup());
  platform::BrowserOptions options;
  options.announce = [&announced](const std::string& url) { announced.set_value(url); };
  auto app = std::move(builder.build(host::buildContext(nullptr, appPermissionEntries()),
                                     std::make_unique<platform::BrowserBackend>(std::move(options))))
                 .value();
  // run() blocks until exit, so it gets its own thread while this one acts as the page.
  std::thread loop([&app] { (void)app->run(host::onRunEvent); });

  const std::string url = announced.get_future().get();  // "http://127.0.0.1:<port>/#token=<token>"
  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const std::string token = url.substr(url.find("#token=") + 7);
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

  platform::asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(platform::asio::ip::address_v4::loopback(), port));
  ws.handshake(host, "/ipc/events?token=" + token);
  // The socket joins the page's channel once the server has finished its side of the handshake: publish
  // until something arrives.
  const auto publish = [&app] {
    // Waiting for the task keeps `done`, which it captures by reference, alive until it has been
    // set.
    std::promise<void> done;
    app->runtime().postCore([&done, &app] {
      core::events::emitLocalVaultIndexEntryRemoved(app->state<Engine>().events(), "v1gone", json(1700000000000));
      done.set_value();
    });
    done.get_future().wait();
  };
  // Other page events (the open-intent queue's readiness, for one) may come first: publish until the
  // vault event itself has arrived.
  json message = json::object();
  // At most 400 rounds with 5 ms for each silent one, so about two seconds before the expectations
  // below fail instead of the test hanging.
  for (int i = 0; i < 400 && message.value("event", "") != "obx-vault-event"; ++i) {
    // read() would block with nothing to receive, so it is called only once bytes have arrived.
    if (ws.next_layer().available() == 0) {
      publish();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    beast::flat_buffer buffer;
    ws.read(buffer);
    message = json::parse(beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(message["event"], "obx-vault-event");
  EXPECT_EQ(message["payload"]["vaultId"], "v1gone");
  // Two layers: the outer payload is the vault event's envelope, and the envelope's own payload
  // carries the type.
  EXPECT_EQ(message["payload"]["payload"]["type"], "LocalVaultIndexEntryRemoved");
  EXPECT_EQ(message["payload"]["aggregateType"], "local-vault-index");

  ws.next_layer().close();
  // The exit is posted to the main loop, then the thread is joined, and only then is the
  // application destroyed, since the loop uses it until run() returns.
  app->postMain([&app] { app->exit(0); });
  loop.join();
  app.reset();
  ::unsetenv("OBX_DATA_DIR");
}

// The second process: an engine of its own over the folder; unlocks the vault and tries to write.
int secondProcessMain(std::string_view argument) {
  const auto bar = argument.find('|');
  Engine engine(HostStorage::over(std::string(argument.substr(0, bar))));
  const std::string vaultId(argument.substr(bar + 1));
  // The role obtained is not looked at here; assertWritable below turns it into the exit code.
  engine.writer().acquire(vaultId);
  try {
    engine.writer().assertWritable(vaultId);
    return kChildWrote;
  } catch (const core::events::VaultReadOnlyError&) {
    return kChildReadOnly;
  }
}

}  // namespace
}  // namespace obx::app

int main(int argc, char** argv) {
  // The flag is looked for before GoogleTest starts, so a child never runs the tests and cannot
  // spawn children of its own.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(obx::app::kChildFlag)) return obx::app::secondProcessMain(arg.substr(obx::app::kChildFlag.size()));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

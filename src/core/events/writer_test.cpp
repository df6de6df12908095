/*
 * Checks the writer election against real lock files in a temporary directory, with events
 * captured by a Recorder on the bus. Rival holders come in three forms: a second descriptor opened
 * by the test, a second WriterElection, and a second process. For the last, runSecondProcess
 * starts this same program with a flag that main handles before GoogleTest starts;
 * secondProcessMain then tries to write and reports the outcome as its exit code.
 */
#include "core/events/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/events/bus.h"
#include "core/events/test_support.h"

extern char** environ;

namespace obx::core::events {
namespace {

using testing::Recorder;
namespace fs = std::filesystem;

// Exit codes of the child. They differ from the -1 that runSecondProcess returns for a failed
// start or an abnormal end, and from the 0 or 1 of a GoogleTest run, so neither can pass for an
// answer.
constexpr int kChildWrote = 10;
constexpr int kChildReadOnly = 11;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel runs and of different tests apart,
    // so that no test meets another's lock file.
    dir_ = fs::temp_directory_path() / ("obx-writer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    writer.setVaultDatabasePathResolver(
        [dir = dir_](std::string_view vaultId) { return (dir / (std::string(vaultId) + ".db")).string(); });
  }
  void TearDown() override {
    // Ends the lock before its file is deleted together with the directory.
    writer.reset();
    fs::remove_all(dir_);
  }

  std::string dbPath(const std::string& vaultId) const { return (dir_ / (vaultId + ".db")).string(); }

  // Runs this test program again as a second process of the program that opens the vault and tries
  // to write; returns its exit code.
  int runSecondProcess(const std::string& vaultId) const {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child receives the full database path and so needs no resolver set-up of its own; both
    // processes then derive the same lock file from it.
    const std::string arg = "--writer-child=" + dbPath(vaultId);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  VaultEventBus bus;
  // Declared after bus because it keeps a reference to it: members are destroyed in reverse order,
  // so the election goes first.
  WriterElection writer{bus};
};

TEST_F(WriterTest, WritesNeedTheWriterRole) {
  EXPECT_THROW(writer.assertWritable(), VaultReadOnlyError);
  try {
    writer.assertWritable();
  } catch (const VaultReadOnlyError& e) {
    EXPECT_STREQ(e.what(), "This vault is open for editing in another tab.");
  }
  EXPECT_EQ(writer.acquire("v1"), WriterRole::Writer);
  EXPECT_NO_THROW(writer.assertWritable());
  EXPECT_NO_THROW(writer.assertWritable("v1"));
  EXPECT_THROW(writer.assertWritable("v2"), VaultReadOnlyError);
  writer.release("v1");
  EXPECT_THROW(writer.assertWritable(), VaultReadOnlyError);
  EXPECT_EQ(writer.role(), WriterRole::None);
}

TEST_F(WriterTest, AcquiringTwicePublishesOnce) {
  Recorder r(bus);
  EXPECT_EQ(writer.acquire("v1"), WriterRole::Writer);
  EXPECT_EQ(writer.acquire("v1"), WriterRole::Writer);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[0].payload["tabId"], getTabId());
  EXPECT_EQ(r.events[0].category, "session");
  EXPECT_TRUE(fs::exists(dbPath("v1") + "-writer-lock"));
}

TEST_F(WriterTest, LockingPublishesReleasedThenLocked) {
  writer.acquire("v1");
  Recorder r(bus);
  writer.release("v1", "idle");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type(), "WriterLockReleased");
  EXPECT_EQ(r.events[1].type(), "VaultLocked");
  EXPECT_EQ(r.events[1].payload["reason"], "idle");
  EXPECT_EQ(r.events[1].payload["tabId"], getTabId());
  // The first release cleared the held vault, so giveUp returns before it publishes.
  writer.release("v1");
  EXPECT_EQ(r.events.size(), 2u) << "nothing held, nothing published";
}

TEST_F(WriterTest, PromotionWhileWriterOrLocked) {
  Recorder r(bus);
  // No vault is held yet, so promote refuses without trying the lock; it does not replace a first
  // acquire.
  EXPECT_FALSE(writer.promote("v1"));
  writer.acquire("v1");
  r.events.clear();
  EXPECT_TRUE(writer.promote("v1"));
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(writer.isHeldElsewhere("v1"));
}

TEST_F(WriterTest, AcquiringAnotherVaultGivesUpTheFirstSilently) {
  writer.acquire("v1");
  Recorder r(bus);
  EXPECT_EQ(writer.acquire("v2"), WriterRole::Writer);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[0].vaultId, "v2");
  // The child can only become writer if the switch to v2 really ended the flock on v1, not just
  // the recorded role.
  EXPECT_EQ(runSecondProcess("v1"), kChildWrote) << "the first vault's lock was let go";
}

TEST_F(WriterTest, ASecondProcessCannotWriteWhileTheFirstHoldsTheRole) {
  ASSERT_EQ(writer.acquire("v1"), WriterRole::Writer);
  EXPECT_EQ(runSecondProcess("v1"), kChildReadOnly);
  EXPECT_EQ(runSecondProcess("v2"), kChildWrote) << "other vaults are not affected";
  writer.release("v1");
  EXPECT_EQ(runSecondProcess("v1"), kChildWrote);
}

TEST_F(WriterTest, AFollowerIsPromotedOnceTheOtherWriterLetsGo) {
  // Another process of the program holds the lock: an independent open file description stands in.
  const std::string lockPath = writerLockPathFor(dbPath("v1"));
  // flock locks belong to the open file description, so this separate open conflicts with the
  // election's own although both are in one process.
  const int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  Recorder r(bus);
  EXPECT_EQ(writer.acquire("v1"), WriterRole::Follower);
  EXPECT_TRUE(writer.isFollower());
  EXPECT_TRUE(writer.isHeldElsewhere("v1"));
  EXPECT_THROW(writer.assertWritable(), VaultReadOnlyError);
  // The failed attempt passes through role None and must end as Follower again, with no event on
  // the way.
  EXPECT_FALSE(writer.promote("v1"));
  EXPECT_TRUE(writer.isFollower());
  EXPECT_TRUE(r.events.empty());

  ::close(other);
  EXPECT_FALSE(writer.isHeldElsewhere("v1"));
  EXPECT_TRUE(writer.promote("v1"));
  EXPECT_NO_THROW(writer.assertWritable("v1"));
  // promote goes through acquire, so the ordinary acquired event comes before the transferred one.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[1].type(), "WriterLockTransferred");
  EXPECT_EQ(r.events[1].payload["fromTabId"], getTabId());
  EXPECT_EQ(r.events[1].payload["toTabId"], getTabId());
}

TEST_F(WriterTest, TwoEnginesInOneProcessHoldTheirOwnRoles) {
  // A second election stands for a second engine: its own bus, its own role, and the same lock file
  // deciding between the two.
  VaultEventBus otherBus;
  WriterElection other(otherBus);
  other.setVaultDatabasePathResolver([this](std::string_view vaultId) { return dbPath(std::string(vaultId)); });
  Recorder mine(bus);
  Recorder theirs(otherBus);
  ASSERT_EQ(writer.acquire("v1"), WriterRole::Writer);
  EXPECT_EQ(other.acquire("v1"), WriterRole::Follower);
  EXPECT_THROW(other.assertWritable("v1"), VaultReadOnlyError);
  // Asking for v2 drops the follower role for v1, which published nothing, so the v2 event is the
  // first on this bus.
  EXPECT_EQ(other.acquire("v2"), WriterRole::Writer) << "another vault is free";
  EXPECT_NO_THROW(writer.assertWritable("v1"));
  ASSERT_EQ(mine.events.size(), 1u);
  EXPECT_EQ(mine.events[0].vaultId, "v1");
  ASSERT_EQ(theirs.events.size(), 1u);
  EXPECT_EQ(theirs.events[0].vaultId, "v2");

  // Going back to v1 silently gives up the writer role for v2, leaving this election a follower
  // that can be promoted.
  ASSERT_EQ(other.acquire("v1"), WriterRole::Follower);
  writer.release("v1");
  EXPECT_TRUE(other.promote("v1"));
  // One acquired event from the start plus the two from release make three.
  EXPECT_EQ(mine.events.size(), 3u) << "released and locked, on the first engine's bus only";
  EXPECT_EQ(theirs.events.back().type(), "WriterLockTransferred");
}

TEST_F(WriterTest, WithoutAKnownDatabaseLocationAcquiringFails) {
  // An empty std::function tests false, which is how lockPathForVault notices the missing
  // resolver.
  writer.setVaultDatabasePathResolver(nullptr);
  EXPECT_THROW(writer.acquire("v1"), Error);
  EXPECT_EQ(writer.role(), WriterRole::None);
}

// The second process: opens the vault whose database is at `dbPath` and tries to write.
int secondProcessMain(const std::string& dbPath) {
  VaultEventBus bus;
  WriterElection writer(bus);
  // The resolver ignores the vault id, so the name child-vault below does not matter: the path
  // alone decides which lock is contested.
  writer.setVaultDatabasePathResolver([dbPath](std::string_view) { return dbPath; });
  writer.acquire("child-vault");
  try {
    writer.assertWritable();
    return kChildWrote;
  } catch (const VaultReadOnlyError&) {
    return kChildReadOnly;
  }
}

}  // namespace
}  // namespace obx::core::events

int main(int argc, char** argv) {
  constexpr std::string_view kChildFlag = "--writer-child=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Must be handled before RUN_ALL_TESTS, or the child would run the whole suite and start
    // further children.
    if (arg.starts_with(kChildFlag)) {
      return obx::core::events::secondProcessMain(std::string(arg.substr(kChildFlag.size())));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

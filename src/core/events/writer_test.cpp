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

constexpr int kChildWrote = 10;
constexpr int kChildReadOnly = 11;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("obx-writer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    setVaultDatabasePathResolver(
        [dir = dir_](std::string_view vaultId) { return (dir / (std::string(vaultId) + ".db")).string(); });
  }
  void TearDown() override {
    resetWriterState();
    fs::remove_all(dir_);
  }

  std::string dbPath(const std::string& vaultId) const { return (dir_ / (vaultId + ".db")).string(); }

  // Runs this test program again as a second process of the program that opens the vault and tries
  // to write; returns its exit code.
  int runSecondProcess(const std::string& vaultId) const {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string arg = "--writer-child=" + dbPath(vaultId);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(WriterTest, WritesNeedTheWriterRole) {
  EXPECT_THROW(assertVaultWritable(), VaultReadOnlyError);
  try {
    assertVaultWritable();
  } catch (const VaultReadOnlyError& e) {
    EXPECT_STREQ(e.what(), "This vault is open for editing in another tab.");
  }
  EXPECT_EQ(acquireVaultWriterLock("v1"), WriterRole::Writer);
  EXPECT_NO_THROW(assertVaultWritable());
  EXPECT_NO_THROW(assertVaultWritable("v1"));
  EXPECT_THROW(assertVaultWritable("v2"), VaultReadOnlyError);
  releaseVaultWriterLock("v1");
  EXPECT_THROW(assertVaultWritable(), VaultReadOnlyError);
  EXPECT_EQ(getWriterState(), WriterRole::None);
}

TEST_F(WriterTest, AcquiringTwicePublishesOnce) {
  Recorder r;
  EXPECT_EQ(acquireVaultWriterLock("v1"), WriterRole::Writer);
  EXPECT_EQ(acquireVaultWriterLock("v1"), WriterRole::Writer);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[0].payload["tabId"], getTabId());
  EXPECT_EQ(r.events[0].category, "session");
  EXPECT_TRUE(fs::exists(dbPath("v1") + "-writer-lock"));
}

TEST_F(WriterTest, LockingPublishesReleasedThenLocked) {
  acquireVaultWriterLock("v1");
  Recorder r;
  releaseVaultWriterLock("v1", "idle");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type(), "WriterLockReleased");
  EXPECT_EQ(r.events[1].type(), "VaultLocked");
  EXPECT_EQ(r.events[1].payload["reason"], "idle");
  EXPECT_EQ(r.events[1].payload["tabId"], getTabId());
  releaseVaultWriterLock("v1");
  EXPECT_EQ(r.events.size(), 2u) << "nothing held, nothing published";
}

TEST_F(WriterTest, PromotionWhileWriterOrLocked) {
  Recorder r;
  EXPECT_FALSE(promoteToVaultWriter("v1"));
  acquireVaultWriterLock("v1");
  r.events.clear();
  EXPECT_TRUE(promoteToVaultWriter("v1"));
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(isWriterLockHeldElsewhere("v1"));
}

TEST_F(WriterTest, AcquiringAnotherVaultGivesUpTheFirstSilently) {
  acquireVaultWriterLock("v1");
  Recorder r;
  EXPECT_EQ(acquireVaultWriterLock("v2"), WriterRole::Writer);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[0].vaultId, "v2");
  EXPECT_EQ(runSecondProcess("v1"), kChildWrote) << "the first vault's lock was let go";
}

TEST_F(WriterTest, ASecondProcessCannotWriteWhileTheFirstHoldsTheRole) {
  ASSERT_EQ(acquireVaultWriterLock("v1"), WriterRole::Writer);
  EXPECT_EQ(runSecondProcess("v1"), kChildReadOnly);
  EXPECT_EQ(runSecondProcess("v2"), kChildWrote) << "other vaults are not affected";
  releaseVaultWriterLock("v1");
  EXPECT_EQ(runSecondProcess("v1"), kChildWrote);
}

TEST_F(WriterTest, AFollowerIsPromotedOnceTheOtherWriterLetsGo) {
  // Another process of the program holds the lock: an independent open file description stands in.
  const std::string lockPath = writerLockPathFor(dbPath("v1"));
  const int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  Recorder r;
  EXPECT_EQ(acquireVaultWriterLock("v1"), WriterRole::Follower);
  EXPECT_TRUE(isFollowerTab());
  EXPECT_TRUE(isWriterLockHeldElsewhere("v1"));
  EXPECT_THROW(assertVaultWritable(), VaultReadOnlyError);
  EXPECT_FALSE(promoteToVaultWriter("v1"));
  EXPECT_TRUE(isFollowerTab());
  EXPECT_TRUE(r.events.empty());

  ::close(other);
  EXPECT_FALSE(isWriterLockHeldElsewhere("v1"));
  EXPECT_TRUE(promoteToVaultWriter("v1"));
  EXPECT_NO_THROW(assertVaultWritable("v1"));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type(), "WriterLockAcquired");
  EXPECT_EQ(r.events[1].type(), "WriterLockTransferred");
  EXPECT_EQ(r.events[1].payload["fromTabId"], getTabId());
  EXPECT_EQ(r.events[1].payload["toTabId"], getTabId());
}

TEST_F(WriterTest, WithoutAKnownDatabaseLocationAcquiringFails) {
  setVaultDatabasePathResolver(nullptr);
  EXPECT_THROW(acquireVaultWriterLock("v1"), Error);
  EXPECT_EQ(getWriterState(), WriterRole::None);
}

// The second process: opens the vault whose database is at `dbPath` and tries to write.
int secondProcessMain(const std::string& dbPath) {
  setVaultDatabasePathResolver([dbPath](std::string_view) { return dbPath; });
  acquireVaultWriterLock("child-vault");
  try {
    assertVaultWritable();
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
    if (arg.starts_with(kChildFlag)) {
      return obx::core::events::secondProcessMain(std::string(arg.substr(kChildFlag.size())));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

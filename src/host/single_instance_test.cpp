/*
 * Checks how launch arguments are resolved, how socket paths differ between data folders, and how
 * two acquire calls behave on one path. The socket tests play both launches within one process, so
 * the lock has to conflict there too. The first instance listens before the second acquire, whose
 * message then arrives through the receiver on another thread.
 */
#include "host/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace obx::host {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ResolvesRelativeFilesAgainstTheSendersFolder) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  // Not every relative name counts as a file: notes.txt stays as it is, while home.obxbackup is
  // joined to the sender's folder. The result is also normalised, so sub/../x.OBXSHARE becomes
  // /data/me/x.OBXSHARE, and the upper-case ending still matches.
  const Case cases[] = {
      {"home.obxbackup", "/data/me/home.obxbackup"},
      {"sub/../x.OBXSHARE", "/data/me/x.OBXSHARE"},
      {"/abs/home.obxbackup", "/abs/home.obxbackup"},
      {"obx://open?x=1", "obx://open?x=1"},
      {"file:///tmp/a.obxbackup", "file:///tmp/a.obxbackup"},
      {"notes.txt", "notes.txt"},
      {"--flag", "--flag"},
  };
  for (const Case& c : cases) {
    HandOver handOver{{c.argument}, "/data/me"};
    EXPECT_EQ(resolveArguments(handOver), std::vector<std::string>{c.expected}) << c.argument;
  }
}

class SingleInstanceSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("obx-si-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "app.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(SingleInstanceSocket, SecondLaunchHandsOverToTheFirst) {
  auto first = SingleInstance::acquire(path_, {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first.value());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> received;
  ASSERT_TRUE(first.value()->listen([&](HandOver handOver) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(handOver));
    changed.notify_all();
  }));

  auto second = SingleInstance::acquire(path_, {{"a.obxbackup", "obx://x"}, "/home/me"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second.value()) << "a second launch must not become an instance";
  std::unique_lock lock(mutex);
  // The predicate also covers a message that arrived before the wait began; ten seconds is only
  // the upper limit.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"a.obxbackup", "obx://x"}));
  EXPECT_EQ(received[0].cwd, "/home/me");
}

TEST_F(SingleInstanceSocket, LockIsFreedWhenTheInstanceEndsAndAStaleSocketIsReplaced) {
  {
    // The inner block destroys this instance and must thereby release the lock, or the acquire
    // below would return null.
    auto first = SingleInstance::acquire(path_, {});
    ASSERT_TRUE(first && first.value());
    ASSERT_TRUE(first.value()->listen([](HandOver) {}));
  }
  // A socket file left behind by a crashed instance.
  { std::ofstream(path_) << ""; }
  auto next = SingleInstance::acquire(path_, {});
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next.value());
  EXPECT_TRUE(next.value()->listen([](HandOver) {}));
}

TEST(SingleInstanceSocketPath, UsesTheRuntimeFolderAndSeparatesDataFolders) {
  std::string a = singleInstanceSocketPath("app.id", "/data/a");
  std::string b = singleInstanceSocketPath("app.id", "/data/b");
  EXPECT_NE(a, b);
  EXPECT_NE(fs::path(a).filename().string().find("app.id-"), std::string::npos);
}

}  // namespace
}  // namespace obx::host

/*
 * Runs FsService on a real temporary folder and compares the permission bits of everything it
 * creates, through the constructor, both kinds of mkdir and writeFile.
 */
#include "platform/fs/fs_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/temp_dir_for_tests.h"

namespace obx::platform {
namespace {

namespace fs = std::filesystem;

// Gives 0 for a path that cannot be read, which matches none of the expected modes, so a missing
// entry fails the test.
unsigned modeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(FsService, FoldersAndFilesItMakesAreOwnerOnly) {
  testing_support::TempDir dir;
  // This folder does not exist yet, so its mode comes from the FsService constructor and not from
  // TempDir.
  const fs::path appData = dir / "app-data";
  FsService files(appData);
  files.mkdir("obx/vaults/v1/attachments", true);
  files.mkdir("obx/vaults/v1/micro-apps", false);
  files.writeFile("obx/vaults/v1/attachments/blob.bin", "sealed bytes");
  struct Case {
    fs::path path;
    unsigned mode;
  };
  for (const Case& c : {Case{appData, 0700}, Case{appData / "obx", 0700}, Case{appData / "obx/vaults", 0700},
                        Case{appData / "obx/vaults/v1", 0700}, Case{appData / "obx/vaults/v1/attachments", 0700},
                        Case{appData / "obx/vaults/v1/micro-apps", 0700},
                        Case{appData / "obx/vaults/v1/attachments/blob.bin", 0600}}) {
    EXPECT_EQ(modeOf(c.path), c.mode) << c.path;
  }
  EXPECT_THROW(files.mkdir("obx/vaults/v1/micro-apps", false), FsError);
}

}  // namespace
}  // namespace obx::platform

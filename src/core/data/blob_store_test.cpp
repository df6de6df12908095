/*
 * Runs the blob store and the path layout against real folders provided by DataEnv, and looks at
 * the disk directly to confirm what was written or removed. It covers the id rule, the life of a
 * blob, attempts to leave the data tree, size formatting and the choice of the root folder. The
 * last test changes environment variables of the whole process, so it has to clear or restore them
 * as it goes.
 */
#include "core/data/blob_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/data/data_test_support.h"

namespace obx::core::data {
namespace {

using testing_support::DataEnv;
namespace fs = std::filesystem;

// A valid id to vary: version digit 4 (in 41d3) and variant digit 9 (in 9a0c).
constexpr const char* kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

TEST(BlobStore, BlobIdRule) {
  const std::string u = kUuid;
  const std::string accepted[] = {u, u + ".12", u + ".0", "3F2504E0-4F89-11D3-BA0C-0305E82C3301"};
  // Among these are version 6 (61d3), variant c (ca0c), a last digit g that is not hex, an empty
  // or doubled chunk index, and a trailing NUL byte that a C-string comparison would miss.
  const std::string refused[] = {
      "",         u + ".x",  u + ".",  u + "..5", u + ".1.2", "3f2504e0-4f89-61d3-9a0c-0305e82c3301",
      "3f2504e0-4f89-41d3-ca0c-0305e82c3301", u + "/x", "a/" + u, u + "\\", u + std::string(1, '\0'),
      "../" + u,  u.substr(1), "3f2504e0-4f89-41d3-9a0c-0305e82c330g", "..",
  };
  for (const auto& id : accepted) EXPECT_NO_THROW(assertSafeBlobId(id)) << id;
  for (const auto& id : refused) {
    try {
      assertSafeBlobId(id);
      // Reached only if the id was accepted; the failure is then reported with the id.
      ADD_FAILURE() << id;
    } catch (const UnsafeBlobIdError& e) {
      EXPECT_STREQ(e.what(), "Invalid blob id.");
    }
  }
}

TEST(BlobStore, WriteReadDelete) {
  DataEnv env;
  BlobStore blobs(env.layout);
  const fs::path vaultDir = env.dir / "obx/vaults/v1a";
  EXPECT_EQ(blobs.getBlob("v1a", kUuid), std::nullopt);
  EXPECT_FALSE(fs::exists(vaultDir));  // reading creates no folder
  EXPECT_FALSE(blobs.deleteBlob("v1a", kUuid));

  // The length is given because the data starts with a NUL byte: 3 raw bytes plus the 6 of "
  // chunk" make 9.
  const std::string bytes("\x00\x01\xff chunk", 9);
  blobs.putBlob("v1a", std::string(kUuid) + ".0", bytes);
  blobs.putBlob("v1a", std::string(kUuid) + ".1", std::string("second"));
  EXPECT_TRUE(fs::is_regular_file(vaultDir / "attachments" / (std::string(kUuid) + ".0.bin")));
  auto read = blobs.getBlob("v1a", std::string(kUuid) + ".0");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), bytes);
  // Writing to an existing id replaces the content as a whole, leaving no tail of the longer old
  // data.
  blobs.putBlob("v1a", std::string(kUuid) + ".0", std::string("replaced"));
  read = blobs.getBlob("v1a", std::string(kUuid) + ".0");
  EXPECT_EQ(std::string(read->begin(), read->end()), "replaced");
  EXPECT_TRUE(blobs.deleteBlob("v1a", std::string(kUuid) + ".0"));
  // The second delete finds nothing and says so by returning false.
  EXPECT_FALSE(blobs.deleteBlob("v1a", std::string(kUuid) + ".0"));

  // deleteAllBlobs removes only .bin files; deleteBlobDatabase keeps a vault folder with micro-apps.
  std::ofstream(vaultDir / "attachments" / "keep.txt") << "x";
  blobs.deleteAllBlobs("v1a");
  EXPECT_EQ(blobs.getBlob("v1a", std::string(kUuid) + ".1"), std::nullopt);
  EXPECT_TRUE(fs::exists(vaultDir / "attachments" / "keep.txt"));
  fs::create_directories(env.dir / "obx/vaults/v1a/micro-apps/app1");
  // Unlike deleteAllBlobs, this also removes keep.txt along with the attachments folder.
  blobs.deleteBlobDatabase("v1a");
  EXPECT_FALSE(fs::exists(vaultDir / "attachments"));
  EXPECT_TRUE(fs::exists(vaultDir / "micro-apps/app1"));
  fs::remove_all(vaultDir / "micro-apps");
  // With micro-apps gone the vault folder is empty, so the same call now removes it too.
  blobs.deleteBlobDatabase("v1a");
  EXPECT_FALSE(fs::exists(vaultDir));
}

TEST(BlobStore, PathEscapesAreRefused) {
  DataEnv env;
  BlobStore blobs(env.layout);
  // A vault id can never leave the vaults folder.
  for (const char* vaultId : {"..", "../x", "a/b", "", "v1a%2F"}) {
    EXPECT_THROW(blobs.putBlob(vaultId, kUuid, std::string("x")), Error) << vaultId;
  }
  // A symbolic link planted inside the tree is never followed.
  const fs::path outside = env.dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(env.dir / "obx/vaults/v1a");
  // The link takes the place of the attachments folder, so both ids are valid and only the
  // file-system service can refuse the write.
  fs::create_directory_symlink(outside, env.dir / "obx/vaults/v1a/attachments");
  try {
    blobs.putBlob("v1a", kUuid, std::string("secret"));
    ADD_FAILURE() << "wrote through a link";
  } catch (const obx::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()), "forbidden path: obx/vaults/v1a/attachments/" + std::string(kUuid) + ".bin");
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_THROW(blobs.getBlob("v1a", kUuid), obx::platform::FsError);
  // Removing the vault's attachments removes the link itself, not what it points to.
  std::ofstream(outside / "file.bin") << "x";
  // This vault has no attachments folder, so the call returns without touching the linked one.
  blobs.deleteAllBlobs("v2b");
  env.fs.remove("obx/vaults/v1a/attachments", true);
  EXPECT_TRUE(fs::exists(outside / "file.bin"));

  // The file-system service keeps every path inside "obx".
  for (const char* path : {"/etc/passwd", "obx/../secret", "other/file", "obx/a/../../x", "", "obx\\x", "./../obx"}) {
    EXPECT_THROW(env.fs.exists(path), obx::platform::FsError) << path;
  }
  // A "." step inside the path is harmless and accepted, in contrast to the ".." steps above.
  EXPECT_NO_THROW(env.fs.exists("obx/./vaults"));
}

TEST(BlobStore, FormatStorageBytes) {
  // The values sit at the unit limits: 1572864 is 1.5 times 1048576, and 1048575 rounds up to
  // 1024.0 while still counted in KB. Negative and infinite sizes print as zero.
  const std::pair<double, const char*> cases[] = {
      {-1, "0 B"},      {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},
      {1572864, "1.5 MB"}, {2147483648.0, "2.00 GB"}, {1.0 / 0.0, "0 B"}, {1048575, "1024.0 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatStorageBytes(bytes), text) << bytes;
}

TEST(AppDataLayout, PathsAndRoot) {
  DataEnv env;
  EXPECT_EQ(env.layout.vaultAttachmentsDir("v1a"), "obx/vaults/v1a/attachments");
  // The slash in the app id is encoded, so the id stays a single folder name.
  EXPECT_EQ(env.layout.vaultMicroAppBundleDir("v1a", "my app/1"), "obx/vaults/v1a/micro-apps/my%20app%2F1");
  EXPECT_EQ(env.layout.vaultSqliteConnectionString("v1a"), "sqlite:" + (env.dir.path() / "obx/vaults/v1a.db").string());
  env.layout.ensureVaultDirs("v1a");
  // A sibling of the vaults folder, so that the root still has content when
  // removeHostAppDataRoot() runs.
  fs::create_directories(env.dir / "obx/device");
  env.layout.removeHostVaultsAppDataTree();
  EXPECT_FALSE(fs::exists(env.dir / "obx/vaults"));
  env.layout.removeHostAppDataRoot();
  EXPECT_FALSE(fs::exists(env.dir / "obx"));
  env.layout.removeHostAppDataRoot();  // nothing there: still no failure

  setenv("OBX_DATA_DIR", "/tmp/obx-override", 1);
  EXPECT_EQ(resolveAppDataDir(), fs::path("/tmp/obx-override"));
  // OBX_DATA_DIR takes precedence, so it must be gone before the next variable can have an effect;
  // the same holds for XDG_DATA_HOME before HOME.
  unsetenv("OBX_DATA_DIR");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(resolveAppDataDir(), fs::path("/data/home") / std::string(kApplicationIdentifier));
  unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string savedHome = home ? home : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(resolveAppDataDir(), fs::path("/home/u/.local/share") / std::string(kApplicationIdentifier));
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace obx::core::data

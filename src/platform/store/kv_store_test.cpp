/*
 * Checks the depth limit from both sides: files written by hand are read or refused by the
 * constructor, and set refuses what a later read could not take. Each test works in its own
 * temporary folder.
 */
#include "platform/store/kv_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/temp_dir_for_tests.h"

namespace obx::platform {
namespace {

using nlohmann::json;

// Builds arrays nested to the given depth: 3 gives [[[]]].
std::string nestedText(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void writeText(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on file before a store
  // reads it.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(KvStore, StoreFilesAreReadThroughTheBoundedParse) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "prefs.json";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The enclosing object adds a level: 255 arrays make 256 in the file and are read, 256 make 257
  // and are not.
  const std::vector<Case> cases = {
      {"within the limit", "{\"k\":" + nestedText(255) + "}", true},
      {"one level too deep", "{\"k\":" + nestedText(256) + "}", false},
      {"65,400 levels", "{\"k\":" + nestedText(65400) + "}", false},
      {"not an object", "[1]", false},
  };
  for (const Case& c : cases) {
    writeText(file, c.text);
    if (c.reads) {
      EXPECT_EQ(KvStore(file).get("k"), json::parse(nestedText(255))) << c.name;
    } else {
      // Braces matter here: KvStore(file); as a statement would declare a variable named file.
      EXPECT_THROW(KvStore{file}, FsError) << c.name;
    }
  }
}

TEST(KvStore, AcceptsOnlyValuesItCanSaveAndReadAgain) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "prefs.json";
  KvStore store(file);
  store.set("kept", json::parse(nestedText(255)));
  try {
    store.set("refused", json::parse(nestedText(256)));
    ADD_FAILURE() << "a value the file cannot hold was accepted";
  } catch (const FsError& error) {
    EXPECT_STREQ(error.what(), "failed to set a value in store file prefs.json: JSON nested deeper than 255 levels");
  }
  EXPECT_EQ(store.keys(), std::vector<std::string>{"kept"});
  store.save();
  EXPECT_EQ(KvStore(file).get("kept"), json::parse(nestedText(255)));
}

}  // namespace
}  // namespace obx::platform

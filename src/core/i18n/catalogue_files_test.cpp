// Checks the eight catalogue files against the key list: every catalogue holds exactly the listed
// keys as texts (nothing else, no deeper than five levels), uses only the listed placeholder names
// (a translation never more than its English text), keeps the plural constructs and the language
// names, and is a translation rather than a copy of English.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/i18n/locale.h"

namespace obx::core::i18n {
namespace {

// The source folder is supplied by the build as a macro, so the tests read the catalogues in the
// source tree.
const std::string kDir = std::string(OBX_SOURCE_DIR) + "/src/core/i18n/catalogues/";

// A file that can't be opened is recorded as a failure and read as an empty text. The check is an
// EXPECT because the fatal ASSERT forms work only in functions that return nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so they don't count as keys.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct Leaf {
  std::string key;
  std::string text;
};

// Flattens a catalogue in file order, recording every value that is not a text or a group.
void flatten(const nlohmann::ordered_json& node, const std::string& path, int depth,
             std::vector<Leaf>& leaves, std::vector<std::string>& faults) {
  // Depth is 1 for the top-level names, so "a.b.c.d.e" passes at depth 5 and a sixth part is
  // reported. Faults are collected, not thrown, so one run shows them all.
  for (const auto& [name, value] : node.items()) {
    const std::string key = path.empty() ? name : path + "." + name;
    if (depth > 5) faults.push_back(key + ": deeper than five levels");
    if (value.is_string()) {
      leaves.push_back({key, value.get<std::string>()});
    } else if (value.is_object()) {
      if (value.empty()) faults.push_back(key + ": empty section");
      flatten(value, key, depth + 1, leaves, faults);
    } else {
      faults.push_back(key + ": not a text or a section");
    }
  }
}

// The same texts held twice: the list keeps the file order for the order check, and the map serves
// lookups by key.
struct Loaded {
  std::vector<Leaf> leaves;
  std::map<std::string, std::string> texts;
};

Loaded load(std::string_view code) {
  Loaded out;
  // The ordered JSON type keeps members as they stand in the file. The default type sorts them by
  // name, which would make the order check meaningless.
  const auto json = nlohmann::ordered_json::parse(readFile(kDir + std::string(code) + ".json"));
  EXPECT_TRUE(json.is_object());
  std::vector<std::string> faults;
  flatten(json, "", 1, out.leaves, faults);
  for (const auto& fault : faults) ADD_FAILURE() << code << ": " << fault;
  for (const auto& leaf : out.leaves) out.texts[leaf.key] = leaf.text;
  return out;
}

// Matches braces that hold nothing but a name, as in "{name}"; a space or a comma inside prevents
// the match.
const std::regex& placeholderPattern() {
  static const std::regex re(R"(\{([A-Za-z0-9_]+)\})");
  return re;
}
// Group 1 is the value name and group 2 the run of branches. "{count, plural, one {# item} other
// {# items}}" gives "count" and " one {# item} other {# items}". A branch text can't itself
// contain braces, so a placeholder nested in a branch stops the match.
const std::regex& pluralPattern() {
  static const std::regex re(R"(\{\s*([A-Za-z0-9_]+)\s*,\s*plural\s*,((?:\s*[a-z]+\s*\{[^{}]*\})+)\s*\})");
  return re;
}

// Every value name a text uses, in placeholders and plural constructs.
std::set<std::string> valueNames(const std::string& text) {
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholderPattern()), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), pluralPattern()), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

const std::set<std::string> kPluralKeys = {
    "assets.form.crypto.wordCount",      "microApps.backup.missingBundles",
    "shell.globalSearch.resultsAnnouncement", "shell.globalSearch.pendingInbox",
    "tags.filterPickerUsage",            "tags.hub.itemCount"};

class CatalogueFileTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  // A fatal failure here skips the test body, which would otherwise try to parse an empty text.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kDir + std::string(GetParam()) + ".json"))
        << "missing catalogue " << GetParam() << ".json";
  }
};

TEST(CatalogueKeyList, IsUniqueAndHasNoSectionThatIsAlsoAText) {
  const auto keys = readLines(kDir + "keys.txt");
  // An exact count, so adding or removing a key means changing this number too; the same goes for
  // the placeholder count below.
  EXPECT_EQ(keys.size(), 3335u);
  const std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  for (const auto& key : keys) {
    // Tries each proper prefix of the key: for "a.b.c" these are "a" and "a.b". Neither may be a
    // listed text, since a JSON name can't hold both a text and a section.
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      EXPECT_FALSE(unique.count(key.substr(0, dot))) << key << " sits under a text";
    }
  }
  EXPECT_EQ(readLines(kDir + "placeholders.txt").size(), 81u);
}

TEST_P(CatalogueFileTest, HasExactlyTheListedKeysInOrder) {
  const auto keys = readLines(kDir + "keys.txt");
  const Loaded catalogue = load(GetParam());
  std::vector<std::string> actual;
  for (const auto& leaf : catalogue.leaves) actual.push_back(leaf.key);
  const std::set<std::string> expectedSet(keys.begin(), keys.end());
  const std::set<std::string> actualSet(actual.begin(), actual.end());
  for (const auto& key : keys) EXPECT_TRUE(actualSet.count(key)) << GetParam() << " lacks " << key;
  for (const auto& key : actual) EXPECT_TRUE(expectedSet.count(key)) << GetParam() << " has extra " << key;
  // Order is compared only when both sets agree. Otherwise one missing key would shift all that
  // follow and bury the useful message.
  if (actualSet == expectedSet) {
    EXPECT_EQ(actual, keys) << GetParam() << ": keys out of catalogue order";
  }
}

TEST_P(CatalogueFileTest, TextsAreNonEmptyAndUseOnlyListedValueNames) {
  const auto allowedLines = readLines(kDir + "placeholders.txt");
  const std::set<std::string> allowed(allowedLines.begin(), allowedLines.end());
  const Loaded english = load("en");
  const Loaded catalogue = load(GetParam());
  for (const auto& [key, text] : catalogue.texts) {
    EXPECT_FALSE(text.empty()) << GetParam() << " " << key;
    EXPECT_EQ(text.find('<'), std::string::npos) << GetParam() << " " << key << " contains markup";
    const auto names = valueNames(text);
    for (const auto& name : names) {
      EXPECT_TRUE(allowed.count(name)) << GetParam() << " " << key << " uses unknown {" << name << "}";
    }
    // Checks one direction: a translation may leave out a value that the English text uses, but
    // may not add one.
    if (GetParam() != "en" && english.texts.count(key)) {
      const auto englishNames = valueNames(english.texts.at(key));
      for (const auto& name : names) {
        EXPECT_TRUE(englishNames.count(name))
            << GetParam() << " " << key << " uses {" << name << "} that the English text lacks";
      }
    }
  }
}

TEST_P(CatalogueFileTest, PluralConstructsSitExactlyInTheSixPluralTexts) {
  const Loaded catalogue = load(GetParam());
  for (const auto& [key, text] : catalogue.texts) {
    std::smatch m;
    const bool hasConstruct = std::regex_search(text, m, pluralPattern());
    if (kPluralKeys.count(key)) {
      // Fatal, because the lines below read the match groups.
      ASSERT_TRUE(hasConstruct) << GetParam() << " " << key << ": " << text;
      EXPECT_EQ(m[1], "count") << GetParam() << " " << key;
      EXPECT_TRUE(std::regex_search(std::string(m[2]), std::regex(R"(\bother\s*\{)")))
          << GetParam() << " " << key << " has no branch other";
    } else {
      EXPECT_FALSE(hasConstruct) << GetParam() << " " << key;
      // A plain search as a second net: it also finds a construct too malformed for the pattern,
      // such as one with nested braces.
      EXPECT_EQ(text.find(", plural,"), std::string::npos) << GetParam() << " " << key;
    }
  }
}

TEST_P(CatalogueFileTest, NamesEachLanguageInItself) {
  const Loaded catalogue = load(GetParam());
  // Each language's own name is expected unchanged in every catalogue, so a reader can find their
  // language whatever the current one is.
  for (const auto& info : kLocales) {
    const std::string key = "settings.language." + std::string(info.catalogueKey);
    ASSERT_TRUE(catalogue.texts.count(key)) << key;
    EXPECT_EQ(catalogue.texts.at(key), info.ownName) << GetParam() << " " << key;
  }
  EXPECT_EQ(catalogue.texts.at("about.productName"), "Obx Vault");
}

TEST_P(CatalogueFileTest, TranslationIsNotACopyOfEnglish) {
  if (GetParam() == "en") GTEST_SKIP() << "the source language";
  const Loaded english = load("en");
  const Loaded catalogue = load(GetParam());
  // The limit is an eighth of the texts in whole numbers: 3335 / 8 gives 416, so at most 415 may
  // equal the English.
  std::size_t same = 0;
  for (const auto& [key, text] : catalogue.texts) {
    auto it = english.texts.find(key);
    if (it != english.texts.end() && it->second == text) ++same;
  }
  // Product names, codes, developer texts and the language names legitimately stay in English.
  EXPECT_LT(same, catalogue.texts.size() / 8) << GetParam() << ": " << same << " texts equal the English";
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, CatalogueFileTest,
                         ::testing::Values("en", "ja", "de", "fr", "es", "ko", "zh-TW", "zh-CN"),
                         [](const auto& info) {
                           // Test names may not contain a hyphen, so "zh-TW" becomes "zhTW".
                           std::string name(info.param);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace obx::core::i18n

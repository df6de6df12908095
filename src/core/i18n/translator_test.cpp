/*
 * Tests the translator's lookups, language switches, failures and threading, mostly with a fake
 * source whose loads can be counted, made to fail or held open. Holding a load is what lets the
 * threading tests observe a switch or a load halfway through. The last tests use the built-in
 * catalogues instead, and one of them changes the program-wide translator and sets it back.
 */
#include "core/i18n/translator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::core::i18n {
namespace {

using nlohmann::json;

// The "odd" entries are texts here but a number and a list in the German catalogue, and
// "onlyEnglish" is absent there, so each kind of fallback has a case.
const char* const kEnglish = R"({
  "greet": {"hello": "Hello {name}", "bye": "Bye", "onlyEnglish": "Only English"},
  "count": {"items": "{count, plural, one {# item} other {# items}}"},
  "odd": {"number": "Number as text", "list": "List as text"}
})";
const char* const kGerman = R"({
  "greet": {"hello": "Hallo {name}", "bye": "Tschüss"},
  "count": {"items": "{count, plural, one {# Eintrag} other {# Einträge}}"},
  "odd": {"number": 5, "list": ["x"]}
})";

// A catalogue source over fixed texts that counts its loads and can be made to fail or wait.
struct FakeSource {
  // The French entry is broken JSON: the source delivers it without complaint and the failure
  // comes from parsing.
  std::map<std::string, std::string, std::less<>> texts{{"en", kEnglish}, {"de", kGerman}, {"fr", "{not json"}};
  // Counts loads other than English, including those that go on to fail. Atomic because loads may
  // run on worker threads.
  std::atomic<int> loads{0};
  std::atomic<bool> fail{false};
  std::mutex mutex;
  std::condition_variable cv;
  // Both flags are guarded by the mutex, and changes that a thread may be waiting for are
  // announced through cv.
  bool holding = false;
  bool entered = false;

  // The returned function keeps a pointer to this object, so the fake must outlive the translator;
  // the tests declare it first.
  CatalogueSource source() {
    return [this](std::string_view code) -> std::string {
      // English is neither counted nor held, because the Translator constructor loads it on the
      // test's own thread.
      if (code != "en") {
        ++loads;
        std::unique_lock lock(mutex);
        // Announced before waiting, so waitEntered returns while the load is still held open.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return !holding; });
      }
      if (fail) throw std::runtime_error("offline");
      auto it = texts.find(code);
      if (it == texts.end()) throw std::runtime_error("no module");
      return it->second;
    };
  }
  // Clearing entered makes the next waitEntered wait for a new load instead of an earlier one.
  void hold() {
    std::lock_guard lock(mutex);
    holding = true;
    entered = false;
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    cv.notify_all();
  }
};

TEST(TranslatorTest, LooksUpWithFallbacks) {
  FakeSource fake;
  Translator t(fake.source());
  // Lookups never load a catalogue themselves, so German has to be loaded before the table runs;
  // French is deliberately left out.
  ASSERT_TRUE(t.setUiLocale("de"));
  struct Case {
    std::string locale, key;
    json values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"de", "greet.hello", {{"name", "Ana"}}, "Hallo Ana"},
      {"de", "greet.hello", nullptr, "Hallo {name}"},
      {"de", "greet.onlyEnglish", nullptr, "Only English"},  // missing: English
      {"de", "greet.nowhere", nullptr, "greet.nowhere"},     // missing in English too: the key
      {"de", "greet", nullptr, "greet"},                     // a section is not a text
      {"de", "greet.hello.deeper", nullptr, "greet.hello.deeper"},
      {"de", "odd.number", nullptr, "Number as text"},       // a non-text value falls back
      {"de", "odd.list", nullptr, "List as text"},
      {"de", "", nullptr, ""},
      {"de", "count.items", {{"count", 1}}, "1 Eintrag"},
      {"de", "count.items", {{"count", 4}}, "4 Einträge"},
      {"fr", "greet.hello", {{"name", "Léa"}}, "Hello Léa"},  // not loaded: English
      {"en", "count.items", {{"count", 1}}, "1 item"},
  };
  // The language is passed per case, so the current language plays no part until the last check.
  for (const auto& c : cases) {
    EXPECT_EQ(t.translateWithLocale(c.locale, c.key, c.values), c.expected) << c.locale << " " << c.key;
  }
  EXPECT_EQ(t.translate("greet.bye"), "Tschüss");
}

TEST(TranslatorTest, SwitchingLoadsOnceAndReportsChanges) {
  FakeSource fake;
  Translator t(fake.source());
  std::vector<std::string> changes;
  t.onLocaleChanged([&](const std::string& code) { changes.push_back(code); });
  EXPECT_EQ(t.getUiLocale(), "en");
  EXPECT_TRUE(t.setUiLocale("en"));  // already current: nothing to load
  // Zero although English was loaded by the constructor, as the fake leaves English out of its
  // count.
  EXPECT_EQ(fake.loads, 0);
  EXPECT_EQ(t.getLoadedLocaleCatalog("de"), nullptr);
  EXPECT_TRUE(t.setUiLocale("de"));
  EXPECT_TRUE(t.setUiLocale("en"));
  EXPECT_TRUE(t.setUiLocale("de"));
  EXPECT_EQ(fake.loads, 1);  // kept after the first load
  EXPECT_NE(t.getLoadedLocaleCatalog("de"), nullptr);
  // Switching to the language already current reported nothing, so the first entry is "de".
  EXPECT_EQ(changes, (std::vector<std::string>{"de", "en", "de"}));
  EXPECT_FALSE(t.isUiLocaleSwitching());
  // Compares the pointers: the English catalogue is stored in loaded_ as the same object, not
  // parsed twice.
  EXPECT_EQ(t.getEnglishCatalog(), t.getLoadedLocaleCatalog("en"));
}

TEST(TranslatorTest, AFailedLoadChangesNothingAndIsRetried) {
  FakeSource fake;
  Translator t(fake.source());
  // Set after the translator is built, because the flag would make the English load fail as well.
  fake.fail = true;
  EXPECT_FALSE(t.setUiLocale("de"));
  EXPECT_EQ(t.getUiLocale(), "en");
  EXPECT_FALSE(t.isUiLocaleSwitching());
  EXPECT_EQ(t.getLoadedLocaleCatalog("de"), nullptr);
  try {
    t.loadLocaleCatalog("de");
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& e) {
    // The fake throws a plain runtime_error, so this code shows that the translator wrapped it.
    EXPECT_EQ(e.code(), "locale_load_failed");
  }
  fake.fail = false;
  EXPECT_TRUE(t.setUiLocale("de"));
  // One load for the failed switch, one for the failed direct call and one for the switch that
  // succeeded; a failure is not remembered.
  EXPECT_EQ(fake.loads, 3);
  // A module that is not a catalogue fails the same way.
  EXPECT_FALSE(t.setUiLocale("fr"));
  // The failed switch leaves the earlier language current rather than going back to English.
  EXPECT_EQ(t.getUiLocale(), "de");
  // Codes outside the eight fail at once, without loading.
  const int before = fake.loads;
  EXPECT_FALSE(t.setUiLocale("pt"));
  EXPECT_THROW(t.loadLocaleCatalog("zh"), Error);
  EXPECT_EQ(fake.loads, before);
}

TEST(TranslatorTest, ConcurrentLoadsShareOneLoad) {
  FakeSource fake;
  Translator t(fake.source());
  // Must come before the thread starts, or the load could finish before the second caller exists.
  fake.hold();
  std::shared_ptr<const Catalogue> a, b;
  std::thread first([&] { a = t.loadLocaleCatalog("de"); });
  // From here the first caller is inside the source, so its load is already registered for others
  // to join.
  fake.waitEntered();
  std::thread second([&] { b = t.loadLocaleCatalog("de"); });
  // The result does not depend on this pause: a later second caller would find the finished
  // catalogue and the count would still be 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the second caller reach the load
  fake.release();
  first.join();
  second.join();
  EXPECT_EQ(fake.loads, 1);
  ASSERT_NE(a, nullptr);
  // Both callers get the same object, not two equal copies.
  EXPECT_EQ(a, b);
}

TEST(TranslatorTest, ASecondSwitchDuringASwitchIsRefused) {
  FakeSource fake;
  Translator t(fake.source());
  fake.hold();
  bool switched = false;
  std::thread worker([&] { switched = t.setUiLocale("de"); });
  // The switching flag is set before the load begins, so once the source is entered the next
  // checks cannot run too early.
  fake.waitEntered();
  EXPECT_TRUE(t.isUiLocaleSwitching());
  // English is still the current language, yet the answer is false, because a running switch is
  // tested first.
  EXPECT_FALSE(t.setUiLocale("en"));
  EXPECT_EQ(t.getUiLocale(), "en");
  fake.release();
  worker.join();
  // Read only after the join, so the worker's write to the plain bool is complete.
  EXPECT_TRUE(switched);
  EXPECT_EQ(t.getUiLocale(), "de");
  EXPECT_FALSE(t.isUiLocaleSwitching());
}

TEST(TranslatorTest, StartsInAnUnloadedLanguageAndFallsBackToEnglish) {
  FakeSource fake;
  Translator t(fake.source(), "de");
  EXPECT_EQ(t.getUiLocale(), "de");
  // The start language is recorded but not loaded, so the English text is used.
  EXPECT_EQ(t.translate("greet.bye"), "Bye");
  Translator unsupported(fake.source(), "xx");
  EXPECT_EQ(unsupported.getUiLocale(), "en");
}

TEST(TranslatorTest, WithoutEnglishThereIsNoTranslator) {
  // The text is valid JSON but an array instead of an object, and the constructor lets the error
  // out.
  EXPECT_THROW(Translator([](std::string_view) -> std::string { return "[]"; }), Error);
}

TEST(TranslatorTest, EngineErrorsCarryTheCatalogueTextOfTheCurrentLanguage) {
  const Error english = catalogueError("vault_locked", "assets.error.vaultLocked");
  EXPECT_EQ(english.code(), "vault_locked");
  EXPECT_STREQ(english.what(), "Vault is locked.");
  // This changes the one translator shared by the whole process, so the last line of the test sets
  // English again for whatever runs later.
  ASSERT_TRUE(translator().setUiLocale("de"));
  const Error german = catalogueError("encrypt_failed", "assets.error.encryptFailed", {{"message", "x"}});
  EXPECT_STREQ(german.what(), "Verschlüsselung fehlgeschlagen: x");
  ASSERT_TRUE(translator().setUiLocale("en"));
}

// Every language is built in and loads.
TEST(TranslatorTest, EveryBuiltInLanguageLoads) {
  Translator t;
  for (const char* code : {"en", "ja", "de", "fr", "es", "ko", "zh-TW", "zh-CN"}) {
    const auto catalogue = t.loadLocaleCatalog(code);
    ASSERT_NE(catalogue, nullptr) << code;
    // Equal sizes show that no language has fewer or more entries than English.
    EXPECT_EQ(catalogue->size(), t.getEnglishCatalog()->size()) << code;
  }
}

// The cases shared with the interface's runtime, against the catalogues the program carries.
TEST(TranslatorTest, SharedCasesOnTheBuiltInCatalogues) {
  std::ifstream in(std::string(OBX_SOURCE_DIR) + "/src/core/i18n/testdata/translate_cases.json");
  ASSERT_TRUE(in);
  const json cases = json::parse(in);
  Translator t;
  for (const auto& c : cases) {
    const std::string locale = c.at("locale");
    // Loaded first, because a lookup in an unloaded language would quietly give the English text.
    ASSERT_NO_THROW(t.loadLocaleCatalog(locale)) << locale;
    // A case without "values" passes null, which returns the text unformatted.
    EXPECT_EQ(t.translateWithLocale(locale, c.at("key").get<std::string>(), c.value("values", json())),
              c.at("expected").get<std::string>())
        << c.dump();
  }
}

}  // namespace
}  // namespace obx::core::i18n

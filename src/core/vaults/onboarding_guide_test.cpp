/*
 * Checks the guide's reading and patch functions on metadata built by hand, without a vault or a
 * database. `metaOf` builds the stored fields, `readOnboardingGuide` turns them into a guide, and
 * the resulting patch is compared whole. `vaultRecords` stands in for the vault's records when a
 * patch depends on whether the first asset still exists and is a note. Because patches are
 * compared as complete objects, an extra field fails a case just as a missing one does.
 */
#include "core/vaults/onboarding_guide.h"

#include <gtest/gtest.h>

#include <map>

namespace obx::core::vaults {
namespace {

using Json = nlohmann::json;

// The ids are dumped to text because the metadata holds the list as a string. A persona or first
// asset that isn't given leaves its key out altogether, instead of storing null.
Json metaOf(std::optional<std::string> persona, std::string status, Json ids, std::optional<std::string> first) {
  Json meta = {{"displayName", "Home"}, {"onboardingGuideStatus", status}, {"onboardingChecklistCompletedIds", ids.dump()}};
  if (persona) meta["onboardingPersonaId"] = *persona;
  if (first) meta["onboardingFirstAssetId"] = *first;
  return meta;
}

// Records of the vault by id: "n1" is a note, "b1" a bank record; anything else is gone.
LiveCategoryOf vaultRecords() {
  return [](const std::string& id) -> std::optional<std::string> {
    static const std::map<std::string, std::string> records = {{"n1", "note"}, {"b1", "bank"}};
    auto it = records.find(id);
    return it == records.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(OnboardingGuide, ReadsStoredFieldsAndDropsWhatItCannotUse) {
  Json meta = metaOf("note", "bogus", Json::array(), "n1");
  // Of the four elements one survives: the number and the null aren't text, and the second id
  // repeats the first.
  meta["onboardingChecklistCompletedIds"] = R"(["note-first-secure", 7, null, "note-first-secure"])";
  meta["onboardingGuideUpdatedAt"] = 42;
  const auto guide = readOnboardingGuide(meta);
  EXPECT_EQ(guide.status, "pending");
  EXPECT_EQ(guide.completedIds, std::vector<std::string>{"note-first-secure"});
  EXPECT_TRUE(guide.createDone());
  EXPECT_FALSE(guide.shareDone());
  EXPECT_EQ(guide.updatedAt, 42);

  // Unreadable text must give an empty list and not throw.
  meta["onboardingChecklistCompletedIds"] = "not json";
  EXPECT_TRUE(readOnboardingGuide(meta).completedIds.empty());
  EXPECT_EQ(readOnboardingGuide(Json::object()).persona(), "note");
}

TEST(OnboardingGuide, NormalisesOlderAndStaleGuides) {
  struct Case {
    const char* name;
    Json meta;
    // No value means that nothing needs writing, which differs from an empty patch.
    std::optional<Json> patch;
  };
  // The first asset decides most of these: "n1" is a live note, "b1" a live record of the wrong
  // category, and "gone" is not found. The last two cases use "b1" and "gone" with both steps
  // done, and must still yield no patch.
  const Case cases[] = {
      {"new vault gets the note persona", metaOf(std::nullopt, "pending", Json::array(), std::nullopt),
       Json{{"onboardingPersonaId", "note"}}},
      {"note guide with its note untouched", metaOf("note", "in_progress", Json::array({"note-first-secure"}), "n1"), std::nullopt},
      {"note guide whose first asset was deleted", metaOf("note", "in_progress", Json::array({"note-first-secure"}), "gone"),
       Json{{"onboardingFirstAssetId", nullptr}, {"onboardingChecklistCompletedIds", "[]"}}},
      {"note guide whose first asset became a bank record", metaOf("note", "in_progress", Json::array({"note-first-secure"}), "b1"),
       Json{{"onboardingFirstAssetId", nullptr}, {"onboardingChecklistCompletedIds", "[]"}}},
      {"older bank guide with a bank record", metaOf("bank", "in_progress", Json::array({"bank-primary-checking"}), "b1"),
       Json{{"onboardingPersonaId", "note"}, {"onboardingFirstAssetId", nullptr}, {"onboardingChecklistCompletedIds", "[]"}}},
      {"older bank guide, link shared, whose first asset is a note",
       metaOf("bank", "in_progress", Json::array({"onboarding-share-first-asset"}), "n1"),
       Json{{"onboardingPersonaId", "note"},
            {"onboardingFirstAssetId", "n1"},
            {"onboardingChecklistCompletedIds", R"(["onboarding-share-first-asset","note-first-secure"])"}}},
      {"older guide with both of its steps done left alone",
       metaOf("bank", "in_progress", Json::array({"bank-primary-checking", "onboarding-share-first-asset"}), "b1"), std::nullopt},
      {"finished guide left alone",
       metaOf("note", "completed", Json::array({"note-first-secure", "onboarding-share-first-asset"}), "gone"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeOnboardingPatch(readOnboardingGuide(c.meta), vaultRecords()), c.patch);
  }
}

TEST(OnboardingGuide, CompletingStepsMovesTheStatus) {
  struct Case {
    const char* name;
    Json meta;
    const char* id;
    std::optional<std::string> first;
    // The exact patch expected. When it has no status key, the stored status must stay as it is.
    Json patch;
  };
  // The cases follow the guide's course: the first step takes it from pending to in progress, the
  // second completes it. Repeating a step in a guide already in progress rewrites the same list
  // and leaves the status out.
  const Case cases[] = {
      {"the note moves a pending guide on", metaOf("note", "pending", Json::array(), std::nullopt), "note-first-secure",
       "n1",
       {{"onboardingChecklistCompletedIds", R"(["note-first-secure"])"},
        {"onboardingFirstAssetId", "n1"},
        {"onboardingGuideStatus", "in_progress"}}},
      {"the shared link completes it", metaOf("note", "in_progress", Json::array({"note-first-secure"}), "n1"),
       "onboarding-share-first-asset", std::nullopt,
       {{"onboardingChecklistCompletedIds", R"(["note-first-secure","onboarding-share-first-asset"])"},
        {"onboardingGuideStatus", "completed"}}},
      {"an id given twice is kept once", metaOf("note", "in_progress", Json::array({"note-first-secure"}), "n1"),
       "note-first-secure", std::nullopt,
       {{"onboardingChecklistCompletedIds", R"(["note-first-secure"])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guide passes through the reader first, so the stored text form is covered together with
    // the patch.
    EXPECT_EQ(completeChecklistItemPatch(readOnboardingGuide(c.meta), c.id, c.first), c.patch);
  }
}

}  // namespace
}  // namespace obx::core::vaults

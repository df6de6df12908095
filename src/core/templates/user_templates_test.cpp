/*
 * Runs saving, deleting and importing of user templates against a store and a preset repository
 * that share one vault database. The fixture loads the vault's templates before each test body,
 * which then changes the vault through the functions under test or, for records, through raw SQL.
 * Refusals are compared by their text, and lookups in the store show what was or was not kept. The
 * import tests build a file as JSON, alter one part of it and hand it back as text.
 */
#include "core/templates/user_templates.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/templates/display_profiles.h"
#include "core/templates/template_artifact.h"
#include "core/templates/templates_test_support.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

constexpr const char* kUserVault = "vaulta";

// A title and a notes field, enough for a save to succeed. The blank description and the formStack
// profile both come back as null from a save, which SaveCreatesAndEditKeepsTheSlug relies on.
json petInput(const std::string& slug = "pet-record", const std::string& label = "Pet record") {
  return json{{"slug", slug},
              {"label", label},
              {"description", " "},
              {"fields", json::array({{{"type", "title"}, {"label", "Name"}, {"required", true}},
                                      {{"type", "notes"}, {"label", "Vet notes"}}})},
              {"displayProfile", "formStack"},
              {"displayBindings", json::array()}};
}

class UserTemplatesTest : public ::testing::Test {
 protected:
  // Declared before the store and the repository because both are built from env.client, and
  // members are initialised in the order of their declaration.
  data::testing_support::DataEnv env;
  CategoryTemplateStore store{env.client, [] { return std::int64_t{1000}; }};
  DisplayPresetRepository presets{env.client, [] { return std::int64_t{1000}; }};

  // Lookups such as findBySlug take no vault id, so the vault is loaded into the store here,
  // before any test body uses it.
  void SetUp() override { store.loadCategoryTemplates(kUserVault); }
  // Saves and imports refuse by throwing, so their text is read through this. Deletion reports its
  // refusal in the result instead.
  static std::string errorOf(const std::function<void()>& fn) { return testing::thrown(fn); }
  // The state picks the end of the SQL: "trashed" gives tat 5 and arc NULL, "archived" gives tat
  // NULL and arc 5, and any other word leaves both NULL. The row bypasses the store, so a delete
  // can only learn of it from the database.
  void addItem(const std::string& id, const std::string& category, const char* state) {
    env.client.openVaultDb(kUserVault).execute(
        std::string("INSERT INTO asset_items (id, cat, tit, enc, iv, uat, tat, arc) VALUES (?, ?, 't', 'e', 'i', 1, ") +
            (std::string(state) == "trashed" ? "5, NULL)" : std::string(state) == "archived" ? "NULL, 5)" : "NULL, NULL)"),
        {id, category});
  }
  // The artifact is written out as text first, so an import here starts from parsing, as it does
  // for a real file. The artifact itself is built before the guard, so a throw from a builder
  // would not be taken for a refusal.
  std::string importError(const json& artifact) {
    return errorOf([&] { importTemplateArtifactFile(store, presets, kUserVault, artifact.dump()); });
  }
  json categoryFile(const json& category, const std::string& packId = "user-x") {
    return buildCategoryTemplateArtifact(category, {packId, "user", "X", "2.0.0"});
  }
};

TEST_F(UserTemplatesTest, SlugChecksInOrder) {
  // Enabling this pack puts the slug "totp" in use, so it gets the in-use text. The pack for
  // "crypto" is not enabled, so that slug gets the reserved text instead.
  store.enableOfficialPack(kUserVault, "obx-template-totp");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bad Slug", "Invalid category slug \"Bad Slug\""},
      {"note", "Slug \"note\" is reserved for a built-in template"},
      {"crypto", "Slug \"crypto\" is reserved for an official template pack"},
      {"totp", "Category slug \"totp\" is already in use"},
  };
  for (const auto& [slug, text] : cases) {
    EXPECT_EQ(errorOf([&] { saveUserCategoryTemplate(store, kUserVault, petInput(slug), "create"); }), text) << slug;
    // Edit mode lets through only a user template of the same slug, and none of these slugs is
    // one, so both modes must give the same text.
    EXPECT_EQ(errorOf([&] { saveUserCategoryTemplate(store, kUserVault, petInput(slug), "edit"); }), text) << slug;
  }
}

TEST_F(UserTemplatesTest, SaveCreatesAndEditKeepsTheSlug) {
  const json row = saveUserCategoryTemplate(store, kUserVault, petInput(), "create");
  EXPECT_EQ(row["packId"], "user-pet-record");
  EXPECT_EQ(row["packVersion"], "2.0.0");
  EXPECT_EQ(row["publisher"], "user");
  EXPECT_EQ(row["source"], "user");
  EXPECT_TRUE(row["description"].is_null());
  EXPECT_TRUE(row["displayProfile"].is_null());  // the plain form is kept as none
  // A saved template is enabled at once, with no separate enabling step.
  ASSERT_TRUE(store.findEnabledBySlug("pet-record"));

  EXPECT_EQ(errorOf([&] { saveUserCategoryTemplate(store, kUserVault, petInput(), "create"); }),
            "Category slug \"pet-record\" is already in use");
  const json edited = saveUserCategoryTemplate(store, kUserVault, petInput("pet-record", "Pets"), "edit");
  EXPECT_EQ(edited["slug"], "pet-record");
  EXPECT_EQ((*store.findBySlug("pet-record"))["label"], "Pets");

  // The title row stays first whatever order the form sends.
  json noTitleFirst = petInput("pet-two");
  // Puts the notes row first, so the expected title at index 0 shows that the save reorders the
  // fields.
  std::swap(noTitleFirst["fields"][0], noTitleFirst["fields"][1]);
  EXPECT_EQ(saveUserCategoryTemplate(store, kUserVault, noTitleFirst, "create")["fields"][0]["type"], "title");
  json twoTitles = petInput("pet-three");
  twoTitles["fields"].push_back({{"type", "title"}, {"label", "Again"}});
  // rfind with position 0 tests for a prefix: only the start of the text is fixed, and the detail
  // after it may change.
  EXPECT_EQ(errorOf([&] { saveUserCategoryTemplate(store, kUserVault, twoTitles, "create"); }).rfind("category.fields", 0), 0u);
  EXPECT_FALSE(store.findBySlug("pet-three"));
}

TEST_F(UserTemplatesTest, DeleteIsRefusedWhileAnyItemUsesTheCategory) {
  saveUserCategoryTemplate(store, kUserVault, petInput(), "create");
  EXPECT_EQ(*deleteUserCategoryTemplate(store, kUserVault, "nothing").reason, "Template \"nothing\" not found");
  // "credential" does exist, so it gets past the not-found check and is refused for not being a
  // user template.
  EXPECT_EQ(*deleteUserCategoryTemplate(store, kUserVault, "credential").reason, "Only custom templates can be deleted");
  addItem("a", "pet-record", "live");
  addItem("b", "pet-record", "trashed");
  addItem("c", "pet-record", "archived");
  // One record in each state makes the count 3. Were trashed or archived records left out, the
  // text would say 1 or 2.
  const auto refused = deleteUserCategoryTemplate(store, kUserVault, "pet-record");
  EXPECT_FALSE(refused.deleted);
  EXPECT_EQ(*refused.reason, "Cannot delete template \"pet-record\" \u2014 3 item(s) still use it");
  // The records go by raw SQL, without the store being told. The delete below still succeeds, so
  // usage is counted afresh on each call rather than remembered.
  env.client.openVaultDb(kUserVault).execute("DELETE FROM asset_items WHERE cat = 'pet-record'", {});
  // Read just before the delete, so that the growth checked below can only come from it.
  const auto revision = store.revision();
  EXPECT_TRUE(deleteUserCategoryTemplate(store, kUserVault, "pet-record").deleted);
  EXPECT_FALSE(store.findBySlug("pet-record"));
  EXPECT_GT(store.revision(), revision);
}

TEST_F(UserTemplatesTest, ExportThenImportReplacesTheUserTemplate) {
  saveUserCategoryTemplate(store, kUserVault, petInput(), "create");
  // Taken before the edit, so the file still holds the label "Pet record". The import must bring
  // that back over "Changed", which shows that an import replaces a user template of the same
  // slug.
  const auto file = exportCategoryTemplateFile(*store.findBySlug("pet-record"));
  saveUserCategoryTemplate(store, kUserVault, petInput("pet-record", "Changed"), "edit");
  const auto result = importTemplateArtifactFile(store, presets, kUserVault, file.text);
  EXPECT_EQ(result.kind, "categoryTemplate");
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ((*result.categoryRow)["label"], "Pet record");
  EXPECT_EQ((*store.findBySlug("pet-record"))["label"], "Pet record");
  EXPECT_EQ((*store.findBySlug("pet-record"))["packId"], "user-pet-record");

  json artifact = json::parse(file.text);
  // Two header values change but only one warning is expected, and the import still goes through.
  // The stored pack id is made from the slug, not taken from the file.
  artifact["registryVersion"] = "5";
  artifact["packId"] = "someone-else";
  const auto warned = importTemplateArtifactFile(store, presets, kUserVault, artifact.dump());
  EXPECT_EQ(warned.warnings.size(), 1u);
  EXPECT_EQ((*warned.categoryRow)["packId"], "user-pet-record");
}

TEST_F(UserTemplatesTest, ImportRefusalsWriteNothing) {
  json pet = petInput();
  // Leaves slug, label and fields, the base that each refusal below alters in one respect.
  pet.erase("displayProfile");
  pet.erase("displayBindings");
  pet.erase("description");
  json two = categoryFile(pet);
  json other = pet;
  other["slug"] = "pet-other";
  two["categories"].push_back(other);
  EXPECT_EQ(importError(two), "Category template file must contain exactly one category");

  json bank = pet;
  bank["slug"] = "bank";
  EXPECT_EQ(importError(categoryFile(bank)), "Slug \"bank\" is reserved for an official template pack");
  // The same file is refused with another text once the pack is enabled, because the slug is then
  // in use and not just reserved.
  store.enableOfficialPack(kUserVault, "obx-template-bank");
  EXPECT_EQ(importError(categoryFile(bank)), "Category slug \"bank\" is already in use");

  json gold = pet;
  gold["fields"][1]["issuance"] = {{"tier", "gold"}};
  // The parser accepts this file, so the refusal on the next line comes from a stricter check that
  // the import makes after parsing.
  EXPECT_NO_THROW(parseTemplateArtifact(categoryFile(gold)));
  EXPECT_EQ(importError(categoryFile(gold)), "Invalid category template");

  json protocol = categoryFile(pet);
  // The string "3" is refused although the text asks for 3: the value's JSON type counts, and
  // nothing is converted.
  protocol["templateProtocol"] = "3";
  EXPECT_EQ(importError(protocol), "Unsupported templateProtocol (required 3)");
  EXPECT_FALSE(store.findBySlug("pet-record"));
  EXPECT_FALSE(store.findBySlug("pet-other"));
}

TEST_F(UserTemplatesTest, PresetAndBundleFiles) {
  const json preset{{"presetId", "card"},
                    {"label", "Card"},
                    {"displayProfile", "paymentCard"},
                    {"displayBindings", displayBindingsToJson(autoBindDisplayProfile(
                                            "paymentCard", {"cardholderName", "pan", "expiryMonth", "expiryYear"}))}};
  json formStack = preset;
  formStack["displayProfile"] = "formStack";
  EXPECT_EQ(importError(buildDisplayProfilePresetArtifact(formStack, {"p", "user", "P", "1.0.0"})),
            "displayProfilePresets[0].displayProfile: Preset cannot use formStack profile");
  // The refused preset must leave no row behind, and the list is still empty because no import has
  // succeeded yet.
  EXPECT_TRUE(presets.listDisplayPresets(kUserVault).empty());

  const auto imported = importTemplateArtifactFile(
      store, presets, kUserVault, exportDisplayPresetFile(preset, ArtifactMeta{"", "", "", "1.2.0"}).text);
  EXPECT_EQ(imported.kind, "displayProfilePreset");
  EXPECT_EQ(imported.presetLabels, std::vector<std::string>{"Card"});
  EXPECT_EQ(presets.getDisplayPreset(kUserVault, "card")->value("source", ""), "user");

  // A bundle stores its categories in order and keeps those stored before a refused one.
  json first = petInput("pet-one");
  first.erase("displayProfile");
  first.erase("displayBindings");
  json second = first;
  second["slug"] = "pet-two";
  json bundle = buildTemplateBundleArtifact(first, preset, {"vendor-pack", "vendor", "B", "3.0.0"});
  // The builder takes a single category, so the second is appended by hand.
  bundle["categories"].push_back(second);
  const auto both = importTemplateArtifactFile(store, presets, kUserVault, bundle.dump());
  EXPECT_EQ(both.kind, "bundle");
  // The result has room for one category row, and it holds the last one stored: pet-two, although
  // pet-one was stored as well.
  EXPECT_EQ((*both.categoryRow)["slug"], "pet-two");
  EXPECT_EQ((*store.findBySlug("pet-one"))["packId"], "user-pet-one");
  // The preset id is again "card", so this row took the place of the earlier one, and its source
  // went from "user" to "imported".
  EXPECT_EQ(presets.getDisplayPreset(kUserVault, "card")->value("source", ""), "imported");

  json third = first;
  third["slug"] = "pet-three";
  json refused = second;
  refused["slug"] = "note";
  json partial = buildTemplateBundleArtifact(third, preset, {"user-b", "user", "B", "3.0.0"});
  partial["categories"].push_back(refused);
  // In a bundle the built-in slug "note" gets the in-use text, where a save reports it as
  // reserved. The refusal is thrown, so the caller gets no result naming pet-three, though it
  // stays stored.
  EXPECT_EQ(importError(partial), "Category slug \"note\" is already in use");
  EXPECT_TRUE(store.findBySlug("pet-three"));
}

}  // namespace
}  // namespace obx::core::templates

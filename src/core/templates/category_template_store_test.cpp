/*
 * Runs the store against a test database and compares its answers with rows read straight from the
 * table, so that a mismatch between registry and storage shows. The tests set the clock by hand to
 * tell creation from update times, and insert raw rows behind the store's back to build states its
 * own methods would not produce.
 */
#include "core/templates/category_template_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/data/data_test_support.h"
#include "core/templates/template_packs.h"
#include "core/templates/templates_test_support.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

constexpr const char* kVault = "vaulta";

class TemplateStoreTest : public ::testing::Test {
 protected:
  // Declared before the store, which keeps a reference to its client: members are destroyed in
  // reverse order, so the store goes first.
  data::testing_support::DataEnv env;
  std::int64_t clock = 1000;
  // The lambda reads `clock` at each call, so assigning to it moves the store's time from then on.
  CategoryTemplateStore store{env.client, [this] { return clock; }};

  // A table row as stored, with `enabled` as the raw integer rather than the boolean of a template
  // object.
  struct Row {
    std::string slug, source;
    std::int64_t enabled, createdAt, updatedAt;
    std::string packVersion;
  };
  // Bypasses the repository, so a row with unparsable JSON columns can still be listed. Ordering
  // by slug fixes the positions the tests index.
  std::vector<Row> rows() {
    auto session = env.client.openVaultDb(kVault);
    std::vector<Row> out;
    // COALESCE turns a null pack version into "", because every column below is dereferenced
    // without a check.
    for (const auto row : session.query("SELECT slug, source, enabled, created_at, updated_at, "
                                        "COALESCE(pack_version, '') FROM category_templates ORDER BY slug")) {
      out.push_back({std::string(*row.text(0)), std::string(*row.text(1)), *row.integer(2), *row.integer(3),
                     *row.integer(4), std::string(*row.text(5))});
    }
    return out;
  }
  // Keeps the order the store returned, so comparisons with a literal list check order too.
  std::vector<std::string> slugsOf(const std::vector<TemplatePtr>& templates) {
    std::vector<std::string> out;
    for (const auto& t : templates) out.push_back((*t)["slug"]);
    return out;
  }
  // Changes the table only; the registry learns of it at the next load.
  void exec(const std::string& sql, data::SqlArgs args = {}) { env.client.openVaultDb(kVault).execute(sql, args); }
  // Times are fixed at 5, well below the clock's 1000, so an untouched row can be told from one
  // the store wrote. Without `fieldsJson` the row gets a single title field, which parses.
  void insertRow(const std::string& slug, const std::string& source, const std::string& fieldsJson = "") {
    const std::string fields = fieldsJson.empty() ? R"([{"type":"title","label":"Title"}])" : fieldsJson;
    exec("INSERT INTO category_templates (slug, label, source, enabled, fields_json, created_at, updated_at) "
         "VALUES (?, ?, ?, 1, ?, 5, 5)",
         {slug, slug + " label", source, fields});
  }
  static std::string errorOf(const std::function<void()>& fn) { return testing::thrown(fn); }
};

TEST_F(TemplateStoreTest, FirstLoadSeedsTheBuiltInsAndLaterLoadsKeepTheirCreationTime) {
  store.loadCategoryTemplates(kVault);
  auto first = rows();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].slug, "credential");
  EXPECT_EQ(first[1].slug, "note");
  for (const auto& row : first) {
    EXPECT_EQ(row.source, "builtin");
    EXPECT_EQ(row.createdAt, 1000);
    EXPECT_EQ(row.packVersion, "2.0.0");
  }
  EXPECT_TRUE(store.isLoaded());
  EXPECT_EQ(slugsOf(store.enabledTemplates()), (std::vector<std::string>{"credential", "note"}));
  ASSERT_TRUE(store.findBySlug("note"));
  EXPECT_EQ((*store.findBySlug("note"))["fields"][1]["type"], "body");

  // The second load reseeds at 2000. Seeding drops the times from the row it writes, so created_at
  // comes from the stored row (1000) and updated_at from the clock (2000).
  clock = 2000;
  store.reset();
  store.loadCategoryTemplates(kVault);
  for (const auto& row : rows()) {
    EXPECT_EQ(row.createdAt, 1000);
    EXPECT_EQ(row.updatedAt, 2000);
  }
}

TEST_F(TemplateStoreTest, RetiredBuiltInRowsGoOfficialAndUserRowsStay) {
  // Three cases for one load: a retired slug that is still built-in goes, a retired slug held by a
  // pack stays, and a user's row on a seeded slug blocks the seeding of that slug.
  insertRow("crypto", "builtin");
  insertRow("bank", "official");
  insertRow("note", "user");
  store.loadCategoryTemplates(kVault);
  std::vector<std::string> slugs;
  for (const auto& row : rows()) slugs.push_back(row.slug + ":" + row.source);
  EXPECT_EQ(slugs, (std::vector<std::string>{"bank:official", "credential:builtin", "note:user"}));
  // The built-in label would be "Secure Note", so this shows that the user's row was not
  // overwritten.
  EXPECT_EQ((*store.findBySlug("note"))["label"], "note label");
  // A follower reads the table and writes nothing.
  insertRow("document", "builtin");
  store.reset();
  store.loadCategoryTemplates(kVault, false);
  // "document" is a retired slug that a writer's load would have deleted; finding it shows the
  // strip was skipped.
  EXPECT_TRUE(store.findBySlug("document"));
}

TEST_F(TemplateStoreTest, EnablingAPackTwiceLeavesOneEnabledRowAndDisablingKeepsIt) {
  store.loadCategoryTemplates(kVault);
  const auto before = store.revision();
  const json manifest = store.enableOfficialPack(kVault, "obx-template-payment-card");
  EXPECT_EQ(manifest["packId"], "obx-template-payment-card");
  // The first enabling ran at 1000, so a second at 3000 must move updated_at alone.
  clock = 3000;
  store.enableOfficialPack(kVault, "obx-template-payment-card");
  EXPECT_GT(store.revision(), before);
  auto all = rows();
  auto card = std::find_if(all.begin(), all.end(), [](const Row& r) { return r.slug == "payment-card"; });
  ASSERT_NE(card, all.end());
  // Enabling again has to update the row in place, not add a second.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Row& r) { return r.slug == "payment-card"; }), 1);
  EXPECT_EQ(card->source, "official");
  EXPECT_EQ(card->enabled, 1);
  EXPECT_EQ(card->packVersion, "2.0.0");
  EXPECT_EQ(card->createdAt, 1000);
  EXPECT_EQ(card->updatedAt, 3000);
  ASSERT_TRUE(store.findEnabledBySlug("payment-card"));
  EXPECT_EQ((*store.findBySlug("payment-card"))["displayProfile"], "paymentCard");

  store.disableOfficialPackCategory(kVault, "payment-card");
  all = rows();
  card = std::find_if(all.begin(), all.end(), [](const Row& r) { return r.slug == "payment-card"; });
  ASSERT_NE(card, all.end());
  EXPECT_EQ(card->enabled, 0);
  EXPECT_FALSE(store.findEnabledBySlug("payment-card"));
  // Records of a disabled category still need its fields, so the lookup that ignores `enabled`
  // must keep finding it.
  ASSERT_TRUE(store.findBySlug("payment-card"));
  EXPECT_EQ(slugsOf(store.enabledTemplates()), (std::vector<std::string>{"credential", "note"}));
  // Rebuilds the registry from the table, which proves that the disabling was stored and not just
  // held in memory.
  store.reload(kVault);
  EXPECT_FALSE(store.findEnabledBySlug("payment-card"));
  // Enabling the pack again is also the way back from a disabled category.
  store.enableOfficialPack(kVault, "obx-template-payment-card");
  EXPECT_TRUE(store.findEnabledBySlug("payment-card"));
}

TEST_F(TemplateStoreTest, APackIsRefusedBeforeAnyWriteWhenAUserTemplateHoldsItsSlug) {
  store.loadCategoryTemplates(kVault);
  // Inserted after the load, so the registry does not know this row; the refusal has to come from
  // the table itself.
  insertRow("vpn", "user");
  const auto before = rows();
  EXPECT_EQ(errorOf([&] { store.enableOfficialPack(kVault, "obx-template-vpn"); }),
            "Category slug \"vpn\" is already in use");
  const auto after = rows();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].source, before[i].source);
    // A rewrite would have moved the time: the user's row must still carry 5.
    EXPECT_EQ(after[i].updatedAt, before[i].updatedAt);
  }
  EXPECT_EQ(errorOf([&] { store.enableOfficialPack(kVault, "obx-template-nope"); }),
            "Unknown template pack \"obx-template-nope\"");
}

TEST_F(TemplateStoreTest, AStoredRowThatDoesNotParseFailsTheLoadAndLeavesTheRegistry) {
  store.loadCategoryTemplates(kVault);
  const auto revision = store.revision();
  struct Case {
    std::string column, value, error;
  };
  // Each column fails in two ways: text that is not JSON, and valid JSON that is not an acceptable
  // list.
  const std::vector<Case> cases = {
      {"fields_json", "[", "Invalid fields_json in category_templates"},
      {"fields_json", R"([{"type":"notes","label":"Notes"}])", "Invalid fields_json in category_templates"},
      {"display_bindings_json", "{}", "Invalid display_bindings_json in category_templates"},
      {"display_bindings_json", "not json", "Invalid display_bindings_json in category_templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.value);
    insertRow("broken", "user");
    // Spoils one column of a row that otherwise parses, so the error can only come from that
    // column.
    exec("UPDATE category_templates SET " + c.column + " = ? WHERE slug = 'broken'", {c.value});
    EXPECT_EQ(errorOf([&] { store.reload(kVault); }), c.error);
    EXPECT_FALSE(store.isLoaded());
    // The failed load threw before the registry was replaced, so neither its contents nor the
    // revision moved; only the loaded flag fell.
    EXPECT_EQ(store.revision(), revision);
    EXPECT_EQ(slugsOf(store.allTemplates()), (std::vector<std::string>{"credential", "note"}));
    // Frees the slug for the next case and leaves a readable table for the load after the loop.
    exec("DELETE FROM category_templates WHERE slug = 'broken'");
  }
  // The vault is the one loaded before, yet this must load again because the failures cleared the
  // flag.
  store.ensureLoaded(kVault);
  EXPECT_TRUE(store.isLoaded());
}

TEST_F(TemplateStoreTest, InvalidTemplatesAreRefusedWithTheirPathBeforeAnythingIsWritten) {
  store.loadCategoryTemplates(kVault);
  // Valid as it stands; each case below spoils exactly one property of it.
  const json good = {{"slug", "pets"},
                     {"label", "Pets"},
                     {"source", "user"},
                     {"fields", json::array({{{"type", "title"}, {"label", "Title"}}, {{"type", "notes"}, {"label", "Notes"}}})}};
  struct Case {
    std::string name;
    json patch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no label", {{"label", ""}}, "category.label: Label is required"},
      {"no fields", {{"fields", json::array()}}, "category.fields: At least one field is required"},
      {"unknown profile", {{"displayProfile", "poster"}}, "category.displayProfile: Unknown display profile \"poster\""},
      {"bad source", {{"source", "pirate"}}, "category.source: Unknown template source \"pirate\""},
  };
  const auto before = rows().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json templ = good;
    // A merge patch replaces an array whole, so the empty `fields` really empties the list.
    templ.merge_patch(c.patch);
    EXPECT_EQ(errorOf([&] { store.upsertTemplate(kVault, templ); }), c.error);
    EXPECT_EQ(rows().size(), before);
  }
  json zero = good;
  // Zero is a given time, not a missing one: created_at must be stored as 0, while the absent
  // updatedAt takes the clock's 1000.
  zero["createdAt"] = 0;
  const json stored = store.upsertTemplate(kVault, zero);
  EXPECT_EQ(stored["createdAt"], 0);
  EXPECT_EQ(stored["updatedAt"], 1000);
  // The template gave neither description nor `enabled`; the stored row reads back as null and
  // true.
  EXPECT_EQ(stored["description"], nullptr);
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_TRUE(store.findEnabledBySlug("pets"));
}

// Template changes travel in the next replica batch: each is recorded in its own transaction and
// schedules one push after it commits; a change refused before writing records nothing.
TEST_F(TemplateStoreTest, PackAndTemplateChangesAreRecordedForSync) {
  std::vector<std::string> scheduled;
  // The second callback collects the vaults for which a push is scheduled. The recorder is
  // declared before the store that points to it, so it outlives that store.
  sync::SyncRecorder recorder{[this] { return clock; }, [&](const std::string& vaultId) { scheduled.push_back(vaultId); }};
  CategoryTemplateStore synced{env.client, [this] { return clock; }, &recorder};
  synced.loadCategoryTemplates(kVault);
  // Opens a session at each call, so it reads what has been committed by then.
  const auto pushDue = [&] { return sync::SyncRecorder::pushDueSince(env.client.openVaultDb(kVault)); };
  EXPECT_EQ(pushDue(), std::nullopt);  // seeding the built-ins is not a change of this device's

  insertRow("vpn", "user");
  // The slug check throws inside the transaction before the change is recorded, so neither a due
  // time nor a scheduled push may appear.
  EXPECT_THROW(synced.enableOfficialPack(kVault, "obx-template-vpn"), core::Error);
  EXPECT_EQ(pushDue(), std::nullopt);
  EXPECT_TRUE(scheduled.empty());

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const json pets = {{"slug", "pets"}, {"label", "Pets"}, {"source", "user"},
                     {"fields", json::array({{{"type", "title"}, {"label", "Title"}}})}};
  // The order counts: the second step disables a category that the first one stored.
  const std::vector<Step> steps = {
      {"pack enabled", [&] { synced.enableOfficialPack(kVault, "obx-template-payment-card"); }},
      {"pack category disabled", [&] { synced.disableOfficialPackCategory(kVault, "payment-card"); }},
      {"template stored", [&] { synced.upsertTemplate(kVault, pets); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Every step gets its own time (1100, 1200, 1300), and the due mark is cleared first, so a
    // mark left by the step before cannot pass for this one's.
    clock += 100;
    scheduled.clear();
    sync::SyncRecorder::clearPushDue(env.client.openVaultDb(kVault), clock);
    step.change();
    EXPECT_EQ(pushDue(), clock);
    // Exactly one entry: a change schedules a single push.
    EXPECT_EQ(scheduled, (std::vector<std::string>{kVault}));
  }
}

TEST_F(TemplateStoreTest, LookupsFallBackToTheBuiltInCategories) {
  // Nothing is loaded yet, so this label comes from the built-in fallback; "zzz" has none and is
  // returned as it is.
  EXPECT_EQ(store.categoryLabel("bank"), "Bank account");
  EXPECT_EQ(store.categoryLabel("zzz"), "zzz");
  EXPECT_EQ(store.categoryDescription("zzz"), "");
  const json fallbacks = store.listCategoryOptions();
  // With an empty registry the options are the fallbacks, which carry translation keys instead of
  // finished texts.
  ASSERT_EQ(fallbacks.size(), 5u);
  EXPECT_EQ(fallbacks[0], (json{{"id", "crypto"}, {"labelKey", "category.crypto.label"},
                                {"descriptionKey", "category.crypto.description"}}));
  // The same missing template throws in one function and gives an empty object in the other.
  EXPECT_EQ(errorOf([&] { store.emptyPayloadForCategory("note"); }), "No template found for category \"note\"");
  EXPECT_EQ(store.emptyPayloadForCategoryOrBlank("note"), json::object());

  store.loadCategoryTemplates(kVault);
  EXPECT_EQ(store.categoryLabel("credential"), "Credential");
  EXPECT_EQ(store.categoryDescription("note"), "Free-form encrypted note");
  // The note's body is its second field, yet the payload holds nothing but the body.
  EXPECT_EQ(store.emptyPayloadForCategory("note"), (json{{"body", ""}}));
  const json options = store.listCategoryOptions();
  // Once templates are enabled they replace the fallbacks entirely: two options, not seven.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], (json{{"id", "credential"}, {"label", "Credential"}, {"description", "Username, password, and URL"},
                              {"source", "builtin"}}));
  const auto fields = store.codecFieldsForCategory("credential");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].type, "title");
  EXPECT_TRUE(fields[0].required);
  EXPECT_FALSE(fields[1].required);

  // Disabling works on built-in rows as well. With both off no template is enabled, so the five
  // fallbacks return.
  store.disableOfficialPackCategory(kVault, "credential");
  store.disableOfficialPackCategory(kVault, "note");
  EXPECT_EQ(store.listCategoryOptions().size(), 5u);
  // The label still comes from the disabled template, since the label lookup ignores `enabled`.
  EXPECT_EQ(store.categoryLabel("note"), "Secure Note");
}

TEST_F(TemplateStoreTest, DeletingATemplateInUseIsRefused) {
  store.loadCategoryTemplates(kVault);
  // One item whose category is "note" is enough to block that template's deletion; "credential"
  // has none and can go.
  exec("INSERT INTO asset_items (id, cat, tit, enc, iv, uat, tat) VALUES ('i1', 'note', 't', 'e', 'v', 1, 5)");
  const auto refused = store.repository().deleteCategoryTemplateIfUnused(kVault, "note");
  EXPECT_FALSE(refused.deleted);
  EXPECT_EQ(refused.reason, "Cannot delete template \"note\" \u2014 1 item(s) still use it");
  EXPECT_TRUE(store.repository().deleteCategoryTemplateIfUnused(kVault, "credential").deleted);
  EXPECT_EQ(rows().size(), 1u);
  // The row was deleted just above, so there is nothing left to delete and the answer is false.
  EXPECT_FALSE(store.repository().deleteBuiltinTemplateRow(kVault, "credential"));
  // This deletion does not look at use: it removes the row although item i1 still names the
  // category.
  EXPECT_TRUE(store.repository().deleteBuiltinTemplateRow(kVault, "note"));
}

TEST_F(TemplateStoreTest, ConcurrentCallersShareOneLoadAndAResetDropsTheRegistry) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { store.ensureLoaded(kVault); });
  // All callers must have finished before the recorded calls are read, since they add to them.
  for (auto& t : callers) t.join();
  // Counts the repository's listing query, which orders by label; the fixture's own query orders
  // by slug and would not match.
  const auto listings = std::count_if(env.host.calls.begin(), env.host.calls.end(), [](const std::string& call) {
    return call.find("FROM category_templates ORDER BY label") != std::string::npos;
  });
  // Whichever thread enters first loads; the other three wait and then find the vault loaded.
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(store.loadedVaultId(), kVault);
  store.reset();
  EXPECT_FALSE(store.isLoaded());
  EXPECT_TRUE(store.allTemplates().empty());
  store.ensureBuiltinTemplatesInRegistry();
  EXPECT_EQ(slugsOf(store.allTemplates()), (std::vector<std::string>{"credential", "note"}));
  // Built-ins put into the registry without a vault do not count as a load, so the next
  // ensureLoaded still reads the table.
  EXPECT_FALSE(store.isLoaded());
}

}  // namespace
}  // namespace obx::core::templates

// The record model through the command table, over a fresh application-data folder and the
// session's test keyring: built-in templates in every way into a vault, official packs, and the
// per-field commands of the editors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/commands.h"
#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

// One stored row as the tests compare it. "enabled" stays the integer of the column, and
// packVersion is empty where the column is null.
struct TemplateRow {
  std::string slug, source;
  std::int64_t enabled, createdAt, updatedAt;
  std::string packVersion;
};

struct TemplatesProgram : ::testing::Test, testing::RunningProgram {
  TemplatesProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    // The skip returns from SetUp before start(), and the test body does not run. GoogleTest still
    // calls TearDown, so stop() has to cope with a program that was not started.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
  }
  void TearDown() override { stop(); }

  std::string createVault() {
    // Leaves the new vault unlocked, so a test can go straight on with commands that need it. The
    // password must match the one in relock. If the answer has no id, an empty text comes back and
    // the caller's later steps fail.
    const Json created =
        ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "correct horse"}});
    return created.value("vaultId", "");
  }
  void relock(const std::string& vaultId) {
    // Unlocking is what brings the stored templates up to date, so tests that plant a row by hand
    // call this to see what the next unlock makes of it.
    ok("session.lock");
    // Timestamps are milliseconds: the next write must land in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "correct horse"}});
  }
  std::vector<TemplateRow> rows(const std::string& vaultId) {
    // Reads the table itself, not the commands' view of it, so disabled rows and timestamps are
    // visible. The work runs through onCore, which hands back the result, and the lambda may
    // therefore refer to vaultId on this stack.
    return onCore([&] {
      auto session = engine().sqlClient().openVaultDb(vaultId);
      std::vector<TemplateRow> out;
      // Sorting by slug is what lets tests use fixed positions such as rows[2]. COALESCE matters
      // because the texts are dereferenced unchecked, and rows from insertRow carry no pack
      // version. Copying into std::string lets the rows outlive the session.
      for (const auto row : session.query("SELECT slug, source, enabled, created_at, updated_at, "
                                          "COALESCE(pack_version, '') FROM category_templates ORDER BY slug"))
        out.push_back({std::string(*row.text(0)), std::string(*row.text(1)), *row.integer(2), *row.integer(3),
                       *row.integer(4), std::string(*row.text(5))});
      return out;
    });
  }
  std::vector<std::string> slugSources(const std::string& vaultId) {
    std::vector<std::string> out;
    // A row becomes one short text, for example "payment-card:official:disabled", so a whole table
    // can be compared in a single expectation that reads well when it fails.
    for (const auto& row : rows(vaultId)) out.push_back(row.slug + ":" + row.source + (row.enabled ? "" : ":disabled"));
    return out;
  }
  void insertRow(const std::string& vaultId, const std::string& slug, const std::string& source,
                 const std::string& fieldsJson = R"([{"type":"title","label":"Title"}])") {
    // Writes past the commands, to plant rows they would not make themselves: a retired built-in,
    // a user's slug or broken JSON. The row is enabled and both timestamps are 1, far below those
    // of real writes. The 0 returned only gives onCore a value to pass back.
    onCore([&] {
      engine().sqlClient().openVaultDb(vaultId).execute(
          "INSERT INTO category_templates (slug, label, source, enabled, fields_json, created_at, updated_at) "
          "VALUES (?, ?, ?, 1, ?, 1, 1)",
          {slug, "Mine", source, fieldsJson});
      return 0;
    });
  }
  std::vector<std::string> listedSlugs() {
    std::vector<std::string> out;
    // Fails the test if the command fails, so it also serves to show that the templates can be
    // read at all.
    const Json answer = ok("templates.getCategoryTemplates");
    for (const auto& templ : answer["templates"]) out.push_back(templ["slug"]);
    return out;
  }
};

// Listed in slug order, as rows() sorts them.
const std::vector<std::string> kBuiltins = {"credential:builtin", "note:builtin"};

TEST_F(TemplatesProgram, ANewPasswordVaultHoldsTheBuiltInsAndASecondUnlockRewritesThem) {
  // Before any vault is open the screens still get the built-in templates.
  EXPECT_EQ(listedSlugs(), (std::vector<std::string>{"credential", "note"}));
  // The built-ins above came from the registry alone, so no vault's templates count as loaded yet.
  EXPECT_EQ(ok("templates.getCategoryTemplates")["loaded"], false);

  const std::string vaultId = createVault();
  ASSERT_FALSE(vaultId.empty());
  EXPECT_EQ(slugSources(vaultId), kBuiltins);
  const auto first = rows(vaultId);
  EXPECT_EQ(ok("templates.getCategoryTemplates")["loaded"], true);

  relock(vaultId);
  const auto second = rows(vaultId);
  // An ASSERT, because the loop below indexes both lists and must not run past a shorter one.
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i].createdAt, first[i].createdAt);
    // Strictly later, which holds only because relock waits between the two writes. Together with
    // the unchanged createdAt it shows that the row was updated in place and not deleted and
    // inserted again.
    EXPECT_GT(second[i].updatedAt, first[i].updatedAt);
    EXPECT_EQ(second[i].packVersion, "2.0.0");
  }
}

TEST_F(TemplatesProgram, TheFirstStartDefaultVaultHoldsTheBuiltIns) {
  const Json created = ok("vaults.ensureDefaultVaultProvision", {{"url", "obx://localhost/"}});
  ASSERT_TRUE(created.is_object()) << created;
  // The stored rows are the real proof here: the list in the next check would hold the same two
  // slugs even with no vault open.
  EXPECT_EQ(slugSources(created["vaultId"]), kBuiltins);
  EXPECT_EQ(listedSlugs(), (std::vector<std::string>{"credential", "note"}));
}

TEST_F(TemplatesProgram, UnlockStripsRetiredBuiltInRowsButKeepsOfficialOnes) {
  const std::string vaultId = createVault();
  // The same slug is planted twice, first as "builtin" and then as "official". Only the first
  // disappears on unlock, so it is the source together with the slug that decides, and not the
  // slug alone.
  insertRow(vaultId, "crypto", "builtin");
  relock(vaultId);
  EXPECT_EQ(slugSources(vaultId), kBuiltins);
  insertRow(vaultId, "crypto", "official");
  relock(vaultId);
  EXPECT_EQ(slugSources(vaultId), (std::vector<std::string>{"credential:builtin", "crypto:official", "note:builtin"}));
  EXPECT_EQ(ok("templates.resolveCategoryTemplate", {{"slug", "crypto"}})["source"], "official");
}

TEST_F(TemplatesProgram, OfficialPacksAreEnabledOnceAndDisabledWithoutLosingTheirRow) {
  const std::string vaultId = createVault();
  const Json manifest = ok("templates.enableOfficialPack", {{"packId", "obx-template-payment-card"}});
  EXPECT_EQ(manifest["version"], "2.0.0");
  // Enabling again must succeed and add no second row: two built-ins and one pack category make
  // the three rows expected below.
  ok("templates.enableOfficialPack", {{"packId", "obx-template-payment-card"}});
  auto all = rows(vaultId);
  // Position 2 is payment-card because it sorts after credential and note.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].slug, "payment-card");
  EXPECT_EQ(all[2].source, "official");
  EXPECT_EQ(all[2].enabled, 1);
  EXPECT_EQ(all[2].packVersion, "2.0.0");

  auto packEnabled = [&](const std::string& packId) {
    for (const auto& pack : ok("templates.listTemplatePacks"))
      if (pack["packId"] == packId) return pack["enabled"].get<bool>();
    // Without this failure a misspelt or missing pack would return false and quietly satisfy the
    // EXPECT_FALSE checks.
    ADD_FAILURE() << packId << " is not listed";
    return false;
  };
  EXPECT_TRUE(packEnabled("obx-template-payment-card"));
  EXPECT_FALSE(packEnabled("obx-template-vpn"));
  EXPECT_EQ(ok("templates.listTemplatePacks").size(), 32u);
  // The two built-ins and payment-card. After the pack's category is disabled the count falls back
  // to 2, though the row stays.
  EXPECT_EQ(ok("templates.listCategoryOptions").size(), 3u);

  ok("templates.disableOfficialPackCategory", {{"slug", "payment-card"}});
  EXPECT_EQ(slugSources(vaultId),
            (std::vector<std::string>{"credential:builtin", "note:builtin", "payment-card:official:disabled"}));
  EXPECT_FALSE(packEnabled("obx-template-payment-card"));
  // Records of a disabled category keep their template.
  EXPECT_EQ(ok("templates.resolveCategoryTemplate", {{"slug", "payment-card"}})["label"], "Payment card");
  EXPECT_EQ(ok("templates.listCategoryOptions").size(), 2u);
  // An unlock rewrites templates, and it must not switch on again what the user has disabled.
  relock(vaultId);
  EXPECT_EQ(rows(vaultId)[2].enabled, 0);

  EXPECT_EQ(error("templates.enableOfficialPack", {{"packId", "obx-template-nope"}}),
            (Json{{"code", "template_pack_unknown"}, {"message", "Unknown template pack \"obx-template-nope\""}}));
}

TEST_F(TemplatesProgram, APackIsRefusedWhenAUserTemplateHoldsItsSlug) {
  const std::string vaultId = createVault();
  // Planted without a relock, so the refusal below has to come from the row in the vault and not
  // from what an unlock loaded.
  insertRow(vaultId, "vpn", "user");
  const auto before = rows(vaultId);
  EXPECT_EQ(error("templates.enableOfficialPack", {{"packId", "obx-template-vpn"}}),
            (Json{{"code", "category_slug_in_use"}, {"message", "Category slug \"vpn\" is already in use"}}));
  const auto after = rows(vaultId);
  ASSERT_EQ(after.size(), before.size());
  // Compares the built-in rows as well as the user's: equal timestamps show that the refused
  // command changed none of them.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].source, before[i].source);
    EXPECT_EQ(after[i].updatedAt, before[i].updatedAt);
  }
}

TEST_F(TemplatesProgram, AStoredRowThatDoesNotReadLeavesTheVaultOpenAndIsTheReadersAnswer) {
  const std::string vaultId = createVault();
  // A lone "[" is unfinished JSON, so reading this row's fields must fail.
  insertRow(vaultId, "broken", "user", "[");
  relock(vaultId);
  // The broken row must not lock the user out: the unlock succeeds, and the error is kept for
  // whoever reads the templates.
  EXPECT_EQ(ok("session.getSessionState")["unlocked"], true);
  EXPECT_EQ(error("templates.getCategoryTemplates"),
            (Json{{"code", "template_row_invalid"}, {"message", "Invalid fields_json in category_templates"}}));
  onCore([&] {
    engine().sqlClient().openVaultDb(vaultId).execute("DELETE FROM category_templates WHERE slug = 'broken'");
    return 0;
  });
  // No relock in between: once the row is gone, the next read loads again by itself and succeeds,
  // so an earlier failure does not stick.
  EXPECT_EQ(listedSlugs(), (std::vector<std::string>{"credential", "note"}));
}

TEST_F(TemplatesProgram, ChangesNeedAnUnlockedVault) {
  EXPECT_EQ(errorOf("templates.enableOfficialPack", {{"packId", "obx-template-payment-card"}}), "Vault is locked.");
  EXPECT_EQ(errorOf("templates.disableOfficialPackCategory", {{"slug", "note"}}), "Vault is locked.");
  // The one read in this test. Presets exist only in a vault, so it is refused where template
  // reads would answer from the built-ins.
  EXPECT_EQ(errorOf("templates.listDisplayPresets"), "Vault is locked.");
}

TEST_F(TemplatesProgram, EditorsReadFieldsPayloadsAndPresetsOfTheVault) {
  createVault();
  EXPECT_EQ(ok("templates.emptyPayloadForCategory", {{"slug", "credential"}}),
            (Json{{"username", ""}, {"password", ""}, {"url", ""}, {"notes", ""}}));
  EXPECT_EQ(ok("templates.templateFieldsForCategory", {{"slug", "note"}}).size(), 2u);
  EXPECT_EQ(errorOf("templates.emptyPayloadForCategory", {{"slug", "pets"}}), "No template found for category \"pets\"");
  // Three ways to a label: note is stored in the vault, bank has no row there and still gets its
  // proper texts, and zzz is unknown and falls back to its own slug with an empty description.
  EXPECT_EQ(ok("templates.getCategoryLabels", {{"slugs", {"note", "bank", "zzz"}}}),
            (Json{{"note", {{"label", "Secure Note"}, {"description", "Free-form encrypted note"}}},
                  {"bank", {{"label", "Bank account"}, {"description", "Account numbers, IBAN and routing details."}}},
                  {"zzz", {{"label", "zzz"}, {"description", ""}}}}));

  // The extra pair of braces around the binding makes displayBindings an array with one object;
  // with one pair fewer it would be a plain object.
  const Json preset = {{"presetId", "p1"},
                       {"label", "Card"},
                       {"source", "user"},
                       {"displayProfile", "totpBadge"},
                       {"displayBindings", {{{"slot", "totpSecret"}, {"field", "totpSecret"}}}}};
  EXPECT_EQ(ok("templates.upsertDisplayPreset", {{"preset", preset}})["presetId"], "p1");
  EXPECT_EQ(ok("templates.listDisplayPresets").size(), 1u);
  Json bad = preset;
  // Only the profile differs from the preset accepted above, so the refusal can have no other
  // cause.
  bad["displayProfile"] = "formStack";
  EXPECT_EQ(errorOf("templates.upsertDisplayPreset", {{"preset", bad}}),
            "preset.displayProfile: Preset cannot use formStack profile");
}

TEST_F(TemplatesProgram, FieldValuesAreNormalisedCheckedMaskedAndProjected) {
  struct Case {
    std::string type, value;
    bool ok;
  };
  // The two npiNumber values differ only in the check digit. With every second digit of 123456789
  // doubled from the right, the digits add up to 43; the standard's constant 24 makes 67, and 3 is
  // missing to 70. So 1234567893 passes and 1234567890 does not.
  const std::vector<Case> cases = {
      {"ipAddress", "::1", true},         {"ipAddress", "2001:db8::", true}, {"ipAddress", "::ffff:192.0.2.1", true},
      {"ipAddress", "1:2", false},        {"npiNumber", "1234567893", true}, {"npiNumber", "1234567890", false},
      {"iban", "GB82 WEST 1234 5698 7654 32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    const Json answer = ok("templates.validateFieldValue", {{"fieldType", c.type}, {"value", c.value}});
    EXPECT_EQ(answer["ok"], c.ok) << answer;
    if (!c.ok) {
      EXPECT_TRUE(answer.contains("messageKey"));
    }
  }
  // Inner and outer spaces go and letters become capitals. The result has 16 characters, one short
  // of a full VIN, and is returned all the same, as normalising does not validate.
  EXPECT_EQ(ok("templates.normalizeFieldValue", {{"fieldType", "vin"}, {"value", " 1m8gdm9a kp042788 "}}),
            "1M8GDM9AKP042788");
  EXPECT_EQ(error("templates.validateFieldValue", {{"fieldType", "nope"}, {"value", ""}}),
            (Json{{"code", "field_type_unknown"}, {"message", "Unknown field type \"nope\""}}));
  // 4111111111111111 has a Luhn sum of 30; ending in 2 raises it to 31, which is no multiple of
  // ten. That is only a warning, so "blocking" stays empty, while the malformed IBAN in the next
  // check does block.
  EXPECT_EQ(ok("templates.evaluateItemChecks",
               {{"category", "payment-card"}, {"payload", {{"pan", "4111111111111112"}, {"currencyCode", " usd"}}}}),
            (Json{{"payload", {{"pan", "4111111111111112"}, {"currencyCode", "USD"}}},
                  {"blocking", Json::object()},
                  {"warnings", {"paymentCardLuhn"}}}));
  EXPECT_EQ(ok("templates.evaluateItemChecks", {{"category", "bank"}, {"payload", {{"iban", "GB00"}}}})["blocking"],
            (Json{{"bankIban", "assets.form.bank.invalidIban"}}));
  EXPECT_EQ(ok("templates.fieldOptionList", {{"optionsRef", "bloodType"}}).size(), 8u);
  EXPECT_EQ(ok("templates.fieldOptionList", {{"optionsRef", "nope"}}), nullptr);
  EXPECT_EQ(ok("templates.formatReadonlySecretDisplay",
               {{"fieldType", "nationalIdNumber"}, {"value", "123456789"}, {"revealed", false}}),
            "\u2022\u2022\u2022\u2022 6789");

  // Everything above ran without a vault, which shows that the commands for single values do not
  // need one.
  createVault();
  const Json masks = ok("templates.getFieldMasks", {{"category", "credential"}});
  EXPECT_EQ(masks["fieldKeys"], (Json{"username", "password", "url", "notes"}));
  // The password is among the record's keys but left out of what is shared by default.
  EXPECT_EQ(masks["defaultShareFieldMask"], (Json{"username", "url", "notes"}));
  EXPECT_EQ(errorOf("templates.assertNoHardBlockedFields", {{"category", "credential"}, {"fields", {"password"}}}),
            "Field \"password\" cannot be included in this export.");
  const Json projection =
      ok("templates.computeItemProjection",
         {{"category", "credential"}, {"title", "Mail"}, {"payload", {{"username", "  Alice   Smith "}, {"password", "pw"}}}});
  // Case and runs of spaces are evened out, and neither the password nor the title "Mail" shows up
  // in the search text.
  EXPECT_EQ(projection["searchBlob"], "alice smith");
}

TEST_F(TemplatesProgram, ARecordsFieldsFollowItsTemplateAndAtMostTenExtraFields) {
  // No vault is created in this test; the template comes from the built-ins.
  const Json templ = ok("templates.resolveCategoryTemplate", {{"slug", "credential"}});
  const Json layout =
      ok("templates.itemFieldLayout", {{"template", templ}, {"extraFieldTypes", Json{"pin", "title", "nope", "url"}}});
  std::vector<std::string> shown;
  for (const auto& row : layout["placements"])
    shown.push_back(row["placement"]["type"].get<std::string>() + (row["extension"].get<bool>() ? "+" : ""));
  // The title has its own input; unknown types and those the template holds are not drawn twice.
  EXPECT_EQ(shown, (std::vector<std::string>{"username", "password", "url", "notes", "pin+"}));
  const auto& addable = layout["addableExtraFieldTypes"];
  // Types already in use are not offered again, whether the record added them, like pin, or the
  // template holds them, like username.
  EXPECT_EQ(std::count(addable.begin(), addable.end(), Json("pin")), 0);
  EXPECT_EQ(std::count(addable.begin(), addable.end(), Json("username")), 0);
  EXPECT_EQ(addable.front(), "body");

  Json extras = Json::array();
  const std::vector<std::string> ten = {"pin", "iban", "cvv", "vin", "port", "hostname", "apiKey", "pan", "issuer", "mnemonic"};
  for (const auto& type : ten) {
    // The command keeps nothing between calls, so each answer is fed back as the list for the next
    // one.
    extras = ok("templates.addExtraFieldType", {{"template", templ}, {"extraFieldTypes", extras}, {"fieldType", type}});
  }
  EXPECT_EQ(extras.size(), 10u);
  // "body" headed the addable types above and is not among the ten, so the limit alone can refuse
  // it.
  EXPECT_EQ(error("templates.addExtraFieldType", {{"template", templ}, {"extraFieldTypes", extras}, {"fieldType", "body"}}),
            (Json{{"code", "extra_fields_limit"}, {"message", "Maximum 10 extra fields allowed per item"}}));
  // Left out, extraFieldTypes counts as empty, so the limit cannot be the cause: password is
  // refused because the template already has it.
  EXPECT_EQ(error("templates.addExtraFieldType", {{"template", templ}, {"fieldType", "password"}})["code"],
            "extra_field_not_addable");
}

}  // namespace
}  // namespace obx::app

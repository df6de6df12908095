/*
 * Runs the preset repository against a test vault, with a clock the test sets by hand. One test
 * follows a preset through writing, rewriting, listing and fetching; the other checks that bad
 * input is refused without leaving a row and that damaged rows fail the read. Raw SQL sent through
 * exec() creates stored states that the repository's own write does not produce.
 */
#include "core/templates/display_preset_repository.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/templates/templates_test_support.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

constexpr const char* kPresetVault = "vaultp";

// The order of the members matters: presets keeps a reference to env.client and a clock that reads
// this object, so both must be declared before it. Each test gets a fresh fixture with the clock
// at 100.
class DisplayPresetTest : public ::testing::Test {
 protected:
  data::testing_support::DataEnv env;
  std::int64_t clock = 100;
  // The lambda reads the member at each call, so assigning to clock changes the time of later
  // writes.
  DisplayPresetRepository presets{env.client, [this] { return clock; }};

  // The smallest preset these tests need to pass validation. Its expiry binding has a companion
  // field, so the round trip covers that optional member as well.
  static json card(const std::string& id, const std::string& label) {
    return {{"presetId", id},
            {"label", label},
            {"source", "user"},
            {"displayProfile", "paymentCard"},
            {"displayBindings", json::array({{{"slot", "holderName"}, {"field", "cardholderName"}},
                                             {{"slot", "pan"}, {"field", "pan"}},
                                             {{"slot", "expiry"}, {"field", "expiryMonth"}, {"companionField", "expiryYear"}}})}};
  }
  static std::string errorOf(const std::function<void()>& fn) { return testing::thrown(fn); }
  void exec(const std::string& sql) { env.client.openVaultDb(kPresetVault).execute(sql); }
};

TEST_F(DisplayPresetTest, WritesReadBackAndKeepTheirCreationTime) {
  json first = card("p1", "beta");
  // An empty list is stored as NULL, which is why null is expected below.
  first["recommendedFields"] = json::array();
  const json stored = presets.upsertDisplayPreset(kPresetVault, first);
  EXPECT_EQ(stored["recommendedFields"], nullptr);
  EXPECT_EQ(stored["description"], nullptr);
  EXPECT_EQ(stored["displayBindings"], first["displayBindings"]);
  EXPECT_EQ(stored["createdAt"], 100);
  clock = 200;
  json again = card("p1", "Beta");
  again["recommendedFields"] = json::array({"pan", "cvv"});
  const json updated = presets.upsertDisplayPreset(kPresetVault, again);
  EXPECT_EQ(updated["createdAt"], 100);
  EXPECT_EQ(updated["updatedAt"], 200);
  EXPECT_EQ(updated["recommendedFields"], json::array({"pan", "cvv"}));
  // "Beta" sorts before "alpha" by byte value, so finding p2 first shows that the order ignores
  // case.
  presets.upsertDisplayPreset(kPresetVault, card("p2", "alpha"));
  const auto listed = presets.listDisplayPresets(kPresetVault);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["presetId"], "p2");
  // Both rows were last written at 200: they are above 150 but not above 200.
  EXPECT_EQ(presets.listDisplayPresetsUpdatedSince(kPresetVault, 150).size(), 2u);
  EXPECT_EQ(presets.listDisplayPresetsUpdatedSince(kPresetVault, 200).size(), 0u);
  EXPECT_FALSE(presets.getDisplayPreset(kPresetVault, "none"));
  // An empty array stored by another writer reads back as an empty list, not null.
  exec("UPDATE template_display_presets SET recommended_fields_json = '[]' WHERE preset_id = 'p2'");
  EXPECT_EQ((*presets.getDisplayPreset(kPresetVault, "p2"))["recommendedFields"], json::array());
}

TEST_F(DisplayPresetTest, InvalidPresetsAreRefusedBeforeWritingAndBadRowsFailTheRead) {
  struct Case {
    std::string name;
    json patch;
    std::string error;
  };
  // Each patch breaks one member of a valid card. A merge patch replaces an array as a whole, so
  // the second case is left with a single binding at index 0.
  const std::vector<Case> cases = {
      {"formStack", {{"displayProfile", "formStack"}}, "preset.displayProfile: Preset cannot use formStack profile"},
      {"unknown field", {{"displayBindings", json::array({{{"slot", "pan"}, {"field", "nope"}}})}},
       "preset.displayBindings[0].field: Unknown field type \"nope\""},
      {"no id", {{"presetId", ""}}, "preset.presetId: presetId is required"},
      {"bad source", {{"source", "builtin"}}, "preset.source: Unknown preset source \"builtin\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json preset = card("px", "x");
    preset.merge_patch(c.patch);
    EXPECT_EQ(errorOf([&] { presets.upsertDisplayPreset(kPresetVault, preset); }), c.error);
  }
  // The refused presets shared this vault, so an empty list shows that none was written.
  EXPECT_TRUE(presets.listDisplayPresets(kPresetVault).empty());

  presets.upsertDisplayPreset(kPresetVault, card("p1", "x"));
  // Valid JSON of the wrong kind: it parses, but is not an array.
  exec("UPDATE template_display_presets SET recommended_fields_json = '{}'");
  EXPECT_EQ(errorOf([&] { presets.listDisplayPresets(kPresetVault); }),
            "Invalid recommended_fields_json in template_display_presets");
  // Clears the earlier damage, then stores an array whose entry is not an object. Fetching one
  // preset must fail just as listing does.
  exec("UPDATE template_display_presets SET recommended_fields_json = NULL, bindings_json = '[1]'");
  EXPECT_EQ(errorOf([&] { presets.getDisplayPreset(kPresetVault, "p1"); }), "Invalid bindings_json in template_display_presets");
}

}  // namespace
}  // namespace obx::core::templates

/*
 * Runs the pack checks against the real embedded data, so adding, removing or reordering an
 * official pack means updating the numbers and names expected here. The refusal test takes a copy
 * of one official manifest, breaks one member at a time and compares the message of the first
 * error.
 */
#include "core/templates/template_packs.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// An empty result means the manifest was accepted, as each refusal carries a message.
std::string assertionOf(const json& manifest) {
  try {
    assertValidTemplatePack(manifest);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

TEST(TemplatePacks, BuiltInPacksCheckAndAreOrdered) {
  const auto& packs = listBundledOptionalPacks();
  ASSERT_EQ(packs.size(), 32u);
  // Strictly less: two packs with the same priority would fail, although the sort itself would
  // allow them.
  for (std::size_t i = 1; i < packs.size(); ++i) EXPECT_LT(packs[i - 1].rolloutPriority, packs[i].rolloutPriority);
  EXPECT_EQ(packs.front().packId, "obx-template-crypto");
  EXPECT_EQ(packs.back().packId, "obx-template-supplier-profile");
  int recommended = 0;
  for (const auto& pack : packs) {
    EXPECT_EQ(pack.publisher, "obx-official");
    EXPECT_EQ(pack.manifest["categories"].size(), 1u) << pack.packId;
    // Unequal booleans make this an either-or rule: a pack is recommended or has a settings
    // section, never both or neither. With 8 of 32 recommended, 24 have a section.
    EXPECT_NE(pack.recommended, pack.settingsSection.has_value()) << pack.packId;
    recommended += pack.recommended;
  }
  EXPECT_EQ(recommended, 8);
  const auto* card = findOfficialTemplatePack("obx-template-payment-card");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->version, "2.0.0");
  EXPECT_EQ(card->manifest["categories"][0]["displayProfile"], "paymentCard");
  EXPECT_EQ(findOfficialTemplatePack("obx-template-nope"), nullptr);

  const auto builtins = builtinResolvedTemplates();
  ASSERT_EQ(builtins.size(), 2u);
  EXPECT_EQ(builtins[0]["slug"], "credential");
  EXPECT_EQ(builtins[1]["slug"], "note");
  EXPECT_EQ(builtins[0]["source"], "builtin");
  EXPECT_EQ(builtins[0]["packId"], "obx-core-two");
  EXPECT_EQ(builtins[0]["payloadSchemaVersion"], 2);
  EXPECT_EQ(builtins[0]["createdAt"], 0);
  EXPECT_TRUE(builtins[0]["displayProfile"].is_null());
}

TEST(TemplatePacks, ManifestRefusals) {
  // Copied, because the list is shared by the whole program and the cases below change their
  // manifest.
  json manifest = findOfficialTemplatePack("obx-template-vpn")->manifest;
  EXPECT_EQ(assertionOf(manifest), "");
  json changed = manifest;
  changed["templateProtocol"] = 2;
  EXPECT_EQ(assertionOf(changed), "templateProtocol: Unsupported templateProtocol 2 (required 3)");
  changed["templateProtocol"] = "3";
  EXPECT_EQ(assertionOf(changed), "templateProtocol: templateProtocol must be an integer");
  changed = manifest;
  changed["categories"].push_back(manifest["categories"][0]);
  EXPECT_EQ(assertionOf(changed), "categories[1].slug: Duplicate category slug \"vpn\"");
  changed = manifest;
  changed["packId"] = " ";
  EXPECT_EQ(assertionOf(changed), "packId: packId is required");
  changed = manifest;
  changed["categories"] = json::array();
  EXPECT_EQ(assertionOf(changed), "categories: At least one category is required");
  // The error concerns the whole manifest, so its message has no path in front.
  EXPECT_EQ(assertionOf(json::array()), "Pack must be an object");
  changed = manifest;
  // The VPN category has seven fields, 0 to 6, so the one added here is reported at index 7.
  changed["categories"][0]["fields"].push_back({{"type", "nope"}, {"label", "x"}});
  EXPECT_EQ(assertionOf(changed), "categories[0].fields[7].type: Unknown field type \"nope\"");
}

}  // namespace
}  // namespace obx::core::templates

/*
 * Follows the registry's two orders through inserts, switches and removals, then checks that a
 * resolved template survives later changes and that codec fields get their required flag. All
 * tests use the same two-field template and differ only in slug and enabled state.
 */
#include "core/templates/template_registry.h"

#include <gtest/gtest.h>

namespace obx::core::templates {
namespace {

using nlohmann::json;

// The title field has no required flag on purpose, so the codec test can show that its type alone
// makes it required.
json registryTemplate(const std::string& slug, bool enabled) {
  return {{"slug", slug}, {"label", slug}, {"source", "user"}, {"enabled", enabled},
          {"fields", json::array({{{"type", "title"}, {"label", "Title"}}, {{"type", "pan"}, {"label", "Card"}, {"required", true}}})}};
}

std::vector<std::string> slugs(const std::vector<TemplatePtr>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back((*t)["slug"]);
  return out;
}

TEST(TemplateRegistry, FollowsTheGivenOrderAndAppendsNewSlugs) {
  TemplateRegistry registry;
  registry.replaceAll({registryTemplate("b", true), registryTemplate("a", false), registryTemplate("c", true)});
  EXPECT_EQ(slugs(registry.getAllTemplates()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(slugs(registry.getEnabledTemplates()), (std::vector<std::string>{"b", "c"}));
  // Slug a keeps its second place among all templates but joins the enabled ones last, since it
  // was disabled until now.
  registry.upsertTemplate(registryTemplate("a", true));
  registry.upsertTemplate(registryTemplate("d", true));
  EXPECT_EQ(slugs(registry.getEnabledTemplates()), (std::vector<std::string>{"b", "c", "a", "d"}));
  registry.setTemplateEnabled("b", false);
  // An unknown slug must change nothing, not even add an entry.
  registry.setTemplateEnabled("zzz", true);
  EXPECT_EQ(slugs(registry.getEnabledTemplates()), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_FALSE(registry.resolveEnabledTemplate("b"));
  // Disabling hides b only from the enabled lookup; the plain one still finds it, now with the new
  // flag.
  ASSERT_TRUE(registry.resolveTemplate("b"));
  EXPECT_EQ((*registry.resolveTemplate("b"))["enabled"], false);
  registry.removeTemplate("c");
  EXPECT_EQ(slugs(registry.getAllTemplates()), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_FALSE(registry.resolveTemplate("c"));
}

TEST(TemplateRegistry, AResolvedTemplateOutlivesAChangeOfTheRegistry) {
  TemplateRegistry registry;
  registry.replaceAll({registryTemplate("a", true)});
  TemplatePtr held = registry.resolveTemplate("a");
  // The switch stores a changed copy, so the held pointer still reads true, even after the clear.
  registry.setTemplateEnabled("a", false);
  registry.clear();
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ((*held)["enabled"], true);
}

TEST(TemplateRegistry, CodecFieldsCarryTheEffectiveRequiredFlag) {
  const auto fields = codecTemplateFields(registryTemplate("a", true));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].type, "title");
  EXPECT_TRUE(fields[0].required);  // the title type is always required
  EXPECT_EQ(fields[1].type, "pan");
  EXPECT_TRUE(fields[1].required);
  // A null template gives an empty list and no exception.
  EXPECT_TRUE(codecTemplateFields(json()).empty());
}

}  // namespace
}  // namespace obx::core::templates

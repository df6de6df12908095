/*
 * Holds templates in a map by slug next to two slug lists that give the order of all and of the
 * enabled ones, and derives category choices and codec fields from them. Each change must keep the
 * three in step, because the list readers look up every listed slug without testing the result. A
 * change puts a new object into the map instead of altering the shared one, so pointers already
 * handed out keep their content.
 */
#include "core/templates/template_registry.h"

#include <algorithm>

#include "core/templates/category_template.h"

namespace obx::core::templates {

using nlohmann::json;

// Only a JSON false disables a template; a missing member, null or the text "false" leaves it
// enabled.
bool templateIsEnabled(const json& templ) {
  return !(templ.is_object() && templ.contains("enabled") && templ["enabled"] == false);
}

// If a slug occurs twice in the list, it keeps its first position and takes the content of the
// last.
void TemplateRegistry::replaceAll(const std::vector<json>& templates) {
  clear();
  for (const auto& templ : templates) upsertTemplate(templ);
}

void TemplateRegistry::clear() {
  bySlug_.clear();
  order_.clear();
  enabled_.clear();
}

std::vector<TemplatePtr> TemplateRegistry::getAllTemplates() const {
  std::vector<TemplatePtr> out;
  out.reserve(order_.size());
  // Relies on each slug in the list having a map entry; one without would dereference the end
  // iterator.
  for (const auto& slug : order_) out.push_back(bySlug_.find(slug)->second);
  return out;
}

std::vector<TemplatePtr> TemplateRegistry::getEnabledTemplates() const {
  std::vector<TemplatePtr> out;
  out.reserve(enabled_.size());
  for (const auto& slug : enabled_) out.push_back(bySlug_.find(slug)->second);
  return out;
}

TemplatePtr TemplateRegistry::resolveTemplate(std::string_view slug) const {
  auto it = bySlug_.find(slug);
  return it == bySlug_.end() ? nullptr : it->second;
}

TemplatePtr TemplateRegistry::resolveEnabledTemplate(std::string_view slug) const {
  TemplatePtr templ = resolveTemplate(slug);
  // Reads the flag from the template itself and not from the enabled list, so both must agree.
  return templ && templateIsEnabled(*templ) ? templ : nullptr;
}

void TemplateRegistry::upsertTemplate(const json& templ) {
  // Throws when the slug is missing or not text, before anything in the registry has changed.
  const std::string slug = templ.at("slug").get<std::string>();
  // Tested before the assignment below, which would itself create the entry. A known slug keeps
  // its place in the order.
  if (!bySlug_.count(slug)) order_.push_back(slug);
  bySlug_[slug] = std::make_shared<const json>(templ);
  followEnabled(slug, templateIsEnabled(templ));
}

void TemplateRegistry::setTemplateEnabled(std::string_view slug, bool enabled) {
  auto it = bySlug_.find(slug);
  if (it == bySlug_.end()) return;
  // Works on a copy because readers may still hold the old object.
  json copy = *it->second;
  copy["enabled"] = enabled;
  it->second = std::make_shared<const json>(std::move(copy));
  followEnabled(it->first, enabled);
}

void TemplateRegistry::removeTemplate(std::string_view slug) {
  auto it = bySlug_.find(slug);
  if (it == bySlug_.end()) return;
  bySlug_.erase(it);
  std::erase(order_, slug);
  std::erase(enabled_, slug);
}

// A slug already enabled keeps its place, while one that is enabled again goes to the end: with b
// and c enabled, enabling a gives b, c, a.
void TemplateRegistry::followEnabled(const std::string& slug, bool enabled) {
  const bool listed = std::find(enabled_.begin(), enabled_.end(), slug) != enabled_.end();
  if (enabled && !listed) enabled_.push_back(slug);
  if (!enabled && listed) std::erase(enabled_, slug);
}

const std::vector<BuiltinCategoryFallback>& builtinCategoryFallbacks() {
  static const std::vector<BuiltinCategoryFallback> fallbacks = [] {
    std::vector<BuiltinCategoryFallback> out;
    for (const char* slug : {"crypto", "bank", "document", "credential", "note"})
      out.push_back({slug, std::string("category.") + slug + ".label", std::string("category.") + slug + ".description"});
    return out;
  }();
  return fallbacks;
}

const BuiltinCategoryFallback* findBuiltinCategoryFallback(std::string_view slug) {
  for (const auto& fallback : builtinCategoryFallbacks())
    if (fallback.slug == slug) return &fallback;
  return nullptr;
}

json listCategoryOptions(const TemplateRegistry& registry) {
  json options = json::array();
  for (const auto& templ : registry.getEnabledTemplates()) {
    json option = {{"id", (*templ)["slug"]}, {"label", (*templ)["label"]}, {"source", templ->value("source", "")}};
    // A stored row may hold null here, so the member is passed on only when it is text.
    if (templ->contains("description") && (*templ)["description"].is_string())
      option["description"] = (*templ)["description"];
    options.push_back(std::move(option));
  }
  // The fallbacks also apply when templates exist but all are disabled. They carry keys instead of
  // finished labels, so a reader has to handle both shapes.
  if (!options.empty()) return options;
  for (const auto& fallback : builtinCategoryFallbacks())
    options.push_back({{"id", fallback.slug}, {"labelKey", fallback.labelKey}, {"descriptionKey", fallback.descriptionKey}});
  return options;
}

// Placements without a text type are skipped rather than refused, so the result can be shorter
// than the fields array. A title counts as required even without a flag.
std::vector<codec::TemplateField> codecTemplateFields(const json& templ) {
  std::vector<codec::TemplateField> out;
  if (!templ.is_object() || !templ.contains("fields") || !templ["fields"].is_array()) return out;
  for (const auto& placement : templ["fields"]) {
    if (!placement.is_object() || !placement.contains("type") || !placement["type"].is_string()) continue;
    out.push_back({placement["type"].get<std::string>(), isTemplateFieldRequired(placement)});
  }
  return out;
}

}  // namespace obx::core::templates

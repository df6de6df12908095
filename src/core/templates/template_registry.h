// The category templates of the open vault, in memory: every template by slug (enabled or not) and
// the ordered slugs of the enabled ones. Templates are JSON objects with the system's member names
// (see category_template.h), held as shared immutable copies, so a reader keeps what it resolved
// even when the registry changes or is cleared meanwhile.
//
// After a replace both orders follow the given list (the table's label order); later upserts of
// new slugs are appended. The few lookups every screen and service needs sit beside it: the
// category choices of a new record, the built-in category fallbacks and the codec's view of a
// template's fields.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_registry.h"

namespace obx::core::templates {

using TemplatePtr = std::shared_ptr<const nlohmann::json>;

class TemplateRegistry {
 public:
  // The registry becomes exactly `templates`, in their order.
  void replaceAll(const std::vector<nlohmann::json>& templates);
  void clear();
  bool empty() const { return order_.empty(); }

  std::vector<TemplatePtr> getAllTemplates() const;
  std::vector<TemplatePtr> getEnabledTemplates() const;
  // Null when the slug has no template (or, for the second, no enabled one).
  TemplatePtr resolveTemplate(std::string_view slug) const;
  TemplatePtr resolveEnabledTemplate(std::string_view slug) const;

  void upsertTemplate(const nlohmann::json& templ);
  // Nothing for an unknown slug.
  void setTemplateEnabled(std::string_view slug, bool enabled);
  void removeTemplate(std::string_view slug);

 private:
  void followEnabled(const std::string& slug, bool enabled);

  std::map<std::string, TemplatePtr, std::less<>> bySlug_;
  std::vector<std::string> order_;    // every slug, first-insertion order
  std::vector<std::string> enabled_;  // enabled slugs
};

// Whether a template object says it is enabled (absent counts as enabled, as when it is written).
bool templateIsEnabled(const nlohmann::json& templ);

// The five categories older records may name without a template in the vault, in this order:
// crypto, bank, document, credential, note.
struct BuiltinCategoryFallback {
  std::string slug;
  std::string labelKey;        // "category.<slug>.label"
  std::string descriptionKey;  // "category.<slug>.description"
};
const std::vector<BuiltinCategoryFallback>& builtinCategoryFallbacks();
const BuiltinCategoryFallback* findBuiltinCategoryFallback(std::string_view slug);

// The category choices of a new record: the enabled templates as {id, label, description?, source};
// when none is enabled, the fallbacks as {id, labelKey, descriptionKey}.
nlohmann::json listCategoryOptions(const TemplateRegistry& registry);

// The template's placements as the payload codec reads them (type and effective required flag).
std::vector<codec::TemplateField> codecTemplateFields(const nlohmann::json& templ);

}  // namespace obx::core::templates

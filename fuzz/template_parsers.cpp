// Feeds arbitrary JSON to the readers of stored templates: the placement-list parser, the display
// binding parser and the template and preset binding checks. They must answer for any value, and
// a parsed placement list must parse again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/templates/display_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::templates;
  if (size > 4096) return 0;  // nesting stays far below what the JSON reader's recursion can take
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  if (const auto fields = parseTemplateFieldsJson(value)) {
    const auto again = parseTemplateFieldsJson(*fields);
    if (!again || *again != *fields) std::abort();
  }
  (void)parseDisplayBindings(value);
  const nlohmann::json profile = value.is_object() && value.contains("displayProfile") ? value["displayProfile"] : nlohmann::json();
  const nlohmann::json bindings = value.is_object() && value.contains("displayBindings") ? value["displayBindings"] : value;
  const nlohmann::json fields = value.is_object() && value.contains("fields") ? value["fields"] : value;
  (void)validateTemplateDisplayBindings(fields, profile, bindings, "t");
  (void)validatePresetDisplayBindings(profile, bindings, "p");
  (void)validateCategoryTemplate(value, "category", displayBindingsCheck());
  return 0;
}

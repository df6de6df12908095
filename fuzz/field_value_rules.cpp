// Feeds arbitrary text to the normalisation and validation of every field type of the built-in
// registry. Whatever the text, each evaluation must answer (ok, or a severity and a key) without
// crashing, throwing or running away in a regular expression.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/templates/field_type_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::templates;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  for (const FieldTypeDef* type : registry.listAuthorableFieldTypes()) {
    const FieldValidationResult result = validateFieldValue(*type, text);
    if (!result.ok && (result.severity.empty() || result.messageKey.empty())) std::abort();
  }
  return 0;
}

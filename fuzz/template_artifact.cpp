// Feeds arbitrary text to the template file reader: it either refuses the text with a coded error
// or answers a checked artifact, which must pass the checks again and survive being written as a
// file and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/templates/template_artifact.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::templates;
  if (size > 8192) return 0;  // nesting stays far below what the JSON reader's recursion can take
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedTemplateArtifact parsed;
  try {
    parsed = parseTemplateArtifactText(text);
  } catch (const obx::core::Error& e) {
    if (e.code() != kTemplateArtifactInvalidCode) std::abort();
    return 0;
  }
  const auto again = parseTemplateArtifactText(templateArtifactText(parsed.envelope));
  if (again.envelope != parsed.envelope) std::abort();
  return 0;
}

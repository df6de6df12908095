// The catalogues built into the program, one JSON text per language code (generated source).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obx::core::i18n {

// The JSON text of the built-in catalogue of `code`, or nothing for an unknown code.
std::optional<std::string> embeddedCatalogueText(std::string_view code);

}  // namespace obx::core::i18n

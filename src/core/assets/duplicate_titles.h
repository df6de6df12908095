// Titles compared for duplicate warnings: trimmed, every run of whitespace one space, lower case.
// The CSV preview and the editor's duplicate hints compare titles this same way.
#pragma once

#include <string>
#include <string_view>

namespace obx::core::assets {

std::string normalizeDuplicateTitle(std::string_view title);

}  // namespace obx::core::assets

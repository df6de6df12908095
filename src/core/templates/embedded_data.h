// The record model's catalogues built into the program (generated source): the files of
// src/core/templates/data by name ("field_types.json", "option_lists.json", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obx::core::templates {

std::optional<std::string> embeddedTemplateData(std::string_view name);

}  // namespace obx::core::templates

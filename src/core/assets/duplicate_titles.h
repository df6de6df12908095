// Titles compared for duplicate warnings: trimmed, every run of whitespace one space, lower case.
// The CSV preview and the editor's duplicate hints compare titles this same way. Letter case folds
// over all of Unicode without a language's rules ("ÅSA" and "åsa" are one title), as do the
// helpers the field fingerprints compare with.
#pragma once

#include <string>
#include <string_view>

namespace obx::core::assets {

std::string normalizeDuplicateTitle(std::string_view title);

// UTF-8 text in lower or upper case over all of Unicode (root locale: "ß" upper-cases to "SS").
std::string lowerCaseText(std::string_view text);
std::string upperCaseText(std::string_view text);

}  // namespace obx::core::assets

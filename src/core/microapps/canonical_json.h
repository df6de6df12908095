// Canonical JSON bytes for signatures: objects with their keys in ascending order of UTF-16 code
// units (the order of JavaScript's default sort, which differs from a byte-wise UTF-8 order once a
// key holds a character above U+FFFF), compact, with the escapes and number forms of JavaScript's
// JSON.stringify, encoded as UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"

namespace obx::core::microapps {

std::string canonicalJsonText(const nlohmann::json& value);
Bytes canonicalJsonBytes(const nlohmann::json& value);

}  // namespace obx::core::microapps

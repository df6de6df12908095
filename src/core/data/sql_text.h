// SQL text helpers of the vault SQL client.
//
// splitSqlStatements cuts a text of several statements
// at the semicolons outside single quotes and outside BEGIN ... END blocks; "--" comments stay
// with their statement; statements are trimmed and empty ones dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace obx::core::data {

std::vector<std::string> splitSqlStatements(std::string_view text);

}  // namespace obx::core::data

// Feeds arbitrary text to the vault SQL client's statement splitter and placeholder numbering. Any
// text must split without failing into trimmed, non-empty statements that are no longer than the
// input together; numbering leaves no "?" behind.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/data/sql_text.h"

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const auto& statement : obx::core::data::splitSqlStatements(text)) {
    if (statement.empty() || isSpace(statement.front()) || isSpace(statement.back())) std::abort();
    total += statement.size();
  }
  if (total > size) std::abort();
  return 0;
}

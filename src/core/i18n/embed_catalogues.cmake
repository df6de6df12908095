# Build step: writes a C++ source that holds every catalogue of catalogues/ as text, so the program
# carries its languages inside it. Run as: cmake -DDIR=<catalogues> -DOUT=<file.cpp> -P this-file.
# Each catalogue is cut at line ends into raw string literals under 60,000 bytes (compilers need
# not accept longer literals).
set(locales en ja de fr es ko zh-TW zh-CN)
set(delim "obxcat")
set(body "")
set(table "")
foreach(code IN LISTS locales)
  if(NOT EXISTS "${DIR}/${code}.json")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${code}" ident)
  file(READ "${DIR}/${code}.json" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${code}.json contains the literal delimiter")
  endif()
  set(parts "")
  string(LENGTH "${text}" remaining)
  while(remaining GREATER 0)
    if(remaining LESS_EQUAL 60000)
      set(chunk "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 60000 window)
      string(FIND "${window}" "\n" cut REVERSE)
      if(cut EQUAL -1)
        message(FATAL_ERROR "${code}.json has a line longer than 60000 bytes")
      endif()
      math(EXPR cut "${cut} + 1")
      string(SUBSTRING "${text}" 0 ${cut} chunk)
      string(SUBSTRING "${text}" ${cut} -1 text)
    endif()
    string(APPEND parts "    R\"${delim}(${chunk})${delim}\",\n")
    string(LENGTH "${text}" remaining)
  endwhile()
  string(APPEND body "constexpr const char* k_${ident}[] = {\n${parts}};\n")
  string(APPEND table "    {\"${code}\", k_${ident}, std::size(k_${ident})},\n")
endforeach()

set(source "// Generated at build time from src/core/i18n/catalogues; do not edit.
#include \"core/i18n/embedded_catalogues.h\"

#include <iterator>

namespace obx::core::i18n {
namespace {
${body}
struct Entry {
  std::string_view code;
  const char* const* parts;
  std::size_t count;
};
constexpr Entry kEntries[] = {
${table}};
}  // namespace

std::optional<std::string> embeddedCatalogueText(std::string_view code) {
  for (const Entry& entry : kEntries) {
    if (entry.code != code) continue;
    std::string text;
    for (std::size_t i = 0; i < entry.count; ++i) text += entry.parts[i];
    return text;
  }
  return std::nullopt;
}

}  // namespace obx::core::i18n
")
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

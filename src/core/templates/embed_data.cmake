# Build step: writes a C++ source that holds every JSON file of data/ as text, so the catalogues of
# field types, option lists and packs travel inside the program. Run as:
# cmake -DDIR=<data> -DOUT=<file.cpp> -P this-file. Texts are cut at line ends into raw string
# literals under 60,000 bytes (compilers need not accept longer literals).
set(delim "obxdata")
set(body "")
set(table "")
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.json" "${DIR}/*.txt")
list(SORT files)
foreach(name IN LISTS files)
  string(MAKE_C_IDENTIFIER "${name}" ident)
  file(READ "${DIR}/${name}" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the literal delimiter")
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
        message(FATAL_ERROR "${name} has a line longer than 60000 bytes")
      endif()
      math(EXPR cut "${cut} + 1")
      string(SUBSTRING "${text}" 0 ${cut} chunk)
      string(SUBSTRING "${text}" ${cut} -1 text)
    endif()
    string(APPEND parts "    R\"${delim}(${chunk})${delim}\",\n")
    string(LENGTH "${text}" remaining)
  endwhile()
  string(APPEND body "constexpr const char* k_${ident}[] = {\n${parts}};\n")
  string(APPEND table "    {\"${name}\", k_${ident}, std::size(k_${ident})},\n")
endforeach()

set(source "// Generated at build time from src/core/templates/data; do not edit.
#include \"core/templates/embedded_data.h\"

#include <iterator>

namespace obx::core::templates {
namespace {
${body}
struct Entry {
  std::string_view name;
  const char* const* parts;
  std::size_t count;
};
constexpr Entry kEntries[] = {
${table}};
}  // namespace

std::optional<std::string> embeddedTemplateData(std::string_view name) {
  for (const Entry& entry : kEntries) {
    if (entry.name != name) continue;
    std::string text;
    for (std::size_t i = 0; i < entry.count; ++i) text += entry.parts[i];
    return text;
  }
  return std::nullopt;
}

}  // namespace obx::core::templates
")
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

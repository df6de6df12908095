# Build step: writes a C++ source that holds text files as raw string literals, looked up by name.
# Run as: cmake -DDIR=<folder> -DOUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DFUNCTION=<name>
#   [-DNAMES=<a,b,...> -DSUFFIX=<.ext>] -P this-file
# With NAMES, entry <name> is the file <name><SUFFIX> (skipped when absent); without, every .json and
# .txt file of DIR under its own file name. Texts are cut at line ends into literals under 60,000
# bytes (compilers need not accept longer literals).
set(delim "obxtext")
if(DEFINED NAMES AND NOT NAMES STREQUAL "")
  string(REPLACE "," ";" names "${NAMES}")
else()
  file(GLOB names RELATIVE "${DIR}" "${DIR}/*.json" "${DIR}/*.txt")
  list(SORT names)
  set(SUFFIX "")
endif()
set(body "")
set(table "")
foreach(name IN LISTS names)
  set(path "${DIR}/${name}${SUFFIX}")
  if(NOT EXISTS "${path}")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" ident)
  file(READ "${path}" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the literal delimiter")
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
        message(FATAL_ERROR "${path} has a line longer than 60000 bytes")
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

set(source "// Generated at build time from ${DIR}; do not edit.
#include \"${HEADER}\"

#include <iterator>

namespace ${NAMESPACE} {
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

std::optional<std::string> ${FUNCTION}(std::string_view name) {
  for (const Entry& entry : kEntries) {
    if (entry.name != name) continue;
    std::string text;
    for (std::size_t i = 0; i < entry.count; ++i) text += entry.parts[i];
    return text;
  }
  return std::nullopt;
}

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

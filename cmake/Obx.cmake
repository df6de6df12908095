# Project-wide helpers: every library, test, benchmark and fuzz target is declared through these so
# warnings, sanitizers and test discovery stay the same everywhere.

if(OBX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OBX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(OBX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Every file compiles with -pthread, which the desktop libraries' packages ask for anyway: the shared
# precompiled headers (below) serve only compiles with the same definitions.
add_compile_options(-pthread)

# Debug builds keep line tables only by default: sanitizer reports and backtraces still name file and
# line, and compiles and links take far less time. OBX_DEBUG_INFO=full gives gdb every local again.
set(OBX_DEBUG_INFO "lines" CACHE STRING "Debug information of Debug builds: lines (-g1) or full (-g)")
set_property(CACHE OBX_DEBUG_INFO PROPERTY STRINGS lines full)
if(OBX_DEBUG_INFO STREQUAL "lines")
  string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_C_FLAGS_DEBUG "${CMAKE_C_FLAGS_DEBUG}")
  string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  string(APPEND CMAKE_C_FLAGS_DEBUG " -g1")
  string(APPEND CMAKE_CXX_FLAGS_DEBUG " -g1")
elseif(NOT OBX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "OBX_DEBUG_INFO is lines or full, not ${OBX_DEBUG_INFO}")
endif()

# LLVM's linker where it is installed (scripts/setup installs it): the test programs are large and the
# system linker takes most of a rebuild's time linking them.
find_program(OBX_LLD ld.lld)
if(OBX_LLD)
  option(OBX_USE_LLD "Link with ld.lld" ON)
else()
  option(OBX_USE_LLD "Link with ld.lld" OFF)
endif()
if(OBX_USE_LLD AND OBX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Libraries compile over one precompiled header of the JSON library, fmt and the standard headers
# (obx_lib_pch), test programs over one that adds GoogleTest (obx_test_pch), and both compile as a few
# large files each (unity build). OBX_PCH=OFF and OBX_UNITY=OFF compile every file alone, as a check that
# each includes what it uses.
option(OBX_PCH "Compile over shared precompiled headers" ON)
option(OBX_UNITY "Compile libraries and test programs as unity builds" ON)
set(OBX_UNITY_BATCH 8 CACHE STRING "Source files per unity compile")

# obx_unity(<target>) — a target of several sources compiles them OBX_UNITY_BATCH at a time. The files of
# one compile share their anonymous namespaces, so two of them must not define the same name
# (unity_names checks it).
function(obx_unity name)
  get_target_property(sources ${name} SOURCES)
  list(LENGTH sources count)
  if(OBX_UNITY AND count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OBX_UNITY_BATCH})
  endif()
endfunction()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(NOT OBX_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The layers are enforced by what each library can see: a library's include root holds only its own
# folders (as links into src/), so its sources find their own headers and those of the libraries they
# link, and nothing else. A core file that includes a host header does not build, because no core
# library links the host. Each root is <build>/include/<library>/, with e.g. core/data -> src/core/data.
function(obx_include_root name)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  set(folders)
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE in_tree)
    if(NOT in_tree)
      continue()
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    if(relative MATCHES "^\\.\\.")
      continue()
    endif()
    get_filename_component(folder ${relative} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  # A folder inside another listed folder is already reached through the outer link.
  set(outer)
  foreach(folder IN LISTS folders)
    set(covered FALSE)
    foreach(other IN LISTS folders)
      if(NOT other STREQUAL folder AND folder MATCHES "^${other}/")
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      list(APPEND outer ${folder})
    endif()
  endforeach()
  foreach(folder IN LISTS outer)
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${name} PUBLIC ${root} ${PROJECT_BINARY_DIR}/generated)
endfunction()

# obx_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]) — a static library over its own folders
# (see obx_include_root). DEPS are what its headers expose to its users; PRIVATE_DEPS only its sources
# use.
function(obx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  obx_include_root(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(OBX_PCH AND NOT OBX_FUZZ)
    obx_pch_owner(obx_lib_pch LIBRARY)
    # The header's compile has fmt's and the JSON library's definitions; so has every user of it.
    target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM obx_lib_pch)
  endif()
  if(NOT OBX_FUZZ)
    obx_unity(${name})
  endif()
endfunction()

# obx_pch_owner(<name> LIBRARY|TEST) — the target that owns a shared precompiled header, made once;
# every library (LIBRARY) or test program (TEST) reuses it. It compiles exactly as its users do (a
# static library or an executable, same options and definitions), since a precompiled header only
# serves compiles with the options it was made with.
function(obx_pch_owner name kind)
  if(TARGET ${name})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  set(headers <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <array> <chrono> <cstddef> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <span> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
  if(kind STREQUAL "TEST")
    file(CONFIGURE OUTPUT ${source} CONTENT "// Owns the test programs' precompiled header.\nint main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
    target_compile_definitions(${name} PRIVATE OBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    list(PREPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  else()
    file(CONFIGURE OUTPUT ${source} CONTENT "// Owns the libraries' precompiled header.\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${source})
  endif()
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# obx_layer_test(<library> SEES <header> ... HIDES <header> ...) — a test that a source file of
# <library> can include each SEES header and cannot find any HIDES header.
function(obx_layer_test library)
  if(OBX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SEES;HIDES" ${ARGN})
  add_test(NAME layers_${library}
    COMMAND ${CMAKE_COMMAND}
      -DCOMPILER=${CMAKE_CXX_COMPILER}
      "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>,|>"
      "-DDEFINES=$<JOIN:$<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>,|>"
      "-DSEES=$<JOIN:${ARG_SEES},|>" "-DHIDES=$<JOIN:${ARG_HIDES},|>"
      -DWORK=${PROJECT_BINARY_DIR}/layer-checks/${library}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_layer.cmake)
endfunction()

# How a test program compiles: a unity build over the shared precompiled header (OBX_PCH, OBX_UNITY).
function(obx_test_compile_setup name)
  if(OBX_PCH)
    obx_pch_owner(obx_test_pch TEST)
    target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM obx_test_pch)
  endif()
  obx_unity(${name})
endfunction()

# obx_test(<name> SOURCES ... [DEPS ...]) — a GoogleTest program registered with ctest.
# Tests run with the source tree's testdata at hand through OBX_SOURCE_DIR, and with an application-data
# folder inside the build tree (OBX_DATA_DIR), so that no test reaches the user's own folder.
function(obx_test name)
  if(OBX_FUZZ)
    return()
  endif()
  # SERIAL: the tests run alone (they drive a window with timed key presses, which a loaded machine delays).
  # SLOW: the tests mostly wait (on a window, a bus, a second program): ctest starts them first, so that
  # the quick ones fill the cores around them instead of the run ending on them.
  cmake_parse_arguments(ARG "SERIAL;SLOW" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  obx_include_root(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_compile_definitions(${name} PRIVATE OBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  obx_test_compile_setup(${name})
  # ctest starts the program once per test case. Position-independent, it would first relocate the
  # sanitizers' metadata at every start (8.7 million relocations touching 240 MB in app_test, half its
  # 0.65 s start); position-dependent, those pages stay as they are on disk. Only the test programs:
  # the program itself stays position-independent.
  target_link_options(${name} PRIVATE -no-pie)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  set(cost 0)
  if(ARG_SLOW)
    set(cost 1000)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "OBX_SOURCE_DIR=${PROJECT_SOURCE_DIR};OBX_DATA_DIR=${PROJECT_BINARY_DIR}/test-app-data"
    RUN_SERIAL ${serial} COST ${cost})
endfunction()

# obx_fuzzer(<name> SOURCES ... [DEPS ...]) — a libFuzzer target in preset "fuzz". In the other
# builds the target's sources go into the replay program instead (obx_fuzz_replay), which feeds the
# seeds of fuzz/corpus/<name>/ to it under the build's sanitizers, one ctest test per target.
function(obx_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OBX_FUZZ)
    # The first source is the target's own file, holding LLVMFuzzerTestOneInput; it is compiled under
    # a name of its own so that every target fits in one program.
    list(GET ARG_SOURCES 0 entry_source)
    get_filename_component(entry_source ${entry_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_source_files_properties(${entry_source} PROPERTIES
      COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=obx_fuzz_entry_${name}")
    set(sources)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND sources ${source})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY OBX_FUZZ_REPLAY_TARGETS ${name})
    set_property(GLOBAL APPEND PROPERTY OBX_FUZZ_REPLAY_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY OBX_FUZZ_REPLAY_DEPS ${ARG_DEPS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A target may compile a parser's source from its folder: it sees that folder's headers too.
  obx_include_root(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# obx_fuzz_replay() — after the obx_fuzzer() calls of a folder: the replay program (fuzz_replay) over
# every declared target, and a ctest test "fuzz_seeds.<target>" per target replaying its seed corpus.
function(obx_fuzz_replay)
  if(OBX_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY OBX_FUZZ_REPLAY_TARGETS)
  get_property(sources GLOBAL PROPERTY OBX_FUZZ_REPLAY_SOURCES)
  get_property(deps GLOBAL PROPERTY OBX_FUZZ_REPLAY_DEPS)
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES deps)
  set(declarations "")
  set(rows "")
  foreach(target IN LISTS targets)
    string(APPEND declarations "extern \"C\" int obx_fuzz_entry_${target}(const std::uint8_t*, std::size_t);\n")
    string(APPEND rows "    {\"${target}\", &obx_fuzz_entry_${target}},\n")
  endforeach()
  set(table ${PROJECT_BINARY_DIR}/generated/fuzz/replay_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT "// Generated by the build (obx_fuzz_replay): the fuzz targets of the replay program.
#include \"replay_targets.h\"

${declarations}
namespace obx::fuzz {

std::span<const ReplayTarget> replayTargets() {
  static const ReplayTarget targets[] = {
${rows}  };
  return targets;
}

}  // namespace obx::fuzz
")
  add_executable(fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp ${table} ${sources})
  obx_include_root(fuzz_replay ${sources})
  target_include_directories(fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fuzz_replay PRIVATE ${deps})
  foreach(target IN LISTS targets)
    add_test(NAME fuzz_seeds.${target}
      COMMAND fuzz_replay ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
    # As libFuzzer's -malloc_limit_mb: one allocation over 512 MiB is a failure, not a slow success.
    set_tests_properties(fuzz_seeds.${target} PROPERTIES TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=max_allocation_size_mb=512:allocator_may_return_null=0")
  endforeach()
endfunction()

# obx_benchmark(<name> SOURCES ... [DEPS ...]) — a Google Benchmark program under bench/.
function(obx_benchmark name)
  if(OBX_FUZZ OR NOT OBX_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# obx_tool(<name> SOURCES ... [DEPS ...]) — a program that runs during the build (tools/).
function(obx_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# obx_stress_program(<name> SOURCES ... [DEPS ...]) — a program under tests/stress/ that loads a part of
# the program far beyond a unit test's means; built like a tool, run by hand.
function(obx_stress_program name)
  if(NOT OBX_FUZZ)
    obx_tool(${name} ${ARGN})
  endif()
endfunction()

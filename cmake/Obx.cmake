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

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
if(NOT OBX_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# obx_library(<name> SOURCES ... [DEPS ...]) — a static library whose include root is src/.
function(obx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# obx_test(<name> SOURCES ... [DEPS ...]) — a GoogleTest program registered with ctest.
# Tests run with the source tree's testdata at hand through OBX_SOURCE_DIR, and with an application-data
# folder inside the build tree (OBX_DATA_DIR), so that no test reaches the user's own folder.
function(obx_test name)
  if(OBX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_compile_definitions(${name} PRIVATE OBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OBX_SOURCE_DIR=${PROJECT_SOURCE_DIR};OBX_DATA_DIR=${PROJECT_BINARY_DIR}/test-app-data")
endfunction()

# obx_fuzzer(<name> SOURCES ... [DEPS ...]) — a libFuzzer target (preset "fuzz" only).
function(obx_fuzzer name)
  if(NOT OBX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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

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

# obx_test(<name> SOURCES ... [DEPS ...]) — a GoogleTest program registered with ctest.
# Tests run with the source tree's testdata at hand through OBX_SOURCE_DIR, and with an application-data
# folder inside the build tree (OBX_DATA_DIR), so that no test reaches the user's own folder.
function(obx_test name)
  if(OBX_FUZZ)
    return()
  endif()
  # SERIAL: the tests run alone (they drive a window with timed key presses, which a loaded machine delays).
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  obx_include_root(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OBX_WARNINGS})
  target_compile_definitions(${name} PRIVATE OBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # ctest starts the program once per test case. Position-independent, it would first relocate the
  # sanitizers' metadata at every start (8.7 million relocations touching 240 MB in app_test, half its
  # 0.65 s start); position-dependent, those pages stay as they are on disk. Only the test programs:
  # the program itself stays position-independent.
  target_link_options(${name} PRIVATE -no-pie)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "OBX_SOURCE_DIR=${PROJECT_SOURCE_DIR};OBX_DATA_DIR=${PROJECT_BINARY_DIR}/test-app-data"
    RUN_SERIAL ${serial})
endfunction()

# obx_fuzzer(<name> SOURCES ... [DEPS ...]) — a libFuzzer target (preset "fuzz" only).
function(obx_fuzzer name)
  if(NOT OBX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A target may compile a parser's source from its folder: it sees that folder's headers too.
  obx_include_root(${name} ${ARG_SOURCES})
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

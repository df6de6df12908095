# Run by the layers_<library> tests (see obx_layer_test in Obx.cmake): preprocesses one line,
# `#include "<header>"`, with the library's own include directories and definitions, for every header
# it must see (must preprocess: the header and everything it includes are found) and every header it
# must not (must fail because the header is not found). Whether a header is found is settled by the
# preprocessor alone; parsing the C++ behind it proves nothing more about the layers (each header is
# compiled in its own library's build) and cost seconds per header.
# The lists arrive joined with "|" (a ";" would split the test's command line).
file(MAKE_DIRECTORY ${WORK})
foreach(list INCLUDES DEFINES SEES HIDES)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(flags -std=c++20 -E -o /dev/null)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
foreach(define IN LISTS DEFINES)
  list(APPEND flags -D${define})
endforeach()

function(preprocess_include header out_result out_log)
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(probe ${WORK}/${stem}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${probe} RESULT_VARIABLE result ERROR_VARIABLE log OUTPUT_VARIABLE log)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

set(failures 0)
foreach(header IN LISTS SEES)
  preprocess_include(${header} result log)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${header} should be reachable but does not preprocess:\n${log}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(header IN LISTS HIDES)
  preprocess_include(${header} result log)
  if(result EQUAL 0)
    message(SEND_ERROR "${header} is reachable, which its layer forbids")
    math(EXPR failures "${failures} + 1")
  elseif(NOT log MATCHES "${header}: No such file or directory")
    message(SEND_ERROR "${header} failed for another reason than not being found:\n${log}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer check(s) failed")
endif()

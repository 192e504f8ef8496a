# Preprocesses one header on its own and fails when any file it pulls in
# matches a forbidden pattern: keeps heavy or system-specific headers out of
# the include closure of a header many files include.
#
#   cmake -DCXX=<compiler> -DSTD=20 -DINCLUDES=<dir|dir> -DHEADER=<file>
#         -DFORBID=<regex> -P check_closure.cmake
set(args -std=c++${STD} -x c++ -E -H -o /dev/null)
string(REPLACE "|" ";" dirs "${INCLUDES}")
foreach(dir IN LISTS dirs)
  if(dir STREQUAL "")
    continue()
  endif()
  list(APPEND args -I${dir})
endforeach()
# -H lists every header opened, one per line, to stderr.
execute_process(COMMAND ${CXX} ${args} ${HEADER}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE opened)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing ${HEADER} failed:\n${opened}")
endif()
string(REPLACE "\n" ";" lines "${opened}")
set(count 0)
set(bad "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\\.+ ")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  string(REGEX REPLACE "^\\.+ " "" file "${line}")
  if(file MATCHES "${FORBID}")
    list(APPEND bad "${file}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no header list from the compiler for ${HEADER}: cannot check it")
endif()
if(bad)
  list(REMOVE_DUPLICATES bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "${HEADER} pulls in forbidden headers:\n  ${text}")
endif()
message(STATUS "${HEADER}: ${count} headers opened, none forbidden")

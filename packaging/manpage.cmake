# Writes a manual page from a program's own --help, so the page never drifts
# from the program: cmake -DPROGRAM=path -DNAME=velmora-cli -DSUMMARY=text
# -DOUT=file.1.gz -P manpage.cmake. A command list in the help ("  NAME  text"
# lines under a line ending in ':') adds each command's own --help as a
# section. The page is gzipped, as Debian keeps them.

function(run_help out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text for roff: a backslash is \e, and a line that starts with '.' or '\''
# would be a request, so it starts with the zero-width \& instead.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_help(help)
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "v[0-9][^ \n]*" version "${version}")

string(TOUPPER "${NAME}" upper)
roff_text(body "${help}")
set(page ".TH ${upper} 1 \"\" \"${NAME} ${version}\" \"velmora\"\n.SH NAME\n${NAME} \\- ${SUMMARY}\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${body}\n.fi\n")

# The commands, each with its own options.
set(commands "")
string(REPLACE "\n" ";" lines "${help}")
set(in_list OFF)
foreach(line IN LISTS lines)
  if(line MATCHES ":$")
    set(in_list ON)
  elseif(line STREQUAL "")
    set(in_list OFF)
  elseif(in_list AND line MATCHES "^  ([a-z][a-z-]*)  +")
    list(APPEND commands ${CMAKE_MATCH_1})
  endif()
endforeach()
foreach(cmd IN LISTS commands)
  run_help(sub ${cmd})
  roff_text(sub "${sub}")
  string(APPEND page ".SH \"${NAME} ${cmd}\"\n.nf\n${sub}\n.fi\n")
endforeach()
string(APPEND page ".SH SEE ALSO\nThe README in /usr/share/doc/${PACKAGE}/README.md.\n")

get_filename_component(dir "${OUT}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${plain}" "${page}")
file(ARCHIVE_CREATE OUTPUT "${OUT}" PATHS "${plain}" FORMAT raw COMPRESSION GZip)
file(REMOVE "${plain}")

# Writes a C++ header holding the shared style tokens: the stylesheet as compact
# text (no comments, no spaces around punctuation) and the four state colours
# read from it. Run in script mode:
#   cmake -DIN=tokens.css -DOUT=tokens_css.h -P embed_tokens.cmake
file(READ "${IN}" css)
if(css MATCHES "\\)CSS\"")
  message(FATAL_ERROR "${IN} may not contain the raw string delimiter )CSS\"")
endif()
# Compact form for the center's pages: comments out, runs of white space to one
# space, none around { } ; : , (no token value holds one of these in quotes).
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" compact "${css}")
string(REGEX REPLACE "[ \t\r\n]+" " " compact "${compact}")
string(REGEX REPLACE " *([{};:,]) *" "\\1" compact "${compact}")
string(STRIP "${compact}" compact)
set(colours "")
foreach(state ok warn bad none)
  if(NOT css MATCHES "--${state}: *(#[0-9A-Fa-f]+);")
    message(FATAL_ERROR "${IN} has no colour for --${state}")
  endif()
  string(SUBSTRING "${state}" 0 1 first)
  string(SUBSTRING "${state}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  string(APPEND colours "inline constexpr char k${first}${rest}[] = \"${CMAKE_MATCH_1}\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from src/view/tokens.css by embed_tokens.cmake; do not edit.
#pragma once

namespace velmora::view::tokens {

inline constexpr char kCss[] = R\"CSS(${compact})CSS\";
${colours}
}  // namespace velmora::view::tokens
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

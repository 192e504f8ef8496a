# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# The libraries come from scripts/mingw-deps: pass its prefix as
# VELMORA_MINGW_PREFIX (or in the environment variable of the same name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_velmora_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velmora_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velmora_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_velmora_host}-windres)
set(CMAKE_AR ${_velmora_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_velmora_host}-ranlib CACHE FILEPATH "")

if(NOT VELMORA_MINGW_PREFIX AND DEFINED ENV{VELMORA_MINGW_PREFIX})
  set(VELMORA_MINGW_PREFIX "$ENV{VELMORA_MINGW_PREFIX}")
endif()
set(VELMORA_MINGW_PREFIX "${VELMORA_MINGW_PREFIX}" CACHE PATH "Prefix built by scripts/mingw-deps")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_velmora_host})
if(VELMORA_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VELMORA_MINGW_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(VELMORA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE})
endif()

# Runs check_layers.cmake on a small tree holding one include of each kind it
# must refuse (and one it must let through), so the check of the real tree
# cannot pass by scanning nothing or by missing a kind.
#
#   cmake -DWORK=<scratch folder> -P catches_layers.cmake
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/sys/sys.h" "#pragma once\n")
file(WRITE "${WORK}/src/base/error.cpp" "#include \"sys/sys.h\"\n#include \"platform/files.h\"\n")
file(WRITE "${WORK}/src/tls/tls.cpp" "#include <sys/socket.h>\n#include \"sys/sys.h\"\n")
file(WRITE "${WORK}/node/udp.cpp" "#include <sys/sys.h>\n")
set(ROOT "${WORK}")
include("${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake")

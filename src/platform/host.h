// The host and system names: the computer's name and the operating system
// and processor of this build.
#pragma once

#include <string>

namespace velmora::platform {

// The computer's host name; empty when it cannot be read.
std::string HostName();

// The operating system and processor of this build, in the names the center
// and the update files use: "linux", and "amd64", "arm64", "386", "arm", ...
const char* OSName();
const char* ArchName();

}  // namespace velmora::platform

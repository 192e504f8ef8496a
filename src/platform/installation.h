// The installation's entry in the system's list of installed programs
// (Windows: "Apps", the setup program's uninstall entry under HKCU), kept true
// when the self-update replaces the installation's files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// After an update put a release's files (names, plain file names) into the
// folder dir: when the entry names dir as its folder, it now names version
// (major.minor.stamp) and the folder's present size, and its list of the
// installation's files (which the uninstaller removes) holds names as well.
// An entry of another folder (a zip unpacked elsewhere), or none, is left
// alone and is no failure. Nothing to do on Linux.
Status RecordUpdatedInstallation(const std::string& dir, const std::string& version,
                                 const std::vector<std::string>& names);

}  // namespace velmora::platform

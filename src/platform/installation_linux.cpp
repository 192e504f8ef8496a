// Linux: packages are the package manager's to list; an update of the
// program file changes no entry.
#include "platform/installation.h"

namespace velmora::platform {

Status RecordUpdatedInstallation(const std::string&, const std::string&,
                                 const std::vector<std::string>&) {
  return Status::Ok();
}

}  // namespace velmora::platform

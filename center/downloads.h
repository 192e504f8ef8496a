// Release files served under /dl/ from one folder.
#pragma once

#include <string>

#include "base/error.h"
#include "center/http/http.h"

namespace velmora::center {

// The folder is there and is a folder.
Status CheckDownloadDir(const std::string& dir);
// GET /dl/NAME: a regular file of dir, with its type and how long it may be
// cached; 404 for anything else.
Response Download(const std::string& dir, const std::string& name);

}  // namespace velmora::center

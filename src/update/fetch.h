// One HTTP GET for self-update, on libcurl, streamed to the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::update::detail {

struct FetchResult {
  long status = 0;           // 0 when no response head arrived
  bool stopped = false;      // the body sink asked to stop; not an error
  std::optional<Error> err;  // transport failure (before or during the body)
};

// GETs url within limit (and ctx). onBody gets the body of a 200 reply in
// pieces and returns false to stop reading; a reply with another status is
// not read. Certificates are always checked; caFile adds trust anchors.
FetchResult Fetch(const Context& ctx, const std::string& url, Duration limit,
                  const std::string& caFile,
                  const std::function<bool(const char* data, size_t n)>& onBody);

}  // namespace velmora::update::detail

/*
 * Serves the system's millisecond tick count as nanoseconds.
 */
#include <windows.h>

#include "platform/clock.h"

namespace velmora::platform {

std::chrono::nanoseconds AwakeOrAsleepSinceBoot() {
  // Resolution stays typically 10 to 16 ms.
  return std::chrono::milliseconds(static_cast<long long>(::GetTickCount64()));
}

}  // namespace velmora::platform

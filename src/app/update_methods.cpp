// The page's update methods. Until the self-update code takes them over they
// answer that this build cannot update itself.
#include "app/app.h"

namespace velmora::app {

Expected<nlohmann::json> checkUpdateMethod(App&, const nlohmann::json&) {
  return Error::New("update: 此版本尚未提供在线更新");
}

Expected<nlohmann::json> applyUpdateMethod(App&, const nlohmann::json&) {
  return Error::New("update: 此版本尚未提供在线更新");
}

}  // namespace velmora::app

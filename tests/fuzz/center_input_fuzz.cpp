// The center's readers of outside input on arbitrary bytes: the report check
// and the report page (no raw markup from the document may survive), the
// node record of an announce, and e-mail addresses (an accepted address never
// carries a character that could bend a mail header).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "center/center.h"
#include "center/page.h"
#include "center/reports.h"
#include "report/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (auto s = velmora::center::CheckReport(in); s.ok()) {
    std::string html = velmora::center::ReportPage(in, "/api/reports/x");
    if (html.find("<script") != std::string::npos) std::abort();
  }
  auto j = velmora::report::Json::parse(in, nullptr, false);
  if (!j.is_discarded()) {
    if (auto n = velmora::report::NodeFromJson(j); n.ok()) {
      (void)velmora::report::ValidateAnnounced(*n);
      auto back = velmora::report::NodeFromJson(velmora::report::ToJson(*n));
      if (!back.ok()) std::abort();
    }
  }
  (void)velmora::report::ParseNodeList(in);
  std::string email = velmora::center::NormalEmail(in);
  if (email.find_first_of("\r\n<>\" ,;:") != std::string::npos) std::abort();
  return 0;
}

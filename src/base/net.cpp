#include "base/net.h"

namespace velmora {

Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error().Is(kErrEOF)) return kErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Status::Ok();
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace velmora

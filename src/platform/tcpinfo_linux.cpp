#include <linux/tcp.h>  // the full tcp_info; glibc's copy stops before min_rtt
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "platform/tcpinfo.h"

namespace velmora::platform {
namespace {

// TCP_INFO of fd into ti; the length the kernel filled, or 0 when it could
// not be read. Older kernels fill a shorter structure.
socklen_t readInfo(int fd, tcp_info& ti) {
  std::memset(&ti, 0, sizeof ti);
  if (fd < 0) return 0;
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return len;
}

}  // namespace

std::optional<TcpCounters> ReadTcpCounters(int fd) {
  tcp_info ti;
  const socklen_t len = readInfo(fd, ti);
  // Older kernels fill a shorter structure; what we need up to snd_cwnd is old.
  if (len < offsetof(tcp_info, tcpi_snd_cwnd) + sizeof ti.tcpi_snd_cwnd) return std::nullopt;
  TcpCounters c;
  c.rttUs = ti.tcpi_rtt;
  c.retransSegs = ti.tcpi_total_retrans;
  c.cwndSegs = ti.tcpi_snd_cwnd;
  c.mss = ti.tcpi_snd_mss;
  if (len >= offsetof(tcp_info, tcpi_min_rtt) + sizeof ti.tcpi_min_rtt)
    c.minRttUs = ti.tcpi_min_rtt;
  if (len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof ti.tcpi_bytes_sent) {
    c.bytesOut = ti.tcpi_bytes_sent;
  } else if (len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked) {
    c.bytesOut = ti.tcpi_bytes_acked;
  }
  return c;
}

std::optional<uint64_t> ReadBytesAcked(int fd) {
  tcp_info ti;
  const socklen_t len = readInfo(fd, ti);
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked) return std::nullopt;
  return ti.tcpi_bytes_acked;
}

std::optional<uint64_t> ReadBytesArrived(int fd) {
  tcp_info ti;
  const socklen_t len = readInfo(fd, ti);
  if (len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof ti.tcpi_data_segs_in)
    return std::nullopt;
  if (ti.tcpi_rcv_mss == 0) return std::nullopt;
  return uint64_t{ti.tcpi_data_segs_in} * ti.tcpi_rcv_mss;
}

std::optional<std::vector<uint8_t>> ReadTcpInfoV0(int) { return std::nullopt; }

std::optional<uint64_t> ReadBytesDeliveredSacked(int fd) {
  tcp_info ti;
  const socklen_t len = readInfo(fd, ti);
  if (len < offsetof(tcp_info, tcpi_delivered) + sizeof ti.tcpi_delivered) return std::nullopt;
  if (ti.tcpi_snd_mss == 0) return std::nullopt;
  return uint64_t{ti.tcpi_delivered} * ti.tcpi_snd_mss;
}

}  // namespace velmora::platform

// A content-aware middlebox for the lab: a transparent TCP proxy (fed by an
// nft redirect) that relays everything at full speed, except connections
// whose first request is plain HTTP without a browser's User-Agent: their
// upload direction is held to a fixed rate.
//
// usage: header_shaper PORT SLOW_KBPS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "wire/wire.h"

using namespace velmora;

// The original destination of a redirected connection (netfilter's option).
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif

namespace {

bool looksLikeToolRequest(const std::string& head) {
  static const char* methods[] = {"GET ", "POST ", "PUT ", "HEAD "};
  bool http = false;
  for (const char* m : methods) http |= head.rfind(m, 0) == 0;
  return http && head.find("User-Agent: Mozilla/") == std::string::npos;
}

// Copies one direction until end of data, then passes the end on.
void pump(Stream& from, TcpConn& to, uint32_t kbps) {
  std::vector<uint8_t> buf(16 * 1024);
  wire::Pacer pacer(kbps, Clock::now());
  for (;;) {
    auto n = from.Read(buf);
    if (!n.ok()) break;
    if (!to.Write(std::span<const uint8_t>(buf.data(), *n)).ok()) break;
    pacer.Wait(static_cast<int64_t>(*n));
  }
  (void)to.CloseWrite();
}

void relay(std::unique_ptr<TcpConn> client, uint32_t slowKbps) {
  sockaddr_in dst{};
  socklen_t len = sizeof dst;
  if (getsockopt(client->fd(), SOL_IP, SO_ORIGINAL_DST, &dst, &len) != 0) return;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &dst.sin_addr, ip, sizeof ip);
  auto server = DialTcp(Context::Background(), ip, ntohs(dst.sin_port), seconds(5));
  if (!server.ok()) return;

  // Look at the start of what the client sends, without taking it.
  std::string head;
  client->SetReadDeadline(Clock::now() + seconds(2));
  for (int i = 0; i < 20 && head.find("\r\n\r\n") == std::string::npos; ++i) {
    std::vector<uint8_t> b(4096);
    auto n = client->Peek(b);
    if (!n.ok()) break;
    head.assign(reinterpret_cast<char*>(b.data()), *n);
    if (!head.empty() && !(head[0] >= 'A' && head[0] <= 'Z')) break;
    if (head.find("\r\n\r\n") == std::string::npos) usleep(20000);
  }
  client->SetReadDeadline(std::nullopt);
  const uint32_t up = looksLikeToolRequest(head) ? slowKbps : 0;

  TcpConn& s = **server;
  std::thread back([&] { pump(s, *client, 0); });
  pump(*client, s, up);
  back.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: header_shaper PORT SLOW_KBPS\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto l = TcpListener::Listen("0.0.0.0", std::atoi(argv[1]));
  if (!l.ok()) {
    std::fprintf(stderr, "header_shaper: %s\n", l.error().text().c_str());
    return 1;
  }
  const auto slow = static_cast<uint32_t>(std::atoi(argv[2]));
  for (;;) {
    if (!WaitReady(l->fd(), POLLIN, std::nullopt, nullptr)) continue;
    auto c = l->AcceptNow();
    if (!c.ok()) continue;
    std::thread(relay, std::move(c).value(), slow).detach();
  }
}

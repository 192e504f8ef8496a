// The client against a hostile node: a loopback listener reads each hello and
// answers with the fuzz input's bytes (an Ack, data, a Summary, or garbage),
// then closes. The first input byte picks a probe, a download or an upload;
// every result must serialise to JSON, whatever the node sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "measure/measure.h"
#include "wire/layout.h"

using namespace velmora;

namespace {

std::mutex answerMu;
std::vector<uint8_t> answer;  // guarded by answerMu

void serve(int listenFd) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::vector<uint8_t> reply;
    {
      std::lock_guard<std::mutex> lock(answerMu);
      reply = answer;
    }
    // Read the hello (up to 40 bytes, briefly), answer, drain a little, close.
    uint8_t hello[wire::kHelloSize];
    size_t got = 0;
    pollfd p{c, POLLIN, 0};
    while (got<sizeof hello&& ::poll(&p, 1, 200)> 0) {
      ssize_t n = ::recv(c, hello + got, sizeof hello - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char sink[65536];
    while (::poll(&p, 1, 50) > 0 && ::recv(c, sink, sizeof sink, 0) > 0) {
    }
    ::close(c);
  }
}

int startFakeNode() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  std::thread(serve, fd).detach();
  return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startFakeNode();
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> lock(answerMu);
    answer.assign(data + 1, data + size);
  }
  measure::Result r;
  const int pick = data[0] % 3;
  if (pick == 0) {
    r = measure::Probe(Context::Background(), "127.0.0.1", port, "tcp", milliseconds(500));
  } else {
    measure::Options o;
    o.Host = "127.0.0.1";
    o.Port = port;
    o.Proto = "tcp";
    o.Dir = pick == 1 ? "down" : "up";
    o.Dur = milliseconds(100);
    o.Timeout = milliseconds(500);
    o.QueueWait = milliseconds(1);
    o.Payload = 4096;
    r = measure::Throughput(Context::Background(), o);
  }
  // Throws (and so aborts the run) on text that is not valid UTF-8.
  std::string text = measure::ToJson(r).dump();
  if (text.empty()) std::abort();
  return 0;
}

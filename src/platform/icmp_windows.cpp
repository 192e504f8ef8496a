// ICMP echo through the system's ICMP helper: IcmpCreateFile, IcmpSendEcho and
// IcmpCloseHandle of iphlpapi.dll, looked up by name at first use (a system
// without them has no ping). The TTL goes in the IP option record. The helper
// waits for the answer itself, so SendEcho only records the request and Await
// sends it and waits.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <mutex>
#include <vector>

#include "platform/icmp.h"

namespace velmora::platform {

const Error kErrIcmpUnsupported = Error::New("measure: 本机不支持发送 ICMP");

namespace {

using CreateFn = HANDLE(WINAPI*)();
using SendFn = DWORD(WINAPI*)(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID, DWORD,
                              DWORD);
using CloseFn = BOOL(WINAPI*)(HANDLE);

struct IcmpApi {
  CreateFn create = nullptr;
  SendFn send = nullptr;
  CloseFn close = nullptr;
};

const IcmpApi* icmpApi() {
  static IcmpApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return;
    api.create =
        reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(m, "IcmpCreateFile")));
    api.send = reinterpret_cast<SendFn>(reinterpret_cast<void*>(GetProcAddress(m, "IcmpSendEcho")));
    api.close =
        reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(m, "IcmpCloseHandle")));
  });
  return api.create && api.send && api.close ? &api : nullptr;
}

}  // namespace

struct IcmpSocket::Pending {
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint32_t dest = 0;
  int ttl = 0;
  uint16_t seq = 0;
  std::vector<uint8_t> payload;
  ~Pending() {
    if (handle != INVALID_HANDLE_VALUE) icmpApi()->close(handle);
  }
};

IcmpSocket::~IcmpSocket() = default;

Expected<std::unique_ptr<IcmpSocket>> IcmpSocket::Open() {
  const IcmpApi* api = icmpApi();
  if (api == nullptr) return kErrIcmpUnsupported;
  HANDLE h = api->create();
  if (h == INVALID_HANDLE_VALUE) return kErrIcmpUnsupported;
  std::unique_ptr<IcmpSocket> s(new IcmpSocket(Fd(), false, 0));
  s->pending_ = std::make_shared<Pending>();
  s->pending_->handle = h;
  return s;
}

Expected<uint16_t> IcmpSocket::SendEcho(uint32_t destBE, int ttl,
                                        std::span<const uint8_t> payload) {
  pending_->dest = destBE;
  pending_->ttl = ttl;
  pending_->seq = ++seq_;
  pending_->payload.assign(payload.begin(), payload.end());
  return pending_->seq;
}

IcmpAnswer IcmpSocket::Await(uint16_t seq, TimePoint deadline, const Context* ctx) {
  Pending& p = *pending_;
  if (seq != p.seq || (ctx && ctx->Done())) return {};
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return {};
  IP_OPTION_INFORMATION opt{};
  opt.Ttl = static_cast<UCHAR>(p.ttl > 0 && p.ttl < 256 ? p.ttl : 128);
  // Room for one reply: its header, our payload echoed back and an ICMP error's
  // copy of our packet.
  std::vector<uint8_t> reply(sizeof(ICMP_ECHO_REPLY) + p.payload.size() + 8 + 64);
  DWORD n =
      icmpApi()->send(p.handle, p.dest, p.payload.data(), static_cast<WORD>(p.payload.size()), &opt,
                      reply.data(), static_cast<DWORD>(reply.size()), static_cast<DWORD>(left));
  p.seq = 0;  // one answer per echo
  if (n == 0) return {};
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  IcmpAnswer a;
  a.from = r->Address;
  switch (r->Status) {
    case IP_SUCCESS:
      a.kind = IcmpAnswer::kEchoReply;
      break;
    case IP_TTL_EXPIRED_TRANSIT:
    case IP_TTL_EXPIRED_REASSEM:
      a.kind = IcmpAnswer::kTimeExceeded;
      break;
    case IP_DEST_NET_UNREACHABLE:
    case IP_DEST_HOST_UNREACHABLE:
    case IP_DEST_PROT_UNREACHABLE:
    case IP_DEST_PORT_UNREACHABLE:
      a.kind = IcmpAnswer::kUnreachable;
      break;
    default:
      return {};
  }
  return a;
}

}  // namespace velmora::platform

// A delay line for the lab: takes every packet a router hands to a TUN
// device, holds it for a fixed time and gives it back to the router, which
// then forwards it on as usual. Policy routing decides what passes through
// it (see Topology::SetPath). Optionally drops a share of the packets at
// random. Holding is a ring in arrival order: with one fixed delay that is
// also the order in which packets fall due.
//
// Each packet crosses the router's forwarding twice, so its TTL is put back
// up by one: a route trace sees the router once, as on a real path.
//
// usage: delay_line TUN DELAY_US LOSS_PPM
//   TUN      an existing TUN device (ip tuntap add dev TUN mode tun)
//   DELAY_US how long each packet is held, in microseconds
//   LOSS_PPM packets dropped at random, per million
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kSlot = 2048;      // one packet (the device's MTU is 1500)
constexpr size_t kSlots = 1 << 15;  // 64 MB: 110 ms at 2.4 Gbit/s of full frames

struct Held {
  int64_t dueNs = 0;
  uint16_t len = 0;
};

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

// One more hop to live for an IPv4 packet, with the header checksum updated
// incrementally (RFC 1624). IPv6 is not routed in the lab.
void restoreTtl(uint8_t* p, size_t len) {
  if (len < 20 || (p[0] >> 4) != 4 || p[8] == 255) return;
  uint16_t oldWord = static_cast<uint16_t>(p[8] << 8 | p[9]);
  p[8] = static_cast<uint8_t>(p[8] + 1);
  uint16_t newWord = static_cast<uint16_t>(p[8] << 8 | p[9]);
  uint32_t sum = static_cast<uint16_t>(~(p[10] << 8 | p[11]));
  sum += static_cast<uint16_t>(~oldWord);
  sum += newWord;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t check = static_cast<uint16_t>(~sum);
  p[10] = static_cast<uint8_t>(check >> 8);
  p[11] = static_cast<uint8_t>(check);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_line TUN DELAY_US LOSS_PPM\n");
    return 2;
  }
  const int64_t delayNs = std::atoll(argv[2]) * 1000;
  const long lossPpm = std::atol(argv[3]);
  if (delayNs < 0 || lossPpm < 0 || lossPpm > 1000000 || std::strlen(argv[1]) >= IFNAMSIZ) {
    std::fprintf(stderr, "delay_line: bad arguments\n");
    return 2;
  }

  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("delay_line: /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, argv[1], std::strlen(argv[1]));
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("delay_line: TUNSETIFF");
    return 1;
  }
  // Packets must leave on time while builds load the machine: a real-time
  // priority where allowed (the line sleeps whenever nothing is due).
  sched_param prio{};
  prio.sched_priority = 10;
  (void)sched_setscheduler(0, SCHED_FIFO, &prio);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  std::vector<uint8_t> data(kSlots * kSlot);
  std::vector<Held> ring(kSlots);
  std::vector<uint8_t> scratch(kSlot);
  size_t head = 0, count = 0;  // oldest held packet, packets held
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<long> ppm(0, 999999);
  uint64_t dropped = 0, overflow = 0;

  while (!stop) {
    // Release everything that is due.
    int64_t now = nowNs();
    while (count > 0 && ring[head].dueNs <= now) {
      uint8_t* p = &data[head * kSlot];
      restoreTtl(p, ring[head].len);
      // A full device queue on the way back is a drop, as on a wire.
      (void)!write(fd, p, ring[head].len);
      head = (head + 1) % kSlots;
      --count;
    }

    // Wait for a packet or for the oldest one to fall due.
    timespec wait{};
    timespec* timeout = nullptr;
    if (count > 0) {
      int64_t left = ring[head].dueNs - now;
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      timeout = &wait;
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ppoll(&pfd, 1, timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      std::perror("delay_line: poll");
      return 1;
    }
    if (r <= 0) continue;

    // Take in what has arrived, a bounded number at a time so that a busy
    // device cannot hold back what is due.
    for (int i = 0; i < 256; ++i) {
      const bool full = count == kSlots;
      size_t tail = (head + count) % kSlots;
      // A full ring must not overwrite its oldest packet: read into scratch.
      uint8_t* p = full ? scratch.data() : &data[tail * kSlot];
      ssize_t n = read(fd, p, kSlot);
      if (n <= 0) break;
      if (full) {
        ++overflow;
        continue;
      }
      if (lossPpm > 0 && ppm(rng) < lossPpm) {
        ++dropped;
        continue;
      }
      ring[tail] = {nowNs() + delayNs, static_cast<uint16_t>(n)};
      ++count;
    }
  }
  if (overflow > 0) {
    std::fprintf(stderr, "delay_line: %llu packets dropped on a full ring (%llu at random)\n",
                 static_cast<unsigned long long>(overflow),
                 static_cast<unsigned long long>(dropped));
  }
  return 0;
}

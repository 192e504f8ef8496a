// A delay line for the lab: takes every packet a router hands to a TUN
// device, holds it for a time and gives it back to the router, which then
// forwards it on as usual. Policy routing decides what passes through it
// (see Topology::SetPath). Optionally drops a share of the packets at random,
// or in runs.
//
// Each direction (toward the node's network, 198.18.3.0/24, and back) has its
// own ring in arrival order, so one direction's jitter never holds back the
// other. Jitter keeps the order: a packet falls due at
// max(previous due, now + delay + random(0..jitter)), as on a path whose
// queues vary but never overtake.
//
// Bursty loss is a two-state chain per direction (Gilbert-Elliott): in the
// good state packets are dropped at LOSS_PPM, in the bad state at BAD_PPM;
// each packet first moves good -> bad with P_BAD_PPM, bad -> good with
// P_GOOD_PPM. The mean stay in the bad state is 1e6 / P_GOOD_PPM packets, so
// losses come in runs as on Wi-Fi and mobile paths.
//
// Each packet crosses the router's forwarding twice, so its TTL is put back
// up by one: a route trace sees the router once, as on a real path.
//
// usage: delay_line TUN DELAY_US LOSS_PPM [JITTER_US [P_BAD_PPM P_GOOD_PPM BAD_PPM]]
//   TUN       an existing TUN device (ip tuntap add dev TUN mode tun)
//   DELAY_US  how long each packet is held at least, in microseconds
//   LOSS_PPM  packets dropped at random, per million (in the good state)
//   JITTER_US up to this much more holding, at random, order kept
//   P_BAD_PPM, P_GOOD_PPM, BAD_PPM  the bursty-loss chain (all 0: none)
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kSlot = 2048;      // one packet (the device's MTU is 1500)
constexpr size_t kSlots = 1 << 14;  // 32 MB a direction: 100 ms at 1.2 Gbit/s of full frames

struct Held {
  int64_t dueNs = 0;
  uint16_t len = 0;
};

// Packets of one direction, in arrival order (which jitter keeps as the
// order they fall due in).
struct Ring {
  std::vector<uint8_t> data = std::vector<uint8_t>(kSlots * kSlot);
  std::vector<Held> held = std::vector<Held>(kSlots);
  size_t head = 0, count = 0;  // oldest held packet, packets held
  int64_t lastDueNs = 0;
  bool bad = false;  // the loss chain's state
};

struct Settings {
  int64_t delayNs = 0, jitterNs = 0;
  long lossPpm = 0, toBadPpm = 0, toGoodPpm = 0, badLossPpm = 0;
};

// Toward the node's network (198.18.3.0/24) or back.
int direction(const uint8_t* p, size_t len) {
  return len >= 20 && (p[0] >> 4) == 4 && p[16] == 198 && p[17] == 18 && p[18] == 3 ? 0 : 1;
}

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
  if (argc != 4 && argc != 5 && argc != 8) {
    std::fprintf(stderr,
                 "usage: delay_line TUN DELAY_US LOSS_PPM [JITTER_US [P_BAD_PPM P_GOOD_PPM "
                 "BAD_PPM]]\n");
    return 2;
  }
  Settings set;
  set.delayNs = std::atoll(argv[2]) * 1000;
  set.lossPpm = std::atol(argv[3]);
  if (argc >= 5) set.jitterNs = std::atoll(argv[4]) * 1000;
  if (argc == 8) {
    set.toBadPpm = std::atol(argv[5]);
    set.toGoodPpm = std::atol(argv[6]);
    set.badLossPpm = std::atol(argv[7]);
  }
  auto ppmOk = [](long v) { return v >= 0 && v <= 1000000; };
  if (set.delayNs < 0 || set.jitterNs < 0 || !ppmOk(set.lossPpm) || !ppmOk(set.toBadPpm) ||
      !ppmOk(set.toGoodPpm) || !ppmOk(set.badLossPpm) || std::strlen(argv[1]) >= IFNAMSIZ) {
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

  Ring rings[2];
  std::vector<uint8_t> scratch(kSlot);
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<long> ppm(0, 999999);
  std::uniform_int_distribution<int64_t> jitter(0, set.jitterNs);
  auto chance = [&](long perMillion) { return perMillion > 0 && ppm(rng) < perMillion; };
  uint64_t dropped = 0, overflow = 0;

  while (!stop) {
    // Release everything that is due, in each direction.
    int64_t now = nowNs();
    int64_t nextDue = -1;
    for (Ring& ring : rings) {
      while (ring.count > 0 && ring.held[ring.head].dueNs <= now) {
        uint8_t* p = &ring.data[ring.head * kSlot];
        restoreTtl(p, ring.held[ring.head].len);
        // A full device queue on the way back is a drop, as on a wire.
        (void)!write(fd, p, ring.held[ring.head].len);
        ring.head = (ring.head + 1) % kSlots;
        --ring.count;
      }
      if (ring.count > 0) {
        const int64_t due = ring.held[ring.head].dueNs;
        if (nextDue < 0 || due < nextDue) nextDue = due;
      }
    }

    // Wait for a packet or for the oldest one to fall due.
    timespec wait{};
    timespec* timeout = nullptr;
    if (nextDue >= 0) {
      int64_t left = nextDue - now;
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
      ssize_t n = read(fd, scratch.data(), kSlot);
      if (n <= 0) break;
      Ring& ring = rings[direction(scratch.data(), static_cast<size_t>(n))];
      if (ring.count == kSlots) {
        ++overflow;
        continue;
      }
      if (ring.bad ? chance(set.toGoodPpm) : chance(set.toBadPpm)) ring.bad = !ring.bad;
      if (chance(ring.bad ? set.badLossPpm : set.lossPpm)) {
        ++dropped;
        continue;
      }
      const size_t tail = (ring.head + ring.count) % kSlots;
      std::memcpy(&ring.data[tail * kSlot], scratch.data(), static_cast<size_t>(n));
      int64_t due = nowNs() + set.delayNs + (set.jitterNs > 0 ? jitter(rng) : 0);
      due = std::max(due, ring.lastDueNs);
      ring.lastDueNs = due;
      ring.held[tail] = {due, static_cast<uint16_t>(n)};
      ++ring.count;
    }
  }
  if (overflow > 0) {
    std::fprintf(stderr, "delay_line: %llu packets dropped on a full ring (%llu by the loss)\n",
                 static_cast<unsigned long long>(overflow),
                 static_cast<unsigned long long>(dropped));
  }
  return 0;
}

/*
 * Builds a small network out of Linux namespaces and veth pairs (client, one or two routers, node)
 * and runs real programs in it. The constructor wires and routes it, then starts the node and
 * waits until the CLI can reach it, so a finished object is ready to measure. Shapers, mangle
 * rules and firewall tables go on r1, while the delay line sits on the router next to the node.
 * Commands go through a shell, and the pids of long-running programs are kept in one list that the
 * destructor empties before it deletes the namespaces.
 */
#include "lab/topology.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::lab {

// Returns the exit status, or -1 when the shell cannot be started or was ended by a signal. The
// output replaces what `out` held, so a caller that needs two outputs must copy the first.
int Sh(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Tries the real operations in a throwaway namespace, since installed tools do not prove that the
// kernel supports htb or nft. An empty string means the lab can run.
std::string Unavailable() {
  if (geteuid() != 0) return "the lab needs root (network namespaces, tc, nft)";
  std::string probe = "velmora-probe-" + std::to_string(getpid());
  std::string out;
  if (Sh("ip netns add " + probe, &out) != 0) return "cannot make a network namespace: " + out;
  int tc = Sh("ip netns exec " + probe + " tc qdisc add dev lo root handle 1: htb", &out);
  std::string tcOut = out;
  int nft = Sh("ip netns exec " + probe + " nft add table inet probe", &out);
  // Deleted before either result is looked at, so neither early return leaves the namespace
  // behind.
  Sh("ip netns del " + probe);
  if (tc != 0) return "tc with htb does not work here: " + tcOut;
  if (nft != 0) return "nft does not work here: " + out;
  return "";
}

namespace {

// For steps the lab cannot do without. Clean-up that may find nothing to remove calls Sh directly
// and ignores the status.
void must(const std::string& cmd) {
  std::string out;
  if (Sh(cmd, &out) != 0) throw std::runtime_error("lab: `" + cmd + "` failed: " + out);
}

}  // namespace

void Topology::link(const std::string& a, const std::string& aDev, const std::string& aIp,
                    const std::string& b, const std::string& bDev, const std::string& bIp) {
  must("ip link add " + aDev + " netns " + ns(a) + " type veth peer name " + bDev + " netns " +
       ns(b));
  must("ip -n " + ns(a) + " addr add " + aIp + "/24 dev " + aDev);
  must("ip -n " + ns(b) + " addr add " + bIp + "/24 dev " + bDev);
  // A router's shaper meets wire-sized packets. Between namespaces the stack
  // would hand it 64 KB GSO packets instead, which a 5 Mbit/s class can only
  // release one per ~100 ms: the lab's own lumps, not the path's.
  must("ip -n " + ns(a) + " link set dev " + aDev + " gso_max_segs 1");
  must("ip -n " + ns(b) + " link set dev " + bDev + " gso_max_segs 1");
  must("ip -n " + ns(a) + " link set " + aDev + " up");
  must("ip -n " + ns(b) + " link set " + bDev + " up");
}

Topology::Topology(int routers, const std::string& tcpPorts, std::vector<std::string> extra)
    : routers_(routers) {
  // Named by process id; a second lab of the same process gets a letter.
  static int labs = 0;
  // The first lab of process 4321 is "vl4321-", the second "vl4321b-". Letters come round again
  // after 26 labs, so labs that far apart must not be alive together.
  prefix_ = "vl" + std::to_string(getpid()) + std::string(labs > 0 ? 1 : 0, 'a' + labs % 26) + "-";
  ++labs;
  names_ = {"client", "r1", "node"};
  if (routers == 2) names_.push_back("r2");
  for (const auto& n : names_) {
    must("ip netns add " + ns(n));
    must("ip -n " + ns(n) + " link set lo up");
  }
  link("client", dev("c", "r1"), "198.18.1.2", "r1", dev("r1", "c"), "198.18.1.1");
  if (routers == 2) {
    link("r1", dev("r1", "r"), "198.18.2.1", "r2", dev("r2", "r1"), "198.18.2.2");
    link("r2", dev("r2", "n"), "198.18.3.1", "node", dev("n", "r"), "198.18.3.2");
    // Each router knows only its own two subnets. Without this pair of routes, r1 could not
    // forward to the node, nor r2 back to the client.
    must("ip -n " + ns("r1") + " route add 198.18.3.0/24 via 198.18.2.2");
    must("ip -n " + ns("r2") + " route add 198.18.1.0/24 via 198.18.2.1");
  } else {
    link("r1", dev("r1", "n"), "198.18.3.1", "node", dev("n", "r"), "198.18.3.2");
  }
  // Only the lab's own range is routed; there is no default route anywhere.
  must("ip -n " + ns("client") + " route add 198.18.0.0/15 via 198.18.1.1");
  must("ip -n " + ns("node") + " route add 198.18.0.0/15 via 198.18.3.1");
  for (const char* r : {"r1", "r2"}) {
    if (r == std::string("r2") && routers != 2) continue;
    must("ip netns exec " + ns(r) + " sysctl -qw net.ipv4.ip_forward=1");
  }

  // SetNode reads the port list as element 5, so keep this order and append further options after
  // it.
  nodeArgs_ = {"--id",  "lab-node", "--listen",   "198.18.3.2",
               "--tcp", tcpPorts,   "--grace-ms", "200"};
  nodeArgs_.insert(nodeArgs_.end(), extra.begin(), extra.end());
  SetNode(VELMORA_NODE_BIN);
}

// Swaps the node's program but keeps its arguments. Throws if the new one does not answer.
void Topology::SetNode(const std::string& bin) {
  if (node_ > 0) stop(node_);
  std::vector<std::string> args = {bin};
  args.insert(args.end(), nodeArgs_.begin(), nodeArgs_.end());
  Spawn("node", args);
  node_ = spawned_.back();
  // Wait until the node answers on its first port. The path may be long
  // already (a bench switching builds inside a 200 ms row): the probe's
  // handshake and hello take two round trips.
  const std::string& ports = nodeArgs_[5];
  // "9001-9005" gives "9001" and "443,80" gives "443"; a single port is taken whole.
  std::string first = ports.substr(0, ports.find_first_of(",; -"));
  // The pauses alone add up to 5 s; the time each probe takes comes on top.
  for (int i = 0; i < 100; ++i) {
    std::string out = Cli("probe --host 198.18.3.2 --port " + first + " --timeout 2 --json");
    if (out.find("\"reach\":\"ok\"") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("lab: the node did not come up");
}

// `ip netns exec` replaces itself with the command, so the pid is the program's own and signals
// reach it directly. A failed exec is not reported here: SetNode and SetPath notice it when their
// wait runs out.
pid_t Topology::Spawn(const std::string& name, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns(name)};
  full.insert(full.end(), argv.begin(), argv.end());
  std::fflush(nullptr);  // the child must not repeat our unwritten output
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> cargs;
    for (auto& a : full) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("ip", cargs.data());
    // Reached only if execvp failed. _exit keeps the child from running the parent's exit
    // handlers.
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("lab: fork failed");
  spawned_.push_back(pid);
  return pid;
}

// Waits for the exit, so a successor can take over the same ports or device. Dropping the pid
// keeps the destructor from signalling a number the system may have reused.
void Topology::stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::erase(spawned_, pid);
}

// Packets arriving from either side are sent by policy rules to table 100, whose default route is
// the tun device; the delay line reads them there and writes them back. Each call ends the running
// delay line, and a path with no delay, loss or jitter also removes the rules.
void Topology::SetPath(const Path& path) {
  const int rttMs = path.rttMs;
  const double lossPct = path.lossPct;
  const std::string router = routers_ == 2 ? "r2" : "r1";
  const std::string r = ns(router);
  const std::string tun = "vdelay";
  // Traffic arriving from either side of the router, not what the delay line
  // gives back (that arrives on its device and takes the main table).
  const std::string sides[] = {routers_ == 2 ? dev("r2", "r1") : dev("r1", "c"), dev(router, "n")};
  if (delay_ > 0) {
    stop(delay_);
    delay_ = -1;
  }
  if (rttMs <= 0 && lossPct <= 0 && path.jitterMs <= 0 && path.toBadPct <= 0) {
    if (delayRules_) {
      for (const auto& side : sides) Sh("ip -n " + r + " rule del iif " + side + " lookup 100");
      delayRules_ = false;
    }
    return;
  }
  // The tun device is persistent, so it outlives the delay line and is created only once per lab.
  if (Sh("ip -n " + r + " link show " + tun) != 0) {
    must("ip -n " + r + " tuntap add dev " + tun + " mode tun");
    must("ip -n " + r + " link set " + tun + " mtu 1500 up");
    // Packets come back on the delay line's device with far-away sources.
    must("ip netns exec " + r + " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf." + tun +
         ".rp_filter=0");
  }
  // Percent to parts per million: 0.5 becomes 5000.
  auto ppm = [](double pct) { return std::to_string(static_cast<long>(pct * 10000)); };
  // Half the round trip in microseconds, because a packet and its answer each cross once: 60 ms
  // gives 30000.
  std::vector<std::string> args = {VELMORA_DELAY_LINE_BIN, tun, std::to_string(rttMs * 500),
                                   ppm(lossPct)};
  if (path.jitterMs > 0 || path.toBadPct > 0) {
    // Jitter each way: half of it, as the delay.
    args.push_back(std::to_string(path.jitterMs * 500));
    args.insert(args.end(), {ppm(path.toBadPct), ppm(path.toGoodPct), ppm(path.badLossPct)});
  }
  Spawn(router, args);
  delay_ = spawned_.back();
  // Until the delay line holds the device its carrier is down.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    Sh("ip -n " + r + " link show " + tun, &out);
    if (out.find("LOWER_UP") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (out.find("LOWER_UP") == std::string::npos)
    throw std::runtime_error("lab: the delay line did not start");
  // Preference 100 comes after the local table (0) and before main (32766): packets for the router
  // itself are still delivered, and only transit traffic is diverted. The rules survive a change
  // of path, so they are added once.
  if (!delayRules_) {
    must("ip -n " + r + " route replace default dev " + tun + " table 100");
    for (const auto& side : sides)
      must("ip -n " + r + " rule add iif " + side + " lookup 100 pref 100");
    delayRules_ = true;
  }
}

// Set on both ends because the sender's algorithm governs a transfer, and either end may be the
// sender. The name must also be in the allowed list.
void Topology::SetCongestionControl(const std::string& name) const {
  for (const char* end : {"client", "node"}) {
    must("ip netns exec " + ns(end) +
         " sysctl -qw \"net.ipv4.tcp_allowed_congestion_control=reno bbr " + name +
         "\" net.ipv4.tcp_congestion_control=" + name);
  }
}

// Processes go first, because a namespace lives on while a process is inside it. Deleting the
// namespaces takes their devices, shapers and firewall tables along.
Topology::~Topology() {
  for (pid_t p : spawned_) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  for (const auto& n : names_) Sh("ip netns del " + ns(n));
}

// `cmd` passes through the outer shell: an unquoted semicolon or pipe would run what follows
// outside the namespace.
int Topology::In(const std::string& name, const std::string& cmd, std::string* out) const {
  return Sh("ip netns exec " + ns(name) + " " + cmd, out);
}

// `args` lands inside single quotes, so it must not contain one. The exit status is dropped;
// callers judge by the output.
std::string Topology::Cli(const std::string& args) const {
  std::string out;
  // In a subshell: Sh sends the command's stderr into the output, and the
  // CLI's notes on stderr must not end up in front of its JSON.
  In("client", "sh -c '" + cli_ + " " + args + " 2>/dev/null'", &out);
  return out;
}

// A tbf at line rate holds an htb whose classes each limit one port. A full bucket drains at line
// rate minus class rate: 12000 KB at 100 and 20 Mbit/s lasts about 1.2 s. Pass at most ten ports,
// since the eleventh class id would be 10:20, the default class.
void Topology::ShapePorts(const std::string& d, const std::vector<int>& ports, bool sport,
                          int lineMbit, int classMbit, int burstKB,
                          const std::string& proto) const {
  ClearShaping(d);
  const std::string n = ns("r1");
  auto tc = [&](const std::string& args) { must("ip netns exec " + n + " tc " + args); };
  tc("qdisc add dev " + d + " root handle 1: tbf rate " + std::to_string(lineMbit) +
     "mbit burst 64kb latency 20ms");
  // Port 0: every packet goes to the limited class.
  const bool all = ports.size() == 1 && ports[0] == 0;
  tc("qdisc add dev " + d + " parent 1:1 handle 10: htb default " + (all ? "10" : "20"));
  const std::string b = std::to_string(burstKB) + "kb";
  tc("class add dev " + d + " parent 10: classid 10:20 htb rate " + std::to_string(lineMbit) +
     "mbit");
  // Class 10:10, then 10:11, ... one bucket each.
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string cls = "10:" + std::to_string(10 + i);
    // With ceil equal to rate, cburst must match burst, or the smaller bucket would cut the burst
    // short.
    tc("class add dev " + d + " parent 10: classid " + cls + " htb rate " +
       std::to_string(classMbit) + "mbit ceil " + std::to_string(classMbit) + "mbit burst " + b +
       " cburst " + b);
    if (all) return;
    // An optional protocol match: ip protocol 6 (TCP) or 17 (UDP).
    const std::string match = proto == "udp"   ? " match ip protocol 17 0xff"
                              : proto == "tcp" ? " match ip protocol 6 0xff"
                                               : "";
    tc("filter add dev " + d + " parent 10: protocol ip prio 1 u32 match ip " +
       (sport ? "sport " : "dport ") + std::to_string(ports[i]) + " 0xffff" + match + " flowid " +
       cls);
  }
}

// Unlike ShapePorts this works in any namespace. The 4 MB queue holds about 1.1 s of traffic at 30
// Mbit/s, so excess is mostly delayed rather than dropped.
void Topology::ShapeLink(const std::string& name, const std::string& d, int mbit) const {
  Sh("ip netns exec " + ns(name) + " tc qdisc del dev " + d + " root");
  must("ip netns exec " + ns(name) + " tc qdisc add dev " + d + " root tbf rate " +
       std::to_string(mbit) + "mbit burst 32kb limit 4mb");
}

// Removing the root takes the classes and filters below it too. With no shaper set the command
// fails, which is ignored.
void Topology::ClearShaping(const std::string& d) const {
  Sh("ip netns exec " + ns("r1") + " tc qdisc del dev " + d + " root");
}

// Has no filter of its own: packets enter 10:10 only when a CLASSIFY rule added through Mangle
// names it, and the rest take 10:20. The small burst makes the slow rate show almost at once.
void Topology::SlowClass(const std::string& d, int slowKbit, int lineMbit) const {
  ClearShaping(d);
  auto tc = [&](const std::string& args) { must("ip netns exec " + ns("r1") + " tc " + args); };
  const std::string line = std::to_string(lineMbit) + "mbit";
  const std::string slow = std::to_string(slowKbit) + "kbit";
  tc("qdisc add dev " + d + " root handle 1: tbf rate " + line + " burst 64kb latency 20ms");
  tc("qdisc add dev " + d + " parent 1:1 handle 10: htb default 20");
  tc("class add dev " + d + " parent 10: classid 10:10 htb rate " + slow + " ceil " + slow +
     " burst 16kb cburst 16kb");
  tc("class add dev " + d + " parent 10: classid 10:20 htb rate " + line);
}

// `rule` carries its own -A and chain. Rules add up across calls, whereas Firewall replaces its
// table.
void Topology::Mangle(const std::string& rule) const {
  must("ip netns exec " + ns("r1") + " iptables -t mangle " + rule);
}

void Topology::ClearMangle() const {
  for (const char* chain : {"FORWARD", "POSTROUTING"}) {
    Sh("ip netns exec " + ns("r1") + " iptables -t mangle -F " + chain);
  }
}

// Packet counts in rule order. -x prints exact numbers; abbreviated ones such as 12K would not
// match the pattern.
std::vector<long long> Topology::MangleCounts(const std::string& chain) const {
  std::string out;
  Sh("ip netns exec " + ns("r1") + " iptables -t mangle -L " + chain + " -v -n -x", &out);
  std::vector<long long> counts;
  static const std::regex kRow(R"(^\s*(\d+)\s+\d+\s+(CONNMARK|CLASSIFY))");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kRow)) counts.push_back(std::stoll(m[1]));
  }
  return counts;
}

// 0 means the class exists but sent nothing; -1 means no such counter was found.
long long Topology::SlowClassBytes(const std::string& d) const {
  std::string out;
  Sh("ip netns exec " + ns("r1") + " tc -s class show dev " + d + " classid 10:10", &out);
  std::smatch m;
  static const std::regex kSent(R"(Sent (\d+) bytes)");
  return std::regex_search(out, m, kSent) ? std::stoll(m[1]) : -1;
}

// `rules` is the body of the table. A file spares it from shell quoting, and clearing first
// matters because loading into an existing table would add to its rules.
void Topology::Firewall(const std::string& rules) const {
  ClearFirewall();
  std::string file = "/tmp/" + prefix_ + "nft.conf";
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) throw std::runtime_error("lab: cannot write " + file);
  std::fprintf(f, "table inet lab {\n%s\n}\n", rules.c_str());
  std::fclose(f);
  must("ip netns exec " + ns("r1") + " nft -f " + file);
  std::remove(file.c_str());
}

void Topology::ClearFirewall() const {
  Sh("ip netns exec " + ns("r1") + " nft delete table inet lab");
}

}  // namespace velmora::lab

// A small network made of namespaces for the shaping lab:
//
//   client 198.18.1.2 ── .1 r1 198.18.2.1 ── .2 r2 198.18.3.1 ── .2 node
//
// (or without r2: r1 198.18.3.1 ── node). Only 198.18.0.0/15 is routed; no
// namespace has a way out. velmora-node runs in the node namespace and
// velmora-cli in the client namespace. Everything is torn down on
// destruction. Needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::lab {

// Why the lab cannot run here, or empty when it can (root, ip netns, tc, nft).
std::string Unavailable();

// Runs a shell command; returns its exit status. Output goes to `out` when given.
int Sh(const std::string& cmd, std::string* out = nullptr);

class Topology {
 public:
  // routers: 1 or 2. tcpPorts: what the node serves; extra: more node options
  // (--udp LIST, --tls-cert F --tls-key F).
  Topology(int routers, const std::string& tcpPorts, std::vector<std::string> extra = {});
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Runs a command inside a namespace ("client", "r1", "r2", "node").
  int In(const std::string& ns, const std::string& cmd, std::string* out = nullptr) const;
  // velmora-cli with these arguments in the client namespace; its stdout.
  std::string Cli(const std::string& args) const;
  // Another velmora-cli binary for Cli (benches compare builds).
  void SetCli(std::string path) { cli_ = std::move(path); }

  // Restarts the node from another binary (benches compare builds), with
  // the same options.
  void SetNode(const std::string& bin);

  std::string nodeIp() const { return "198.18.3.2"; }
  // r1's interfaces: toward the client (download egress) and toward the node
  // side (upload egress).
  std::string r1ToClient() const { return dev("r1", "c"); }
  std::string r1ToNode() const { return dev("r1", routers_ == 2 ? "r" : "n"); }
  std::string clientDev() const { return dev("c", "r1"); }

  // Traffic shaping on r1: a line-rate TBF holding an HTB whose class for one
  // port has rate = ceil and burst = cburst. `sport` matches the node's source
  // port (downloads), otherwise the destination port (uploads). Port 0 puts
  // all traffic in that class: a whole link behind one bucket.
  void ShapePort(const std::string& dev, int port, bool sport, int lineMbit, int classMbit,
                 int burstKB) const {
    ShapePorts(dev, {port}, sport, lineMbit, classMbit, burstKB);
  }
  // Several ports, each behind its own bucket of that rate and size.
  void ShapePorts(const std::string& dev, const std::vector<int>& ports, bool sport, int lineMbit,
                  int classMbit, int burstKB, const std::string& proto = "") const;
  // A plain TBF on a device in namespace ns, with a queue deep enough that a
  // local sender is held back rather than dropped.
  void ShapeLink(const std::string& ns, const std::string& dev, int mbit) const;
  void ClearShaping(const std::string& dev) const;
  // A line of lineMbit on a device of r1 whose HTB class 10:10 holds what
  // is sent into it to slowKbit (class 10:20 takes the rest). Nothing goes
  // into 10:10 unless a rule CLASSIFYs it there.
  void SlowClass(const std::string& dev, int slowKbit, int lineMbit = 200) const;
  // One iptables rule in r1's mangle table ("-A FORWARD ..."); the
  // kernel's string match, CONNMARK and CLASSIFY live there.
  void Mangle(const std::string& rule) const;
  void ClearMangle() const;
  // Packets each CONNMARK or CLASSIFY rule of a mangle chain matched.
  std::vector<long long> MangleCounts(const std::string& chain) const;
  // Bytes class 10:10 of a device sent.
  long long SlowClassBytes(const std::string& dev) const;
  // nft rules in r1's forward chain (a fresh table each call).
  void Firewall(const std::string& rules) const;
  void ClearFirewall() const;
  // Starts a program in a namespace in the background; stopped on destruction
  // or by Stop.
  pid_t Spawn(const std::string& ns, std::vector<std::string> argv);
  void Stop(pid_t pid) { stop(pid); }

  // A round trip and random loss for everything crossing the router next to
  // the node (r2, or r1 without it): a delay line holds each packet rttMs/2
  // in each direction and drops lossPct % of them. 0 and 0 take it out.
  void SetPath(int rttMs, double lossPct) { SetPath(Path{rttMs, lossPct}); }
  // The same with jitter (up to jitterMs more each way, order kept) and
  // bursty loss: a two-state chain per direction entered with toBadPct % a
  // packet, left with toGoodPct %, dropping badLossPct % while in it (and
  // lossPct % outside it).
  struct Path {
    int rttMs = 0;
    double lossPct = 0;
    int jitterMs = 0;
    double toBadPct = 0, toGoodPct = 0, badLossPct = 0;
  };
  void SetPath(const Path& p);
  // The TCP congestion control of the client's and the node's connections
  // (this kernel's namespaces allow only reno and bbr until told otherwise).
  void SetCongestionControl(const std::string& name) const;

 private:
  std::string ns(const std::string& name) const { return prefix_ + name; }
  std::string dev(const std::string& a, const std::string& b) const { return "v" + a + "-" + b; }
  void link(const std::string& a, const std::string& aDev, const std::string& aIp,
            const std::string& b, const std::string& bDev, const std::string& bIp);

  std::string prefix_;
  std::string cli_ = VELMORA_CLI_BIN;
  int routers_;
  std::vector<std::string> names_;
  void stop(pid_t pid);

  pid_t node_ = -1;
  std::vector<std::string> nodeArgs_;
  std::vector<pid_t> spawned_;
  pid_t delay_ = -1;         // the running delay line
  bool delayRules_ = false;  // traffic goes through the delay line's device
};

}  // namespace velmora::lab

// The node announces itself to a center: its record at start, every 10 s, and
// within a second of its busy state or waiting count changing. Announcing runs
// on a thread of its own with short time limits, so a center that is down or
// slow never touches a measurement; failures are logged once per change
// between working and failing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/node.h"
#include "report/node_record.h"

namespace velmora::node {

struct AnnounceConfig {
  std::string center;   // base URL; trailing "/" are cut
  std::string key;      // the node key (bearer)
  std::string caFile;   // extra CA for a private center certificate
  report::Node record;  // id, name, region, host, ... (busy and waiting are filled in)
  Duration every = seconds(10);
  Duration poll = milliseconds(200);  // how often the load is looked at
  Duration timeout = seconds(5);      // one announce, connect included
};

class Announcer {
 public:
  // Starts the thread; load() is called on it.
  static std::unique_ptr<Announcer> Start(AnnounceConfig cfg, std::function<Load()> load);
  ~Announcer();  // Stop()
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  // Ends the thread, cutting an announce in flight.
  void Stop();
  // Announces that got a 2xx answer so far.
  int accepted() const;

  struct Impl;

 private:
  explicit Announcer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The record's mode text: the kinds of test served, "tcp+udp+http", with
// "+tls" when a certificate is offered.
std::string ModeText(bool tcp, bool udp, bool tls);
// The record's ports text: "TCP 8080-8081,9000 · UDP 9000".
std::string PortsText(const std::vector<int>& tcp, const std::vector<int>& udp);

// The first key in a node key file: a line that is neither empty nor a "#"
// comment, trimmed.
Expected<std::string> ReadNodeKey(const std::string& path);

}  // namespace velmora::node

// The node registry: node keys, announces, the list clients fetch (made
// once per change, gzipped once), and, on a shared store, what other
// processes changed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "center/center.h"
#include "center/http/http.h"
#include "center/store/store.h"

namespace velmora::center {

// The node ids the center accepts: 1 to 64 ASCII letters, digits, "-", "_"
// and ".", starting with a letter or digit. Nothing outside ASCII, so no id
// can look like another one (compared ignoring letter case).
bool PlainNodeId(const std::string& id);

class Nodes {
 public:
  // shared: other processes write the registry too.
  Nodes(const Config& cfg, Store& registry, bool shared)
      : cfg_(cfg), registry_(registry), shared_(shared) {}

  // Reads cfg.nodeKeysFile (one key per line, # comments); none: announcing
  // is closed.
  Status LoadKeys();
  // Reads the registry from the store.
  Status Load();

  // GET /: the front page with the counts of nodes.
  Response Index(const Request& req, const std::string&);
  // GET /api/nodes.
  Response List(const Request& req, const std::string&);
  // POST /api/nodes/announce, with a node key as bearer token.
  Response Announce(const Request& req, const std::string&);

  // The registry again from the store, for what other processes changed.
  void Reload();
  // Forgets nodes silent for a week, in the store and here.
  void Prune(SysTime now);

 private:
  // /api/nodes as sent: the JSON text and its ETag, made once per change of
  // the registry from each node's own JSON text (kept beside the node, so a
  // change costs one node's text and one concatenation), and its gzip form,
  // made on the first request that asks for it. Shared by every answer until
  // the next change.
  struct ReadyList {
    std::shared_ptr<const std::string> plain;
    std::string etag;
    std::once_flag gzOnce;
    std::shared_ptr<const std::string> gz;  // set once under gzOnce
  };
  std::shared_ptr<ReadyList> readyList();
  bool nodeKeyKnown(const std::string& hash) const;

  const Config& cfg_;
  Store& registry_;
  const bool shared_;
  std::vector<std::string> nodeKeyHashes_;

  std::mutex mu_;
  std::map<std::string, StoredNode> nodes_;      // by lower-case id; guarded by mu_
  std::map<std::string, std::string> nodeJson_;  // JSON text by id; guarded by mu_
  std::shared_ptr<ReadyList> ready_;             // guarded by mu_; null after a change
};

}  // namespace velmora::center

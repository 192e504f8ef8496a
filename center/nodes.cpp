// The node registry.
#include "center/nodes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "center/http/reply.h"
#include "center/page.h"
#include "center/secrets.h"
#include "report/node.h"

namespace velmora::center {

namespace {

using namespace std::chrono;

// Nodes silent this long are dropped.
constexpr auto kNodeForgotten = hours(24 * 7);

}  // namespace

Status Nodes::LoadKeys() {
  if (!cfg_.nodeKeysFile.empty()) {
    auto text = readFile(cfg_.nodeKeysFile);
    if (!text.ok()) return text.error();
    std::stringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string::npos || line[b] == '#') continue;
      size_t e = line.find_last_not_of(" \t\r");
      std::string key = line.substr(b, e - b + 1);
      if (key.size() < 16) {
        return Error::New("center: node keys must be at least 16 characters (" + cfg_.nodeKeysFile +
                          ")");
      }
      nodeKeyHashes_.push_back(HashHex(key));
    }
  }
  return Status::Ok();
}

Status Nodes::Load() {
  auto loaded = registry_.LoadNodes();
  if (!loaded.ok()) return loaded.error();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& n : *loaded) {
    const std::string id = lowerAscii(n.node.ID);
    nodeJson_[id] = report::ToJson(n.node).dump();
    nodes_[id] = std::move(n);
  }
  return Status::Ok();
}

Response Nodes::Index(const Request&, const std::string&) {
  int total = 0, online = 0;
  SysTime now = SysNow();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, n] : nodes_) {
      ++total;
      if (report::Online(n.node, now)) ++online;
    }
  }
  return htmlReply(200, IndexPage(total, online));
}

std::shared_ptr<Nodes::ReadyList> Nodes::readyList() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ready_) return ready_;
  // The registry decides what is listed; a node without its text yet gets it.
  size_t size = 2;
  for (const auto& [k, n] : nodes_) {
    auto& t = nodeJson_[k];
    if (t.empty()) t = report::ToJson(n.node).dump();
    size += t.size() + 1;
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& [k, n] : nodes_) {
    if (text.size() > 1) text += ',';
    text += nodeJson_[k];
  }
  text += ']';
  auto ready = std::make_shared<ReadyList>();
  ready->plain = std::make_shared<const std::string>(std::move(text));
  // The tag names the bytes, not this process's count of changes: behind a
  // balancer, another instance holding the same list answers 304 to it too.
  ready->etag = "\"" + HashHex(*ready->plain).substr(0, 24) + "\"";
  ready_ = ready;
  return ready;
}

Response Nodes::List(const Request& req, const std::string&) {
  auto ready = readyList();
  Response r;
  r.headers.push_back({"Cache-Control", "no-cache"});
  r.headers.push_back({"ETag", ready->etag});
  r.headers.push_back({"Vary", "Accept-Encoding"});
  const std::string& match = req.header("if-none-match");
  if (!match.empty() && (match == "*" || match.find(ready->etag) != std::string::npos)) {
    r.status = 304;
    return r;
  }
  if (AcceptsGzip(req)) {
    std::call_once(ready->gzOnce, [&] {
      ready->gz = std::make_shared<const std::string>(Gzip(*ready->plain, 1));
    });
  }
  if (AcceptsGzip(req) && !ready->gz->empty()) {
    r.shared = ready->gz;
    r.headers.push_back({"Content-Encoding", "gzip"});
  } else {
    r.shared = ready->plain;
  }
  return r;
}

bool Nodes::nodeKeyKnown(const std::string& hash) const {
  bool found = false;
  for (const auto& k : nodeKeyHashes_) found |= SameSecret(k, hash);
  return found;
}

Response Nodes::Announce(const Request& req, const std::string&) {
  const std::string key = bearer(req);
  if (key.empty() || nodeKeyHashes_.empty()) return jsonError(401, "节点密钥无效");
  const std::string keyHash = HashHex(key);
  if (!nodeKeyKnown(keyHash)) return jsonError(401, "节点密钥无效");
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  auto n = report::NodeFromJson(*body);
  if (!n.ok()) return jsonError(400, "节点记录不对：" + n.error().text());
  if (auto st = report::ValidateAnnounced(*n); !st) return jsonError(400, st.error().text());
  // ASCII ids only: no id can pass for another one through look-alike
  // letters, invisible or direction marks.
  if (!PlainNodeId(n->ID)) {
    return jsonError(
        400, "节点 id 只能由 ASCII 字母、数字和 - _ . 组成（1 到 64 个字节，字母或数字开头）");
  }
  n->LastSeen = SysNow();
  const std::string id = lowerAscii(n->ID);
  // One node id belongs to the key that announced it first, for as long as
  // that key stays in the key file; one key holds a bounded number of ids.
  // The store decides, so that every process sharing it agrees.
  auto claim = registry_.ClaimNode(*n, keyHash, nodeKeyHashes_, cfg_.idsPerKey);
  if (!claim.ok()) {
    return storeFailed(claim.error());
  }
  if (*claim == NodeClaim::kTaken) return jsonError(403, "这个节点 id 已由另一个节点密钥登记");
  if (*claim == NodeClaim::kTooMany) {
    return jsonError(403, Format("这个节点密钥登记的节点 id 已达上限（%d 个）", cfg_.idsPerKey));
  }
  std::string text = report::ToJson(*n).dump();
  {
    std::lock_guard<std::mutex> lock(mu_);
    nodes_[id] = StoredNode{*n, keyHash};
    nodeJson_[id] = std::move(text);
    ready_.reset();
  }
  return jsonReply(200, report::ToJson(*n));
}

void Nodes::Reload() {
  auto loaded = registry_.LoadNodes();
  if (!loaded.ok()) {
    LogLine("center: " + loaded.error().text());
    return;
  }
  std::map<std::string, StoredNode> fresh;
  for (auto& n : *loaded) fresh[lowerAscii(n.node.ID)] = std::move(n);
  std::lock_guard<std::mutex> lock(mu_);
  // The list's text (and what caches it) changes only when a node did.
  bool same = fresh.size() == nodes_.size();
  for (auto a = fresh.begin(), b = nodes_.begin(); same && a != fresh.end(); ++a, ++b) {
    same = a->first == b->first && a->second.keyHash == b->second.keyHash &&
           report::ToJson(a->second.node) == report::ToJson(b->second.node);
  }
  if (same) return;
  nodes_ = std::move(fresh);
  nodeJson_.clear();  // each node's text is made again with the next list
  ready_.reset();
}

void Nodes::Prune(SysTime now) {
  auto pruned = registry_.PruneNodes(toNs(now - kNodeForgotten));
  if (!pruned.ok()) {
    LogLine("center: sweep: " + pruned.error().text());
  } else if (*pruned > 0 && !shared_) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->second.node.LastSeen && *it->second.node.LastSeen < now - kNodeForgotten) {
        nodeJson_.erase(it->first);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    ready_.reset();
  }
}

bool PlainNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace velmora::center

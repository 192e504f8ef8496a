/*
 * Stores the user's run settings as one JSON file in the configuration folder and reads them back.
 * A single key table drives both PrefsFromJson and ToJson, so the two directions agree, while the
 * stream mode and the old TLS flag follow rules of their own. LoadPrefs lays usable file values
 * over the defaults and falls back to the defaults when the file cannot be read or parsed.
 * SavePrefs writes the whole file anew under a process-wide lock.
 */
#include "app/prefs.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/portrun.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace velmora::app {

namespace {

// The count the page saved when nobody chose one, before it offered the
// automatic choice.
constexpr int64_t kOldDefaultStreams = 2;

// A function-local static is created on first use, so it does not depend on the order in which
// globals are initialised.
std::mutex& prefsLock() {
  static std::mutex mu;
  return mu;
}

// A missing or null key succeeds and leaves *out alone, so the caller's preset value stands; only
// a wrong type is an error.
Status readText(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return Error::New(std::string("prefs: ") + key + " must be text");
  *out = it->get<std::string>();
  return Status::Ok();
}

// Missing and null behave as in readText. A float with no fraction is accepted, so 5.0 reads as 5
// and 2.5 is an error.
Status readInt(const nlohmann::json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return Status::Ok();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      *out = static_cast<int64_t>(d);
      return Status::Ok();
    }
  }
  return Error::New(std::string("prefs: ") + key + " must be a whole number");
}

// The file's keys, in the order it is written: each names a text or a whole
// number of Prefs. "streams_mode" (after "streams") and the old "tls" are
// written and read by their own rules below.
struct Key {
  const char* name;
  // Exactly one of the two member pointers is set per key; readers and writers test text first and
  // otherwise use number.
  std::string Prefs::*text = nullptr;
  int64_t Prefs::*number = nullptr;
};
// A key added here is read and written at once, but LoadPrefs must still copy its field.
const Key kKeys[] = {
    {"center", &Prefs::Center},
    {"node", &Prefs::Node},
    {"tcp_ports", &Prefs::TCPPorts},
    {"udp_ports", &Prefs::UDPPorts},
    {"dur_sec", nullptr, &Prefs::DurSec},
    {"streams", nullptr, &Prefs::Streams},
    {"rate_mbps", nullptr, &Prefs::RateMbps},
    {"dirs", &Prefs::Dirs},
    {"wrap", &Prefs::Wrap},
};
constexpr const char* kStreamsMode = "streams_mode";
constexpr const char* kOldTls = "tls";

}  // namespace

Prefs defaultPrefs(const std::string& defaultCenter) {
  Prefs p;
  p.Center = defaultCenter;
  return p;
}

Expected<std::string> prefsPath() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return platform::PathIn(platform::PathIn(*dir, "velmora"), "gui.json");
}

// For callers that only show the path: "" when there is no configuration folder.
std::string PrefsPath() {
  auto p = prefsPath();
  return p ? *p : "";
}

Expected<Prefs> PrefsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("prefs: not an object");
  Prefs p;
  // Clears these defaults so that a key absent from the input shows as empty or 0, which LoadPrefs
  // can tell from a chosen value.
  p.TCPPorts.clear();
  p.DurSec = p.Streams = p.RateMbps = 0;
  p.Dirs.clear();
  for (const Key& k : kKeys) {
    Status st = k.text ? readText(j, k.name, &(p.*k.text)) : readInt(j, k.name, &(p.*k.number));
    if (!st) return st.error();
  }
  std::string mode;
  if (Status st = readText(j, kStreamsMode, &mode); !st) return st.error();
  // Zero stands for automatic. Streams 2 without a mode becomes 0, while 2 with "fixed" stays 2.
  if (mode == "auto" || (mode.empty() && p.Streams == kOldDefaultStreams)) p.Streams = 0;
  if (auto it = j.find(kOldTls); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("prefs: tls must be true or false");
    p.TLS = it->get<bool>();
  }
  return p;
}

nlohmann::ordered_json ToJson(const Prefs& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Key& k : kKeys) {
    if (k.text) {
      j[k.name] = p.*k.text;
    } else {
      j[k.name] = p.*k.number;
    }
    // Without the mode, a deliberately chosen 2 would be read back as automatic.
    if (k.number == &Prefs::Streams) j[kStreamsMode] = p.Streams > 0 ? "fixed" : "auto";
  }
  if (p.TLS) j[kOldTls] = true;
  return j;
}

Prefs LoadPrefs(const std::string& defaultCenter) {
  Prefs out = defaultPrefs(defaultCenter);
  auto path = prefsPath();
  if (!path) return out;
  auto content = platform::ReadFile(*path);
  if (!content) return out;
  // With exceptions off, broken JSON yields a discarded value, which PrefsFromJson refuses as not
  // an object.
  auto j = nlohmann::json::parse(*content, nullptr, false);
  auto file = PrefsFromJson(j);
  if (!file) return out;
  const Prefs& f = *file;
  if (!f.Center.empty()) out.Center = f.Center;
  // Node and ports are copied even when empty, so a field the user cleared stays cleared.
  out.Node = f.Node;
  out.TCPPorts = f.TCPPorts;
  out.UDPPorts = f.UDPPorts;
  if (f.DurSec > 0) out.DurSec = f.DurSec;
  if (f.Streams > 0) out.Streams = f.Streams;
  if (f.RateMbps > 0) out.RateMbps = f.RateMbps;
  // Text that names no direction would leave a run nothing to measure, so the default stays.
  if (!parseDirs(f.Dirs).empty()) out.Dirs = f.Dirs;
  if (f.Wrap.empty() || f.Wrap == "tls" || f.Wrap == "http") out.Wrap = f.Wrap;
  // Carries the old flag over to Wrap; clearing it below makes the next save drop the old key.
  if (out.Wrap.empty() && f.TLS) out.Wrap = "tls";
  out.TLS = false;
  return out;
}

Status SavePrefs(const Prefs& p) {
  auto path = prefsPath();
  if (!path) return path.error();
  std::lock_guard<std::mutex> lock(prefsLock());
  const std::string dir = platform::DirOf(*path);
  // The folder also holds the sign-in token: private, whoever makes it first.
  if (Status st = platform::MakeDirs(dir, 0700); !st) return st;
  // Invalid UTF-8 is written as the replacement character instead of throwing, so one bad field
  // does not stop the save.
  std::string bytes =
      ToJson(p).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return platform::ReplaceFile(*path, bytes, 0644);
}

}  // namespace velmora::app

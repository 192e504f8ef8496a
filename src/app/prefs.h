// The user's settings kept from one start to the next: one small JSON file,
// <configuration folder>/velmora/gui.json. Reading forgives everything (a
// missing or damaged file gives the defaults, a bad value its default);
// writing replaces the file whole through a temporary file and a rename.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace velmora::app {

struct Prefs {
  std::string Center;
  std::string Node;
  std::string TCPPorts = "8080;3389";
  std::string UDPPorts;
  int64_t DurSec = 5;
  // 0: picked by the round trip to the node. A file from before the choice
  // had no "streams_mode" and always held a count; its 2, the page's old
  // default, reads as the automatic choice, any other count as the user's.
  int64_t Streams = 0;
  int64_t RateMbps = 50;
  std::string Dirs = "down,up";
  std::string Wrap;
  bool TLS = false;  // older form of the TLS dressing; read only
};

Prefs defaultPrefs(const std::string& defaultCenter);

// The file's path, or the platform's error when there is no configuration folder.
Expected<std::string> prefsPath();
// The path, or "" when it cannot be found.
std::string PrefsPath();

// Never fails.
Prefs LoadPrefs(const std::string& defaultCenter);
// Serialised by one process-wide lock.
Status SavePrefs(const Prefs& p);

// JSON both ways (the page and the file use the same keys; tls left out when
// false; "streams_mode" is "auto" or "fixed").
nlohmann::ordered_json ToJson(const Prefs& p);
// The page's object: missing keys stay empty or zero; a key of the wrong type
// is an error.
Expected<Prefs> PrefsFromJson(const nlohmann::json& j);

}  // namespace velmora::app

// How a port answered a test: the classes a failure falls into, and the one
// mapping between a class and the text reports carry ("ok", "timeout", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::measure {

enum class Reach {
  kOk,           // handshake done
  kRefused,      // reset: nothing listens, or refused outright
  kTimeout,      // no answer at all
  kUnreachable,  // an ICMP unreachable came back
  kError,        // any other failure, the node's refusal included
  kReserved,     // a port the node reserves: not measured
  kSilent,       // handshake done, then no answer at all (something accepts and holds)
  kProtocol,     // something answered, but not as a node does (garbage, closed, reset)
  kUnserved,     // a port the node does not serve (not in its announced list): not measured
};

inline constexpr Reach kAllReaches[] = {Reach::kOk,          Reach::kRefused,  Reach::kTimeout,
                                        Reach::kUnreachable, Reach::kError,    Reach::kReserved,
                                        Reach::kSilent,      Reach::kProtocol, Reach::kUnserved};

// The text of r in reports and answers.
std::string_view Name(Reach r);
// The class a report's text names; nullopt for text no class has.
std::optional<Reach> ParseReach(std::string_view text);

// The user-facing explanation of the class.
std::string Explain(Reach r);
// The same for a test of protocol proto: a UDP port is refused by an ICMP
// port-unreachable, not by a TCP reset, and is told so.
std::string Explain(Reach r, std::string_view proto);
// False for kReserved and kUnserved (ports the node reserves or does not
// serve: not measured).
bool Measured(Reach r);
// The answer says something about the port or the path: false for kError and
// kUnreachable (no route, a name that did not resolve, the node's refusal)
// and for a peer that does not speak the node protocol (kProtocol, kSilent:
// the port carried nothing a node would say).
bool Answered(Reach r);

}  // namespace velmora::measure

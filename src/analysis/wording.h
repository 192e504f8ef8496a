// The words of every verdict: each rule of Decide and DecideMatrix names its
// finding with a Reason, and one table here turns a reason and the facts it
// carries into the kind, confidence, title and detail a user reads. The
// evidence lines the rules add live in a second table beside it.
#pragma once

#include <map>
#include <string>

#include "analysis/kinds.h"

namespace velmora::analysis {

// Why a port or the protocol matrix was judged as it was.
enum class Reason {
  // Decide: one port against the others of its group.
  kNodeRefused,      // the node was busy or turned the test down
  kNotNode,          // the peer answered, but not as a node does
  kPeerSilent,       // the connection was taken, then nothing came back
  kBlocked,          // the port did not get through
  kPortMismatch,     // the node saw another port: the test describes nothing
  kSinglePort,       // nothing to compare with
  kBeyondLine,       // rates no line carries: the machine sets the pace
  kSlowNoisyKnee,    // a knee too noisy to call, on a port below half the best
  kNoisyKnee,        // a knee too noisy to call, and the port is not slow
  kLinkBoost,        // a knee down to the rate the other ports held: the link's boost
  kPortShaped,       // a knee on this port alone
  kBurstBeforeHeld,  // a start well above the level then held: a bucket without a clear knee
  kLinkShaped,       // the comparison ports dropped too
  kSlowAfterBurst,   // settled below half the best after a fast start
  kSlowFromStart,    // below half the best throughout
  kEven,             // like the other ports
  // Summarize: the run as a whole.
  kNoNode,     // no port gave a node's answer
  kWholeLink,  // every port dropped alike: the link is shaped, no port
  // The run before and beside its ports (presence.h).
  kNodeAbsent,  // nothing serves where the node should be: no port learned anything
  kStopped,     // the run was stopped before any test was done
  kNoneServed,  // every port entered is one the node does not serve
  // DecideMatrix: the protocol × port grid of uploads.
  kMatrixTooFew,              // fewer than four usable cells
  kMatrixBeyondLine,          // every cell at rates no line carries: the machine's pace
  kMatrixEven,                // no cell is slow
  kMatrixHeaders,             // the HTTP request's headers decide
  kMatrixPort,                // the port decides
  kMatrixProtocol,            // the protocol decides
  kMatrixMismatch,            // whether the protocol matches its port decides
  kMatrixMismatchAnyHeaders,  // the same, any plain HTTP on 80 passing
  kMatrixNoPattern,           // slow cells without a rule
  kMatrixServerName,          // the server name in the TLS ClientHello decides
  // UDP beside TCP: the protocol as a whole, or the QUIC port.
  kUdpWhole,     // every UDP port alike slow, TCP free
  kUdpQuicPort,  // UDP/443 slow, another UDP port not
  // The common-ports check: baselines only, no comparison between ports.
  kQuickBaseline,
  kQuickReached,     // baselines measured and every port the node serves reached
  kQuickNoBaseline,  // the node lists no port a baseline could run on
};

// Evidence lines the rules add.
enum class Line {
  kNodeAnswer,           // {answer}
  kFailure,              // {reach}
  kPeerError,            // {error}
  kControlPassed,        // {proto} {port} {mbps}
  kNoisyKneeSlow,        // {shape}
  kSettled,              // {settled} {mean}
  kBelowTop,             // {held} {top} {mean} {top_mean}
  kBurst,                // {knee_s} {bucket}
  kYardstick,            // {dropped} {proto} {port} {held}
  kShortBurst,           // {ms} {bytes} {held}
  kLinkBoost,            // {steady} {held}
  kControl,              // {proto} {port} {mbps}
  kMatrixCell,           // {wrap} {port} {mbps}
  kMatrixCellEmpty,      // {wrap} {port} {reach}
  kTestFailed,           // {label} {reach}
  kOwnPort,              // {port} {reach}
  kNoEcho,               //
  kUnfinished,           // {n}
  kMatrixCellDown,       // {wrap} {port} {mbps}
  kMatrixCellDownEmpty,  // {wrap} {port} {reach}
};

// The values a wording is filled from, by placeholder name.
class Facts {
 public:
  Facts& Set(const std::string& name, std::string text);
  Facts& Set(const std::string& name, const char* text) { return Set(name, std::string(text)); }
  Facts& Set(const std::string& name, int n);
  // Rates and times: one decimal.
  Facts& Set(const std::string& name, double x);
  // Two decimals (seconds of a knee).
  Facts& SetFine(const std::string& name, double x);

  // template with each {name} replaced; a placeholder without a value is
  // left as it stands, so a missing fact shows instead of vanishing.
  std::string Fill(const char* text) const;

 private:
  std::map<std::string, std::string> values_;
};

struct Wording {
  Reason reason;
  Kind kind;
  Confidence confidence;  // the default; a rule may state its own
  const char* title;
  const char* detail;
};

// The table entry of a reason.
const Wording& WordingOf(Reason r);
// The template of an evidence line.
const char* TextOf(Line l);

// Every reason and line, for checks that walk the tables.
inline constexpr Reason kAllReasons[] = {Reason::kNodeRefused,
                                         Reason::kNotNode,
                                         Reason::kPeerSilent,
                                         Reason::kBlocked,
                                         Reason::kPortMismatch,
                                         Reason::kSinglePort,
                                         Reason::kBeyondLine,
                                         Reason::kSlowNoisyKnee,
                                         Reason::kNoisyKnee,
                                         Reason::kLinkBoost,
                                         Reason::kPortShaped,
                                         Reason::kBurstBeforeHeld,
                                         Reason::kLinkShaped,
                                         Reason::kSlowAfterBurst,
                                         Reason::kSlowFromStart,
                                         Reason::kEven,
                                         Reason::kNoNode,
                                         Reason::kWholeLink,
                                         Reason::kMatrixTooFew,
                                         Reason::kMatrixEven,
                                         Reason::kMatrixHeaders,
                                         Reason::kMatrixPort,
                                         Reason::kMatrixProtocol,
                                         Reason::kMatrixMismatch,
                                         Reason::kMatrixMismatchAnyHeaders,
                                         Reason::kMatrixNoPattern,
                                         Reason::kMatrixServerName,
                                         Reason::kUdpWhole,
                                         Reason::kUdpQuicPort,
                                         Reason::kQuickBaseline,
                                         Reason::kNodeAbsent,
                                         Reason::kStopped,
                                         Reason::kNoneServed,
                                         Reason::kMatrixBeyondLine,
                                         Reason::kQuickReached,
                                         Reason::kQuickNoBaseline};
inline constexpr Line kAllLines[] = {
    Line::kNodeAnswer,    Line::kFailure,        Line::kPeerError,
    Line::kControlPassed, Line::kNoisyKneeSlow,  Line::kSettled,
    Line::kBelowTop,      Line::kBurst,          Line::kLinkBoost,
    Line::kControl,       Line::kMatrixCell,     Line::kMatrixCellEmpty,
    Line::kYardstick,     Line::kShortBurst,     Line::kTestFailed,
    Line::kOwnPort,       Line::kMatrixCellDown, Line::kMatrixCellDownEmpty,
    Line::kNoEcho,        Line::kUnfinished};

}  // namespace velmora::analysis

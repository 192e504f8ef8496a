// velmora-cli run: the desktop application's three runs (custom ports, the
// common-ports check, the protocol × port run) through the same App code,
// against a node chosen from a center's list.
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/app.h"
#include "app/portrun.h"
#include "base/flags.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "cli/run_text.h"
#include "cli/words.h"

namespace velmora::cli {

// Checks the flags, copies them into the argument struct of the chosen mode and runs it on this
// thread; the live line is fed by shell.emit meanwhile. Usage errors return before an App is
// built. The view then sets the exit status, and only a failed publish can change it afterwards.
int cmdRun(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
           bool interactive) {
  std::string centerUrl = std::string(buildinfo::DefaultCenter()), node, mode = "custom";
  std::string tcp, udp, dirs = "down,up", wrap = "none", ca, sni;
  int64_t dur = 5, streams = 2, rate = 50;
  bool trace = false, json = false, publish = false;
  flags::Parser p(
      "velmora-cli run",
      "Runs one of the desktop application's runs against a node of a center: "
      "custom ports, the common-ports check (quick) or the protocol × port run (proto).");
  p.Text("center", &centerUrl, "URL", "center base URL");
  p.Text("node", &node, "ID", "node id as the center lists it").Required();
  p.Choice("mode", &mode, {"custom", "quick", "proto"}, "which run");
  p.Text("tcp", &tcp, "LIST", "custom: TCP ports, e.g. 8080,3389 or 9000-9003");
  p.Text("udp", &udp, "LIST", "custom: UDP ports");
  p.Text("dirs", &dirs, "DIRS", "custom: down, up or both; proto: up (default), down or both");
  p.Text("sni", &sni, "NAME", "proto: server names sent beside the node's own (commas)");
  p.Choice("wrap", &wrap, {"none", "tls", "http", "rdp"}, "custom: dressing of the TCP tests");
  p.Int("dur", &dur, int64_t{1}, int64_t{3600}, "SEC", "seconds per test").Short('t');
  p.Int("streams", &streams, int64_t{1}, int64_t{64}, "N",
        "streams per test; in a custom run when not given, more than 2 on a round trip of 150 ms "
        "or more")
      .Short('P');
  p.Int("rate", &rate, int64_t{1}, int64_t{100000}, "MBIT/S",
        "rate cap of one test, split evenly over its streams")
      .Short('b');
  p.Switch("trace", &trace, "custom: also trace the route");
  p.Switch("json", &json, "print the result view as JSON").Short('J');
  p.Switch("publish", &publish, "publish the run to the center and print its address");
  p.Text("ca", &ca, "FILE", "also trust this PEM CA file (a private center or node)");
  p.Epilog(
      "example: velmora-cli run --node hk-1 --tcp 8080,8443 --udp 51820 --dirs both\n"
      "         velmora-cli run --node hk-1 --mode proto -J");
  if (auto rc = p.Parse(args, out, err)) return *rc;
  // Only custom runs take port lists; quick and proto never receive tcp or udp, so they start
  // without them.
  if (mode == "custom" && tcp.empty() && udp.empty())
    return p.Fail("custom runs need --tcp or --udp");
  if (mode == "custom" && app::parseDirs(dirs).empty())
    return p.Fail("--dirs wants down, up or both");
  // Given has to be asked, because a typed 2 and the default 2 look the same. The flag's range
  // starts at 1, so 0 cannot be typed and is free to mean "not given".
  if (!p.Given("streams")) streams = 0;  // a custom run picks them by the node's round trip

  app::AppOptions opts;
  opts.caFile = ca;
  opts.client = "cli";
  opts.parent = ctx;
  app::App a(opts);
  // Held for one whole event, so that the pieces of two events cannot mix on the line.
  std::mutex mu;
  app::Transport shell;
  // With --json or without a terminal no emit is set, so the control sequences below stay out of
  // pipes and files.
  if (interactive && !json) {
    shell.emit = [&](const std::string& name, const nlohmann::json& ev) {
      std::lock_guard<std::mutex> l(mu);
      if (name == "phase" && ev.size() == 1 && ev[0].is_string()) {
        // Back to the first column and clear the line: a shorter text would otherwise leave the
        // end of the longer one standing.
        out << "\r\033[K";
        // A phase ends with a newline and stays on screen; an empty one only wipes the sample
        // line.
        if (!ev[0].get<std::string>().empty()) out << "… " << ev[0].get<std::string>() << "\n";
        out << std::flush;
      } else if (name == "sample" && ev.size() == 1) {
        // No newline, so the next sample overwrites this one. A t_ms of 2500 shows as 2.5 s, and a
        // missing key as 0.
        out << "\r\033[K"
            << Format("%6.1f s  %9.2f Mbit/s", ev[0].value("t_ms", 0) / 1000.0,
                      ev[0].value("mbps", 0.0))
            << std::flush;
      }
    };
  }
  a.Startup(shell);
  app::RunView v;
  if (mode == "quick") {
    app::QuickArgs q;
    q.center = centerUrl;
    q.node = node;
    q.durSec = dur;
    q.streams = streams;
    q.rateMbps = rate;
    v = a.RunQuick(q);
  } else if (mode == "proto") {
    app::ProtoArgs q;
    q.center = centerUrl;
    q.node = node;
    q.durSec = dur;
    // "down,up" is the default for custom runs only. An untouched flag goes on as empty, so that
    // proto can apply its own default, up.
    q.dirs = p.Given("dirs") ? dirs : "";
    q.names = sni;
    v = a.RunProto(q);
  } else {
    app::CustomArgs q;
    q.center = centerUrl;
    q.node = node;
    q.tcp = tcp;
    q.udp = udp;
    q.dirs = dirs;
    // "none" is the command line's word; the run's arguments say the same with an empty string.
    q.wrap = wrap == "none" ? "" : wrap;
    q.durSec = dur;
    q.streams = streams;
    q.rateMbps = rate;
    q.trace = trace;
    v = a.RunCustom(q);
  }
  // The last sample line has no newline; without this the result would start behind it.
  if (interactive && !json) out << "\r\033[K";
  nlohmann::json j = app::ToJson(v);
  std::string published;
  // A run that measured nothing (every test failed, or met no node) fails
  // like one that could not start.
  int status =
      FindingStatus(v.Error.empty() && v.Answered ? flags::kExitOk : flags::kExitFailed, v.Kind);
  // A failed publish turns even a finding's 3 into 1, yet the result is still printed below. The
  // message goes to err, which keeps the JSON on out parseable.
  if (publish && v.Error.empty()) {
    auto url = a.Publish();
    if (url) {
      published = *url;
    } else {
      err << "velmora-cli run: publish: " << url.error().text() << "\n";
      status = flags::kExitFailed;
    }
  }
  if (json) {
    if (!published.empty()) j["url"] = published;
    // One line of UTF-8; broken bytes become the replacement character, where the default handler
    // would throw.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    PrintRunView(out, v);
    if (!published.empty()) out << words::kPublished << published << "\n";
  }
  return status;
}

}  // namespace velmora::cli

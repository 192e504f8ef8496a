// velmora-cli login, logout, whoami and publish: the same center client and
// credentials file as the desktop application.
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/flags.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "centerclient/account.h"
#include "centerclient/client.h"
#include "cli/commands.h"
#include "cli/words.h"
#include "platform/files.h"

namespace velmora::cli {

namespace {

// A publish gives up after this long below a few hundred bytes a second.
constexpr Duration kPublishLimit = seconds(30);

std::string defaultCenter() { return std::string(buildinfo::DefaultCenter()); }

}  // namespace

// Signs in in two steps: Start has the center mail a code, Verify trades the code for credentials.
// A code given with --code skips the first step and the prompt.
int cmdLogin(const Context& ctx, const Args& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
  std::string centerUrl = defaultCenter(), email, code, ca;
  bool send = false;
  flags::Parser p("velmora-cli login",
                  "Signs in to a center with an e-mailed code. Without --code it asks the center "
                  "to mail one and reads it from the terminal.");
  p.Text("center", &centerUrl, "URL", "center base URL");
  p.Text("email", &email, "ADDR", "e-mail address").Required();
  p.Text("code", &code, "CODE", "the 6-digit code from the mail (skips the request)");
  p.Switch("send", &send, "only ask the center to mail a code");
  p.Text("ca", &ca, "FILE", "also trust this PEM CA file (a private center)");
  if (auto rc = p.Parse(args, out, err)) return *rc;
  centerclient::Account acct(centerclient::Client{ca});
  if (code.empty()) {
    if (Status st = acct.Start(ctx.WithTimeout(seconds(30)), centerUrl, email); !st) {
      err << "velmora-cli login: " << st.error().text() << "\n";
      return flags::kExitFailed;
    }
    if (send) {
      out << Format(words::kCodeSentTo, email.c_str()) << "\n";
      return flags::kExitOk;
    }
    // The prompt goes to the error stream, which leaves stdout to the outcome, and is flushed
    // because the read that follows blocks.
    err << Format(words::kEnterCode, email.c_str()) << std::flush;
    // Fails only when the input ends or breaks before a line is read; an empty line goes on to
    // Verify as an empty code.
    if (!std::getline(in, code)) {
      err << "\nvelmora-cli login: " << words::kNoCodeRead << "\n";
      return flags::kExitFailed;
    }
    while (!code.empty() && (code.back() == '\r' || code.back() == ' ')) code.pop_back();
  }
  // Takes a fresh 30 seconds from ctx rather than sharing the deadline of Start, so the time spent
  // waiting for the mail and typing does not count.
  auto creds = acct.Verify(ctx.WithTimeout(seconds(30)), centerUrl, email, code,
                           centerclient::Account::Label(centerclient::kCliClientName));
  if (!creds) {
    err << "velmora-cli login: " << creds.error().text() << "\n";
    return flags::kExitFailed;
  }
  out << Format(words::kSignedIn, creds->Center.c_str(), creds->Email.c_str()) << "\n";
  return flags::kExitOk;
}

int cmdLogout(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  std::string centerUrl, ca;
  flags::Parser p("velmora-cli logout",
                  "Signs out: tells the center and forgets the saved token (also for the desktop "
                  "application).");
  p.Text("center", &centerUrl, "URL", "center to sign out of").Default("the saved one");
  p.Text("ca", &ca, "FILE", "also trust this PEM CA file (a private center)");
  if (auto rc = p.Parse(args, out, err)) return *rc;
  // The center is chosen in this order: --center, the one of the saved credentials, the built-in
  // default.
  if (centerUrl.empty()) {
    auto saved = centerclient::Account::Saved();
    centerUrl = saved ? saved->Center : defaultCenter();
  }
  centerclient::Account acct(centerclient::Client{ca});
  if (Status st = acct.Logout(ctx.WithTimeout(seconds(30)), centerUrl); !st) {
    err << "velmora-cli logout: " << st.error().text() << "\n";
    return flags::kExitFailed;
  }
  out << words::kSignedOut << "\n";
  return flags::kExitOk;
}

// Takes no Context and looks only at the saved credentials. Being signed out is a normal answer
// here, so its text goes to stdout although the status is kExitFailed.
int cmdWhoami(const Args& args, std::ostream& out, std::ostream& err) {
  std::string centerUrl;
  flags::Parser p("velmora-cli whoami", "Shows the signed-in address.");
  p.Text("center", &centerUrl, "URL", "only for this center").Default("any");
  p.Epilog("Exit status 0 when signed in, 1 when not.");
  if (auto rc = p.Parse(args, out, err)) return *rc;
  // Without --center any saved sign-in counts; with it, only one for that center does.
  auto c =
      centerUrl.empty() ? centerclient::Account::Saved() : centerclient::Account::Load(centerUrl);
  if (!c) {
    // As other tools' status commands: a script can test the sign-in by the
    // exit status alone.
    out << (centerUrl.empty()
                ? std::string(words::kSignedOut)
                : Format(words::kSignedOutOf, centerclient::BaseForm(centerUrl).c_str()))
        << "\n";
    return flags::kExitFailed;
  }
  out << c->Email << " @ " << c->Center << "\n";
  return flags::kExitOk;
}

int cmdPublish(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  std::string centerUrl = defaultCenter(), file, ca;
  flags::Parser p("velmora-cli publish",
                  "Publishes a report document to a center (under your account when signed in "
                  "to that center) and prints its address.");
  p.Positional("FILE", &file, "report document (JSON)").Required();
  p.Text("center", &centerUrl, "URL", "center base URL");
  p.Text("ca", &ca, "FILE", "also trust this PEM CA file (a private center)");
  if (auto rc = p.Parse(args, out, err)) return *rc;
  // The limit passed is 16 MiB, 16,777,216 bytes.
  auto text = platform::ReadFile(file, 16 << 20);
  if (!text) {
    err << "velmora-cli publish: " << text.error().text() << "\n";
    return flags::kExitFailed;
  }
  // With exceptions turned off, broken JSON comes back as a discarded value. That is no object
  // either, so the one test below catches syntax errors as well as valid JSON of another kind,
  // such as an array.
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    err << "velmora-cli publish: " << Format(words::kNotAReport, file.c_str()) << "\n";
    return flags::kExitFailed;
  }
  // Set on the parsed copy, replacing any value the document had; the file on disk is left alone.
  doc["public"] = true;
  // The same trimmed base serves the credentials lookup and the upload, so the token sent is the
  // one saved for this very center. Without a sign-in there the token stays empty and the publish
  // is still attempted.
  const std::string base = centerclient::CutSlashes(centerUrl);
  std::string token;
  if (auto c = centerclient::Account::Load(base)) token = c->Token;
  // The replace handler makes dump write U+FFFD for invalid UTF-8 where the default would throw.
  // ctx is passed on without a deadline of its own, unlike in the sign-in calls; the time rule for
  // the upload is kPublishLimit.
  auto url = centerclient::PublishReport(
      centerclient::Client{ca}, ctx, base,
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), token,
      kPublishLimit);
  if (!url) {
    err << "velmora-cli publish: " << url.error().text() << "\n";
    return flags::kExitFailed;
  }
  out << *url << "\n";
  return flags::kExitOk;
}

}  // namespace velmora::cli

/*
 * Signs the user in to a center and keeps the resulting token in one JSON file. Start asks for a
 * code, Verify trades that code for a token and saves it, and Authorize, Logout and Handoff later
 * read it back through Load. The file is the only state the operations share; it is read again on
 * each use, with no copy kept in the Account object. Start, Verify and Handoff send through post,
 * which turns transport failures and replies other than 200 into errors, so they only have to
 * judge the body.
 */
#include "centerclient/account.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"

namespace velmora::centerclient {

using OJson = nlohmann::ordered_json;

namespace {

// Given to each request made here. The client derives its connect timeout from it, which comes to
// 15 seconds.
constexpr Duration kAccountLimit = seconds(30);

Expected<std::string> folder() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return platform::PathIn(*dir, "velmora");
}

// A missing key, a null and a value of another type all read as "", so callers need only one test
// for empty.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// What a center answered, for a message: its status line and the start of
// the body on one line (control characters and escape sequences shown as
// \xNN: a captive portal's page reaches no terminal raw).
std::string answerOf(const Response& r) {
  // A run of blanks is remembered in a flag and written as one space only when another character
  // follows, so blanks at both ends vanish: "  a \n b " becomes "a b".
  std::string body;
  bool space = false;
  for (char c : r.body) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !body.empty();
      continue;
    }
    if (space) body += ' ';
    space = false;
    body += c;
  }
  constexpr size_t kShown = 120;
  // Cut before PeerText escapes it, so the cut cannot fall inside a \xNN sequence.
  std::string shown = Utf8Prefix(body, kShown);
  if (shown.size() < body.size()) shown += "…";
  const std::string status = r.status.empty() ? Format("HTTP %ld", r.code) : r.status;
  if (shown.empty()) return status + "，没有内容";
  return status + "，" + PeerText(shown);
}

// A center that cannot be reached: the Chinese sentence first, the
// transfer's own text after it.
Error unreachable(const std::string& center, const Error& e) {
  return Error::WithCause("连不上中心 " + center + "：" + e.text(), e);
}

}  // namespace

Expected<std::string> Account::Path() {
  auto dir = folder();
  if (!dir) return dir.error();
  return platform::PathIn(*dir, "auth.json");
}

std::optional<Creds> Account::Load(const std::string& center) {
  auto c = Saved();
  // The comparison ignores case, surrounding blanks and trailing slashes, so a center typed
  // slightly differently still finds its sign-in.
  if (!c || !SameCenter(c->Center, center)) return std::nullopt;
  return c;
}

std::optional<Creds> Account::Saved() {
  auto path = Path();
  if (!path) return std::nullopt;
  auto content = platform::ReadFile(*path);
  if (!content) return std::nullopt;
  // With exceptions turned off, damaged text yields a discarded value, which is no object and is
  // caught by the next test.
  auto j = nlohmann::json::parse(*content, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Creds c;
  for (auto [key, field] :
       {std::pair{"center", &c.Center}, {"email", &c.Email}, {"token", &c.Token}}) {
    // A missing or null field stays empty, but one of the wrong type makes the whole file count as
    // damaged.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // Without a saved_at the time stays at its default, the epoch. One that is present but
  // unreadable voids the sign-in.
  if (auto it = j.find("saved_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto t = ParseRfc3339(it->get<std::string>());
    if (!t) return std::nullopt;
    c.SavedAt = *t;
  }
  if (c.Token.empty()) return std::nullopt;
  return c;
}

Status Account::Save(const Creds& c) {
  auto dir = folder();
  if (!dir) return dir.error();
  // The folder is made and its mode tightened before the token is written, so a failure in either
  // step leaves the existing file as it was.
  if (Status st = platform::MakeDirs(*dir, 0700); !st) return st;
  // An older version saved preferences first and made the folder 0755.
  // Through the platform: a narrow chmod takes the path in the local code page
  // on Windows and fails for a user folder named in another script.
  if (Status st = platform::SetFolderMode(*dir, 0700); !st) return st;
  OJson j{{"center", c.Center},
          {"email", c.Email},
          {"token", c.Token},
          {"saved_at", FormatRfc3339(c.SavedAt, LocalOffsetMinutes(c.SavedAt))}};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return platform::ReplaceFile(platform::PathIn(*dir, "auth.json"),
                               j.dump(2, ' ', false, OJson::error_handler_t::replace), 0600);
}

Status Account::Clear() {
  auto path = Path();
  if (!path) return path.error();
  return platform::RemoveFile(*path);
}

std::optional<Creds> Account::Authorize(std::vector<std::string>& headers,
                                        const std::string& center) {
  auto c = Load(center);
  // Without a matching sign-in the headers stay untouched, so a token is not sent to a center it
  // does not belong to.
  if (c) headers.push_back("Authorization: Bearer " + c->Token);
  return c;
}

std::string Account::Label(const std::string& clientName) {
  std::string host = platform::HostName();
  return host.empty() ? clientName : clientName + " @ " + host;
}

// The center must already be in base form, because path is appended directly; the public methods
// pass BaseForm's result or the saved center.
Expected<Response> Account::post(const Context& ctx, const std::string& center,
                                 const std::string& path, const std::string& body,
                                 const std::string& token) const {
  auto r = client_.PostJSON(ctx, center + path, body, token, kAccountLimit);
  if (!r) return unreachable(center, r.error());
  // Only 200 counts as success; other 2xx codes are reported as failures too.
  if (r->code != 200) return Error::New(FailureText(*r));
  return r;
}

Status Account::Start(const Context& ctx, const std::string& center,
                      const std::string& email) const {
  OJson body{{"email", email}};
  const std::string base = BaseForm(center);
  auto r = post(ctx, base, "/api/auth/start", body.dump(), "");
  if (!r) return r.error();
  // Sent only when the center says so: a portal or a proxy in the way
  // answers 200 with a page of its own, and no code is on its way then.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  // Requires a JSON true: a missing field, false, or the string "true" all fall through to the
  // error below.
  if (j.is_object()) {
    auto it = j.find("sent");
    if (it != j.end() && it->is_boolean() && it->get<bool>()) return Status::Ok();
  }
  return Error::New("中心 " + base + " 没有确认验证码已发出，它的回答是：" + answerOf(*r));
}

Expected<Creds> Account::Verify(const Context& ctx, const std::string& center,
                                const std::string& email, const std::string& code,
                                const std::string& label) const {
  OJson body{{"client", true}, {"code", code}, {"email", email}, {"label", label}};
  const std::string base = BaseForm(center);
  // The label can carry a host name that is not valid UTF-8; the replace handler keeps dump from
  // throwing on it.
  auto r = post(ctx, base, "/api/auth/verify",
                body.dump(-1, ' ', false, OJson::error_handler_t::replace), "");
  if (!r) return r.error();
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) {
    return Error::New("中心 " + base + " 的回答无法解读：" + answerOf(*r));
  }
  Creds c;
  // Saved in base form, since Logout and Handoff append their paths straight to it.
  c.Center = BaseForm(center);
  c.Email = text(j, "email");
  c.Token = text(j, "token");
  // Checked before saving, because Saved treats a file without a token as no sign-in at all.
  if (c.Token.empty()) return Error::New("中心没有返回令牌");
  c.SavedAt = SysNow();
  if (Status st = Save(c); !st) return st.error();
  return c;
}

Status Account::Logout(const Context& ctx, const std::string& center) const {
  // The token has to be loaded before Clear deletes it. Clear then removes the file even if it
  // holds another center's sign-in.
  if (auto c = Load(center)) {
    (void)client_.PostJSON(ctx, c->Center + "/api/auth/logout", "{}", c->Token, kAccountLimit);
  }
  return Clear();
}

Expected<std::string> Account::Handoff(const Context& ctx, const std::string& center) const {
  // Needs a saved sign-in for this center; without one, no request is sent.
  auto c = Load(center);
  if (!c) return Error::New("未登录");
  auto r = post(ctx, c->Center, "/api/auth/handoff", "{}", c->Token);
  if (!r) return r.error();
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) {
    return Error::New("中心 " + c->Center + " 的回答无法解读：" + answerOf(*r));
  }
  std::string url = text(j, "url");
  if (url.empty()) return Error::New("中心没有返回地址");
  return c->Center + url;
}

}  // namespace velmora::centerclient

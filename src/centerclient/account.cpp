/*
 * Signs in to a center over JSON POST requests and keeps the resulting token in one credentials
 * file. Verify trades the mailed code that Start requested for a token and stores it through Save;
 * Authorize, Logout and Handoff get it back through Load, which yields it only when the saved
 * center matches the one asked for. That match keeps a token from going to a different center. The
 * file is the state shared between calls, so a sign-in or sign-out shows at the next Load.
 */
#include "centerclient/account.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"

namespace velmora::centerclient {

using OJson = nlohmann::ordered_json;

namespace {

constexpr Duration kAccountLimit = seconds(30);

Expected<std::string> folder() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return *dir + "/velmora";
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Expected<std::string> Account::Path() {
  auto dir = folder();
  if (!dir) return dir.error();
  return *dir + "/auth.json";
}

std::optional<Creds> Account::Load(const std::string& center) {
  auto c = Saved();
  if (!c || !SameCenter(c->Center, center)) return std::nullopt;
  return c;
}

std::optional<Creds> Account::Saved() {
  auto path = Path();
  if (!path) return std::nullopt;
  auto content = platform::ReadFile(*path);
  if (!content) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which is_object rejects along
  // with arrays and scalars.
  auto j = nlohmann::json::parse(*content, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Creds c;
  // A missing or null field stays empty, but one of another type voids the whole sign-in, as does
  // a saved_at that does not parse. An empty token is refused at the end.
  for (auto [key, field] : {std::pair{"center", &c.Center}, {"email", &c.Email}, {"token", &c.Token}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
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
  if (Status st = platform::MakeDirs(*dir, 0700); !st) return st;
  // An older version saved preferences first and made the folder 0755.
  if (::chmod(dir->c_str(), 0700) != 0) return Error::FromErrno("chmod " + *dir, errno);
  OJson j{{"center", c.Center},
          {"email", c.Email},
          {"token", c.Token},
          {"saved_at", FormatRfc3339(c.SavedAt, LocalOffsetMinutes(c.SavedAt))}};
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would make dump
  // throw.
  return platform::ReplaceFile(*dir + "/auth.json",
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
  // Without a matching sign-in the headers stay untouched and the request goes out anonymously.
  if (c) headers.push_back("Authorization: Bearer " + c->Token);
  return c;
}

std::string Account::Label(const std::string& clientName) {
  std::string host = platform::HostName();
  return host.empty() ? clientName : clientName + " @ " + host;
}

Expected<std::string> Account::post(const Context& ctx, const std::string& url,
                                    const std::string& body, const std::string& token) const {
  // Two kinds of failure end here as an Error: no reply at all, and a reply whose code is not 200,
  // worded by FailureText. Callers can therefore treat a value as the body of a 200 reply.
  auto r = client_.PostJSON(ctx, url, body, token, kAccountLimit);
  if (!r) return r.error();
  if (r->code != 200) return Error::New(FailureText(*r));
  return r->body;
}

Status Account::Start(const Context& ctx, const std::string& center, const std::string& email) const {
  OJson body{{"email", email}};
  auto r = post(ctx, BaseForm(center) + "/api/auth/start", body.dump(), "");
  if (!r) return r.error();
  return Status::Ok();
}

Expected<Creds> Account::Verify(const Context& ctx, const std::string& center,
                                const std::string& email, const std::string& code,
                                const std::string& label) const {
  OJson body{{"client", true}, {"code", code}, {"email", email}, {"label", label}};
  auto r = post(ctx, BaseForm(center) + "/api/auth/verify",
                body.dump(-1, ' ', false, OJson::error_handler_t::replace), "");
  if (!r) return r.error();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return Error::New("中心的回复无法解读");
  Creds c;
  c.Center = BaseForm(center);
  // The email kept is the one in the reply, not the argument. text gives "" for a missing or
  // non-string value, so the emptiness test below covers both cases for the token.
  c.Email = text(j, "email");
  c.Token = text(j, "token");
  if (c.Token.empty()) return Error::New("中心没有返回令牌");
  c.SavedAt = SysNow();
  if (Status st = Save(c); !st) return st.error();
  return c;
}

Status Account::Logout(const Context& ctx, const std::string& center) const {
  // The request needs the token, so it goes out before Clear deletes the file. Its result is
  // dropped, so an unreachable center does not stop the local sign-out.
  if (auto c = Load(center)) {
    (void)client_.PostJSON(ctx, c->Center + "/api/auth/logout", "{}", c->Token, kAccountLimit);
  }
  return Clear();
}

Expected<std::string> Account::Handoff(const Context& ctx, const std::string& center) const {
  auto c = Load(center);
  if (!c) return Error::New("未登录");
  auto r = post(ctx, c->Center + "/api/auth/handoff", "{}", c->Token);
  if (!r) return r.error();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return Error::New("中心的回复无法解读");
  std::string url = text(j, "url");
  if (url.empty()) return Error::New("中心没有返回地址");
  // The reply's url is appended to the saved center, so it has to be a path: "/r" gives the
  // center's address followed by "/r".
  return c->Center + url;
}

}  // namespace velmora::centerclient

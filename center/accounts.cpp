// Accounts and sign-in.
#include "center/accounts.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "center/http/reply.h"
#include "center/page.h"
#include "center/secrets.h"

namespace velmora::center {

namespace {

using namespace std::chrono;

// Sign-in codes. Tries count per requester network and code (which alone
// locks that requester out, so nobody can void a code for someone else), per
// code, and per address across all its codes, an hour and a day: a new code
// does not start the count again. The address's caps bound guessing (at most
// kTriesPerAddressDay of a million a day); past them the address takes no
// tries until the oldest of them is an hour (a day) old, and the owner's
// next code after that works.
constexpr int kCodeTries = 20;
constexpr int kTriesPerRequester = 5;
constexpr int kTriesPerAddressHour = 10;
constexpr int kTriesPerAddressDay = 20;
constexpr int kCodesPerRequesterToAddress = 5;  // an hour, one a code-gap apart
constexpr int kCodesPerAddressHour = 20;        // to one address from all requesters
constexpr int kCodesPerIpHour = 30;             // from one requester network
constexpr auto kHandoffLife = seconds(60);
// A browser session lasts a working day and ends with the client's token; a
// token lives 90 days past its last use.
constexpr auto kSessionLife = hours(12);
constexpr auto kTokenLife = hours(24 * 90);
constexpr int kMyReportsShown = 500;

// The address's try caps: the key, the cap and its window.
struct TryCap {
  const char* prefix;
  int max;
  nanoseconds window;
};
constexpr TryCap kAddressTryCaps[] = {{"code-guess:", kTriesPerAddressHour, hours(1)},
                                      {"code-guess-day:", kTriesPerAddressDay, hours(24)}};

std::string lockedText(int64_t minutes) {
  return Format("这个邮箱的验证码试错次数太多，已暂停登录：请约 %lld 分钟后重新获取验证码",
                static_cast<long long>(std::max<int64_t>(1, minutes)));
}

}  // namespace

// Both stores have the same type, so swapping them still compiles: store keeps codes, accounts,
// tokens, handoffs and sessions, while counters keeps the tries that Verify takes. The mailer is
// owned from here on.
Accounts::Accounts(const Config& cfg, Store& store, Store& counters, Limits& limits,
                   std::unique_ptr<Mailer> mailer)
    : cfg_(cfg), store_(store), counters_(counters), limits_(limits), mailer_(std::move(mailer)) {}

std::string NormalEmail(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return "";
  s = s.substr(b, e - b + 1);
  if (s.size() > 254) return "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The position of the @ is also the length of the local part, so 0 means an empty one and over
  // 64 one too long. A second @ is refused, which leaves a single way to split the address.
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || at > 64 || s.find('@', at + 1) != std::string::npos) {
    return "";
  }
  std::string local = s.substr(0, at), domain = s.substr(at + 1);
  // Spaces, line breaks, quotes and angle brackets are not in this list, so a local part holding
  // one is refused before it can reach a mail or a hash.
  static const std::string kLocal = "!#$%&'*+/=?^_`{|}~-.";
  for (char c : local) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kLocal.find(c) == std::string::npos) {
      return "";
    }
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos) {
    return "";
  }
  if (domain.empty() || domain.find('.') == std::string::npos) return "";
  std::stringstream parts(domain);
  std::string label;
  int labels = 0;
  while (std::getline(parts, label, '.')) {
    ++labels;
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return "";
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    }
  }
  // getline gives no empty label after a final dot: "example.com." yields just "example" and "com"
  // and passes the loop, so the dot is checked here. An empty label elsewhere, as in "a..b", fails
  // inside the loop.
  if (domain.back() == '.' || labels < 2) return "";
  return s;
}

Expected<nanoseconds> Accounts::lockedFor(const std::string& email) {
  const UnixNs now = toNs(SysNow());
  nanoseconds left{0};
  for (const TryCap& c : kAddressTryCaps) {
    auto n = counters_.Events(c.prefix + email, ns(c.window), now);
    if (!n.ok()) return n.error();
    // Locked until the oldest try in the window leaves it.
    if (n->count >= c.max) left = std::max(left, nanoseconds(n->oldest + ns(c.window) - now));
  }
  return left;
}

// A missing, overlong or unknown token and a store failure all come back as nullopt, so a caller
// cannot tell them apart. The length is checked before hashing.
std::optional<Account> Accounts::TokenAccount(const Request& req) {
  const std::string token = bearer(req);
  if (token.empty() || token.size() > 256) return std::nullopt;
  const SysTime now = SysNow();
  // Passes the new expiry along with the lookup: a token used on day 80 is then good until day
  // 170.
  auto a = store_.TokenAccount(HashHex(token), toNs(now), toNs(now + kTokenLife));
  if (!a.ok()) return std::nullopt;
  return *a;
}

Response Accounts::Start(const Request& req, const std::string&) {
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  const std::string email = NormalEmail(textField(*body, "email"));
  if (email.empty()) return jsonError(400, "邮箱地址不对");
  // Keyed by the requester's network as well as by the address mailed to:
  // codes asked for a victim's address from elsewhere do not stop the
  // victim from getting one; the address's own cap only stops a flood from
  // many networks, and the global cap protects the mail server.
  const std::string who = AddressKey(limits_.ClientIp(req));
  if (auto r = limits_.Limited({{"code-from:" + who, kCodesPerIpHour, ns(hours(1))},
                                {"code-to:" + email + " from:" + who, kCodesPerRequesterToAddress,
                                 ns(hours(1)), ns(seconds(cfg_.codeGapSec))},
                                {"code-to:" + email, kCodesPerAddressHour, ns(hours(1))},
                                {"code-all", cfg_.codesPerHour, ns(hours(1))}})) {
    return *r;
  }
  // No code is mailed while the address takes no tries: it could not be used.
  auto locked = lockedFor(email);
  if (!locked.ok()) return storeFailed(locked.error());
  if (*locked > nanoseconds(0)) {
    return jsonError(429, lockedText(duration_cast<minutes>(*locked).count() + 1));
  }
  auto code = RandomCode();
  if (!code.ok()) return jsonError(500, "中心出错");
  const UnixNs expires = toNs(SysNow() + seconds(cfg_.codeTtlSec));
  if (auto st = store_.PutCode(email, HashHex(email + "\n" + *code), expires, kCodeTries); !st) {
    return storeFailed(st.error());
  }
  Mail m;
  m.to = email;
  m.subject = "velmora 验证码 " + *code;
  m.body = Format(
      "你的 velmora 验证码是：%s\n\n%d 分钟内有效，只能用一次。\n"
      "如果不是你本人在登录，请忽略这封邮件。\n",
      code->c_str(), cfg_.codeTtlSec / 60 > 0 ? cfg_.codeTtlSec / 60 : 1);
  if (auto st = mailer_->Send(m); !st) {
    LogLine("center: mail to " + email + " failed: " + st.error().text());
    store_.DeleteCode(email).ok();
    return jsonError(502, "验证码邮件发不出去，请稍后再试");
  }
  return jsonReply(200, Json{{"sent", true}});
}

Response Accounts::Verify(const Request& req, const std::string&) {
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  const std::string email = NormalEmail(textField(*body, "email"));
  if (email.empty()) return jsonError(400, "邮箱地址不对");
  std::string code = textField(*body, "code");
  // Blanks typed around or inside the code do not count.
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  std::string label = textField(*body, "label");
  if (label.size() > 200) label.resize(200);
  bool digits = code.size() == 6 &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Tries per requester network and address: after the fifth this requester
  // waits for the code's lifetime; others, the owner of the address among
  // them, keep theirs.
  int triesLeft = 0;
  auto mayTry = counters_.Take({{"code-try:" + email + " from:" + AddressKey(limits_.ClientIp(req)),
                                 kTriesPerRequester, ns(seconds(cfg_.codeTtlSec))}},
                               toNs(SysNow()), &triesLeft);
  if (!mayTry.ok()) return storeFailed(mayTry.error());
  if (!*mayTry) return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
  // Every try counts for the address, whichever code and network it is for.
  std::vector<Limit> caps;
  for (const TryCap& c : kAddressTryCaps) caps.push_back({c.prefix + email, c.max, ns(c.window)});
  auto addressMay = counters_.Take(caps, toNs(SysNow()));
  if (!addressMay.ok()) return storeFailed(addressMay.error());
  if (!*addressMay) {
    auto left = lockedFor(email);
    if (!left.ok()) return storeFailed(left.error());
    return jsonError(429, lockedText(duration_cast<minutes>(*left).count() + 1));
  }
  auto check =
      store_.CheckCode(email, HashHex(email + "\n" + (digits ? code : "x")), toNs(SysNow()));
  if (!check.ok()) return storeFailed(check.error());
  switch (*check) {
    case CodeCheck::kOk:
      break;
    case CodeCheck::kWrong:
      if (triesLeft == 0) return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
      return jsonError(400, "验证码不对");
    case CodeCheck::kSpent:
      return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
    case CodeCheck::kExpired:
      return jsonError(400, "验证码已过期，请重新获取");
    case CodeCheck::kNone:
      return jsonError(400, "验证码无效，请重新获取");
  }
  auto acct = store_.AccountFor(email, toNs(SysNow()));
  if (!acct.ok()) return storeFailed(acct.error());
  auto token = RandomToken(32);
  if (!token.ok()) return jsonError(500, "中心出错");
  const SysTime now = SysNow();
  if (auto st =
          store_.PutToken(HashHex(*token), acct->id, label, toNs(now), toNs(now + kTokenLife));
      !st) {
    return storeFailed(st.error());
  }
  return jsonReply(200, Json{{"token", *token}, {"email", acct->email}});
}

Response Accounts::Logout(const Request& req, const std::string&) {
  const std::string token = bearer(req);
  if (token.empty() || token.size() > 256) return jsonError(401, "未登录");
  auto gone = store_.DeleteToken(HashHex(token));
  if (!gone.ok()) return storeFailed(gone.error());
  if (!*gone) return jsonError(401, "未登录");
  return jsonReply(200, Json::object());
}

Response Accounts::Handoff(const Request& req, const std::string&) {
  auto acct = TokenAccount(req);
  if (!acct) return jsonError(401, "登录已失效，请重新登录");
  auto secret = RandomToken(32);
  if (!secret.ok()) return jsonError(500, "中心出错");
  // The browser session this link opens ends with the token (logout).
  const Grant grant{acct->id, HashHex(bearer(req))};
  if (auto st = store_.PutHandoff(HashHex(*secret), grant, toNs(SysNow() + kHandoffLife)); !st) {
    return storeFailed(st.error());
  }
  return jsonReply(200, Json{{"url", "/h/" + *secret}});
}

Response Accounts::Landing(const Request& req, const std::string& secret) {
  Response r;
  if (secret.size() > 256) {
    r = htmlReply(410, MessagePage("链接已失效",
                                   "这个链接已经用过或已过期，请从客户端重新打开「我的报告」。"));
  } else if (auto acct = store_.TakeHandoff(HashHex(secret), toNs(SysNow())); !acct.ok()) {
    r = storeFailed(acct.error(), true);
  } else if (!*acct) {
    r = htmlReply(410, MessagePage("链接已失效",
                                   "这个链接已经用过或已过期，请从客户端重新打开「我的报告」。"));
  } else {
    auto session = RandomToken(32);
    if (!session.ok() ||
        !store_.PutSession(HashHex(*session), **acct, toNs(SysNow() + kSessionLife)).ok()) {
      r = htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
    } else {
      const bool secure = req.tls || cfg_.publicUrl.rfind("https://", 0) == 0;
      r = htmlReply(303, MessagePage("正在打开我的报告", ""));
      r.headers.push_back({"Location", "/me"});
      r.headers.push_back(
          {"Set-Cookie",
           Format("vm_session=%s; Path=/; Max-Age=%lld; HttpOnly; SameSite=Lax%s", session->c_str(),
                  static_cast<long long>(duration_cast<seconds>(kSessionLife).count()),
                  secure ? "; Secure" : "")});
    }
  }
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

Response Accounts::MyReports(const Request& req, const std::string&) {
  const std::string session = cookie(req, "vm_session");
  std::optional<Account> acct;
  if (!session.empty() && session.size() <= 256) {
    auto a = store_.SessionAccount(HashHex(session), toNs(SysNow()));
    if (a.ok()) acct = *a;
  }
  Response r;
  if (!acct) {
    r = htmlReply(401,
                  MessagePage("我的报告", "请在 velmora 客户端登录后，从那里打开「我的报告」。"));
  } else {
    auto list = store_.ReportsOf(acct->id, kMyReportsShown);
    if (!list.ok()) {
      r = storeFailed(list.error(), true);
    } else {
      r = htmlReply(200, MyReportsPage(acct->email, *list));
    }
  }
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

}  // namespace velmora::center

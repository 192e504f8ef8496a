// Accounts and sign-in: codes mailed to an address, bearer tokens for the
// client, hand-off links that open a browser session, and the account's
// own list of reports.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "center/center.h"
#include "center/http/http.h"
#include "center/http/limits.h"
#include "center/mail.h"
#include "center/store/store.h"

namespace velmora::center {

class Accounts {
 public:
  Accounts(const Config& cfg, Store& store, Store& counters, Limits& limits,
           std::unique_ptr<Mailer> mailer);

  // POST /api/auth/start: mails a code.
  Response Start(const Request& req, const std::string&);
  // POST /api/auth/verify: a code for a token.
  Response Verify(const Request& req, const std::string&);
  // POST /api/auth/logout: ends the token and its browser sessions.
  Response Logout(const Request& req, const std::string&);
  // POST /api/auth/handoff: a one-time link that opens a browser session.
  Response Handoff(const Request& req, const std::string&);
  // GET /h/SECRET: the link's landing, which sets the session cookie.
  Response Landing(const Request& req, const std::string& secret);
  // GET /me: the session's account and its reports.
  Response MyReports(const Request& req, const std::string&);

  // The account of the request's bearer token, if it is a live one.
  std::optional<Account> TokenAccount(const Request& req);

 private:
  // How long the address still takes no code tries (0: it takes them).
  Expected<std::chrono::nanoseconds> lockedFor(const std::string& email);

  const Config& cfg_;
  Store& store_;
  Store& counters_;  // tries per requester
  Limits& limits_;
  std::unique_ptr<Mailer> mailer_;
};

}  // namespace velmora::center

// Outgoing mail for sign-in codes: over SMTP (libcurl; implicit TLS or a
// required STARTTLS, never in clear) or, for development and tests, as one .eml file per mail
// in a folder.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::center {

struct Mail {
  std::string to;       // a checked address (no line breaks)
  std::string subject;  // UTF-8
  std::string body;     // UTF-8 plain text
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Sends one mail; safe to call from several threads.
  virtual Status Send(const Mail& m) = 0;
};

// Writes <dir>/<time>-<random>.eml atomically (temporary file, then rename).
std::unique_ptr<Mailer> DirMailer(std::string dir, std::string from);

struct SmtpConfig {
  std::string url;             // smtp://host:587 (STARTTLS required) or smtps://host:465
  std::string from;            // envelope and header sender
  std::string user, password;  // optional login
  std::string caFile;          // optional extra CA for the server's certificate
  long timeoutSec = 20;
};
std::unique_ptr<Mailer> SmtpMailer(SmtpConfig cfg);

// Send() queues the mail (at most maxQueued waiting; more is an error) and
// returns; `senders` threads pass it to inner, whose failures are logged.
// Destruction sends what is still waiting, then joins the threads.
std::unique_ptr<Mailer> QueuedMailer(std::unique_ptr<Mailer> inner, unsigned senders,
                                     size_t maxQueued);

// The whole message: RFC 5322 headers (subject as an RFC 2047 word), a blank
// line and the body with CRLF line ends.
std::string RenderMail(const Mail& m, const std::string& from);

}  // namespace velmora::center

// Mail as a file or over SMTP.
#include "center/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/rfc3339.h"
#include "center/http/http.h"
#include "center/secrets.h"
#include "platform/files.h"

namespace velmora::center {

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit letters: "Man" is 0x4D616E, giving
// 19, 22, 5, 46, or "TWFu". The output is one unbroken line.
std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a UTF-8 byte above 127 would otherwise
    // sign-extend and spoil the higher bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over gives two letters and "==" ("M" becomes "TQ=="), two give three letters and
  // "="; an empty input matches neither branch.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string rfc5322Date() {
  time_t now = time(nullptr);
  struct tm tmv {};
  gmtime_r(&now, &tmv);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tmv);
  return buf;
}

// Cuts at the closing bracket, so "Name <user@host>" gives "host"; a plain address has no such end
// and keeps all after the last @.
std::string domainOf(const std::string& addr) {
  auto at = addr.rfind('@');
  if (at == std::string::npos) return "localhost";
  std::string d = addr.substr(at + 1);
  auto end = d.find_first_of("> ");
  return d.substr(0, end);
}

}  // namespace

std::string RenderMail(const Mail& m, const std::string& from) {
  auto rnd = RandomHex(12);
  // A failed draw does not stop the mail; it goes out with "0" as the left part of its Message-ID.
  std::string id = rnd.ok() ? rnd.value() : "0";
  std::string out;
  out += "From: " + from + "\r\n";
  // The recipient goes in as it stands, which relies on Mail::to holding no line breaks. The
  // subject is base64, so a line break in it cannot start a new header.
  out += "To: " + m.to + "\r\n";
  out += "Subject: =?UTF-8?B?" + base64(m.subject) + "?=\r\n";
  out += "Date: " + rfc5322Date() + "\r\n";
  out += "Message-ID: <" + id + "@" + domainOf(from) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  // Expects bare \n line ends: a body that already has \r\n would come out with \r\r\n.
  for (char c : m.body) {
    if (c == '\n') out += '\r';
    out += c;
  }
  // For an empty body the last character is the \n of the blank line, so nothing is added.
  if (out.back() != '\n') out += "\r\n";
  return out;
}

namespace {

class dirMailer final : public Mailer {
 public:
  dirMailer(std::string dir, std::string from) : dir_(std::move(dir)), from_(std::move(from)) {}

  Status Send(const Mail& m) override {
    std::string text = RenderMail(m, from_);
    auto rnd = RandomHex(4);
    if (!rnd.ok()) return rnd.error();
    // Names sort by time of sending.
    std::string name =
        Format("%019lld-%06d-%s.eml", static_cast<long long>(SysNow().time_since_epoch().count()),
               seq_.fetch_add(1) % 1000000, rnd->c_str());
    std::string tmp = dir_ + "/." + name + ".tmp";
    std::string final = dir_ + "/" + name;
    // The text is complete before it gets its final name, so a reader looking for .eml files never
    // meets half a mail.
    if (auto st = platform::ReplaceFileVia(tmp, final, text, 0600, platform::Create::Exclusive);
        !st) {
      return Error::Wrap("mail", st.error());
    }
    return Status::Ok();
  }

 private:
  std::string dir_, from_;
  // Atomic because several threads may be in Send at once.
  std::atomic<int> seq_{0};
};

struct upload {
  const std::string* text;
  size_t off = 0;
};

// libcurl calls this until it returns 0. With room for 16384 bytes, a text of 40000 goes out as
// 16384, 16384 and 7232, then 0 ends the mail.
size_t readText(char* buf, size_t size, size_t nitems, void* userp) {
  auto* u = static_cast<upload*>(userp);
  size_t room = size * nitems;
  size_t n = std::min(room, u->text->size() - u->off);
  std::memcpy(buf, u->text->data() + u->off, n);
  u->off += n;
  return n;
}

class smtpMailer final : public Mailer {
 public:
  explicit smtpMailer(SmtpConfig cfg) : cfg_(std::move(cfg)) {}

  Status Send(const Mail& m) override {
    std::string text = RenderMail(m, cfg_.from);
    // A new handle for each mail keeps concurrent calls apart, at the price of a new connection
    // every time.
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return Error::New("mail: curl_easy_init failed");
    CURL* c = h.get();
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcptGuard(rcpt, curl_slist_free_all);
    // libcurl copies string options but keeps only pointers to this struct and to the recipient
    // list, so both must live until curl_easy_perform returns.
    upload up{&text};
    curl_easy_setopt(c, CURLOPT_URL, cfg_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // TLS or nothing: smtps:// from the start, smtp:// only after STARTTLS.
    // A server that offers no STARTTLS gets neither the login nor the code.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!cfg_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg_.caFile.c_str());
    if (!cfg_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + cfg_.from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readText);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // Limits the whole transfer, connecting included, and so how long one mail can hold its
    // thread.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, cfg_.timeoutSec);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return Error::New(Format("mail: smtp: %s", curl_easy_strerror(rc)));
    return Status::Ok();
  }

 private:
  SmtpConfig cfg_;
};

// Hands each mail to sender threads and answers at once: a slow or
// unreachable mail server delays mail, never the request that asked for it.
class queuedMailer final : public Mailer {
 public:
  queuedMailer(std::unique_ptr<Mailer> inner, unsigned senders, size_t maxQueued)
      : inner_(std::move(inner)), maxQueued_(maxQueued) {
    // At least one thread is started even for senders = 0, as otherwise the queue would fill and
    // never drain.
    for (unsigned i = 0; i < std::max(1u, senders); ++i) threads_.emplace_back([this] { run(); });
  }

  // Can take long with a dead server: ten waiting mails, two senders and 20 seconds for each mail
  // make about 100 seconds.
  ~queuedMailer() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Status Send(const Mail& m) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Mails already taken by a sender no longer count, so up to maxQueued plus one for each
      // sender can be held at once.
      if (queue_.size() >= maxQueued_) return Error::New("mail: too many mails waiting");
      queue_.push_back(m);
    }
    cv_.notify_one();
    return Status::Ok();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Tests the queue and not stop_, so a stop request ends the thread only after the queue has
      // drained.
      if (queue_.empty()) return;  // stopping, and everything waiting is sent
      Mail m = std::move(queue_.front());
      queue_.pop_front();
      // Sending without the lock lets callers queue mail and the other senders work during a slow
      // transfer.
      lock.unlock();
      Status st = inner_->Send(m);
      // A failed mail is logged and dropped, not queued again; its caller has long had an Ok.
      if (!st) {
        LogLine("center: mail to " + m.to + " failed: " + st.error().text());
      }
      lock.lock();
    }
  }

  // Shared by all the sender threads, so its Send must allow concurrent calls.
  std::unique_ptr<Mailer> inner_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;       // guarded by mu_
  std::deque<Mail> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Mailer> QueuedMailer(std::unique_ptr<Mailer> inner, unsigned senders,
                                     size_t maxQueued) {
  return std::make_unique<queuedMailer>(std::move(inner), senders, maxQueued);
}

std::unique_ptr<Mailer> DirMailer(std::string dir, std::string from) {
  return std::make_unique<dirMailer>(std::move(dir), std::move(from));
}

std::unique_ptr<Mailer> SmtpMailer(SmtpConfig cfg) {
  return std::make_unique<smtpMailer>(std::move(cfg));
}

}  // namespace velmora::center

// A loopback server that answers every request with a redirect: the way a
// center moved behind another address, or a mirror for its downloads, looks
// to the client. Plain HTTP, or HTTPS with a certificate the test issued.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "support/test_ca.h"

namespace velmora::testing {

class Redirector {
 public:
  // Redirects to `to` + the request's path; an empty `to` points back at
  // this server itself (a loop). With tls, serves HTTPS for 127.0.0.1 with
  // the certificate of `pki`, or under a fresh test CA (caFile()).
  explicit Redirector(std::string to, bool tls = false, int status = 301,
                      const TestPki* pki = nullptr);
  ~Redirector();
  Redirector(const Redirector&) = delete;
  Redirector& operator=(const Redirector&) = delete;

  std::string base() const;
  const std::string& caFile() const { return pki_.caFile; }
  int served() const { return served_.load(); }

 private:
  void serve();

  std::string to_;
  bool tls_;
  int status_;
  TestPki pki_;
  bool ownPki_ = false;
  void* ctx_ = nullptr;  // SSL_CTX when tls
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace velmora::testing

#include "support/redirector.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::testing {

Redirector::Redirector(std::string to, bool tls, int status, const TestPki* pki)
    : to_(std::move(to)), tls_(tls), status_(status) {
  if (tls_) {
    // Only a PKI made here is deleted by the destructor; one passed in stays with the caller.
    ownPki_ = pki == nullptr;
    pki_ = ownPki_ ? MakeTestPki({"localhost"}, {"127.0.0.1"}) : *pki;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki_.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki_.keyFile.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // a failure leaves port 0
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Has to follow getsockname: base() needs the port the system chose.
  if (to_.empty()) to_ = base();
  thread_ = std::thread([this] { serve(); });
}

Redirector::~Redirector() {
  ::shutdown(fd_, SHUT_RDWR);
  // The descriptor is closed after the join, so its number cannot be reused while serve() may
  // still call accept on it.
  thread_.join();
  ::close(fd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  if (ownPki_) std::filesystem::remove_all(pki_.dir, ec);
}

std::string Redirector::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Redirector::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A read with no data for 5 s fails, so a silent client cannot hold the single thread for
    // good.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(c);
        continue;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                             : static_cast<int>(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sp = head.find(' ');
    // For "GET /a/b HTTP/1.1" sp is 3 and the path is "/a/b"; a head without a space gives "/".
    std::string path =
        sp == std::string::npos ? "/" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // Counted before the answer goes out: the client may look at the count
    // the moment it has read the redirect.
    ++served_;
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Moved\r\nLocation: " + to_ +
                        path + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (ssl != nullptr) {
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

}  // namespace velmora::testing

// TLS over TcpConn, on OpenSSL.
//
// TlsConfig describes a client side: server name (sent as SNI and checked
// against the certificate unless a separate verify name is given), ALPN list, extra trust anchors
// on top of the system roots. Verification is always on and the minimum version is TLS 1.2. The
// OpenSSL context is built once per config and shared by every connection made with it; a config is
// immutable after its first use and thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

// OpenSSL's handle types, declared as OpenSSL itself declares them, so the
// files that only hold connections do not parse its headers.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct X509_VERIFY_PARAM_st X509_VERIFY_PARAM;

namespace velmora {

// The one conversion point for OpenSSL's error queue: "<context>: <reason>".
Error FromOpenSsl(std::string_view context);

struct SslDeleter {
  void operator()(SSL* s) const;
  void operator()(SSL_CTX* c) const;
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter>;

class TlsConfig {
 public:
  std::string serverName;
  // When set, the certificate is checked against this name (or address)
  // instead of serverName, which still travels as SNI.
  std::string verifyName;
  std::vector<std::string> alpn;
  // Extra PEM trust anchors (for a private node CA); the system roots stay.
  std::string caFile;

  // The shared client context; built on first use.
  Expected<SSL_CTX*> ClientCtx() const;

 private:
  mutable std::once_flag once_;
  mutable SslCtxPtr ctx_;
  mutable std::optional<Error> err_;
};

class TlsConn final : public Stream {
 public:
  // Client handshake over raw, bounded by `deadline` and ctx.
  static Expected<std::unique_ptr<TlsConn>> Client(std::unique_ptr<TcpConn> raw,
                                                   const TlsConfig& cfg, const Context& ctx,
                                                   TimePoint deadline);

  Expected<size_t> Read(std::span<uint8_t> buf) override;
  Expected<size_t> Write(std::span<const uint8_t> buf) override;
  // At least one record's worth, as the socket takes it.
  Expected<size_t> WriteSome(std::span<const uint8_t> buf) override;
  // Sends close_notify; the peer sees end of data, we can still read.
  Status CloseWrite() override;
  void Close() override;

  // The negotiated ALPN protocol, empty when none.
  std::string Alpn() const;
  TcpConn& raw() { return *raw_; }
  TcpConn* Tcp() override { return raw_.get(); }

 private:
  friend class TlsServer;
  TlsConn(std::unique_ptr<TcpConn> raw, SslPtr ssl) : raw_(std::move(raw)), ssl_(std::move(ssl)) {}
  // Drives an SSL_* call through WANT_READ/WANT_WRITE until done.
  template <class F>
  Expected<int> drive(F&& op, std::optional<TimePoint> deadline, const char* what);
  Status handshake(bool server, const Context& ctx, TimePoint deadline);

  std::unique_ptr<TcpConn> raw_;
  SslPtr ssl_;
  bool sentShutdown_ = false;
};

// Server side: a certificate, key and the ALPN protocols we accept, in our
// order of preference.
class TlsServer {
 public:
  static Expected<std::unique_ptr<TlsServer>> Load(const std::string& certFile,
                                                   const std::string& keyFile,
                                                   std::vector<std::string> alpn);
  Expected<std::unique_ptr<TlsConn>> Accept(std::unique_ptr<TcpConn> raw, const Context& ctx,
                                            TimePoint deadline) const;
  const std::vector<uint8_t>& alpnWire() const { return alpnWire_; }

 private:
  TlsServer() = default;
  SslCtxPtr ctx_;
  std::vector<uint8_t> alpnWire_;
};

// Makes a verification require a certificate naming name (a DNS name or an
// IP address).
Status ExpectName(X509_VERIFY_PARAM* vp, const std::string& name);

// ALPN protocol names in wire form (length-prefixed).
std::vector<uint8_t> AlpnWire(const std::vector<std::string>& protos);

}  // namespace velmora

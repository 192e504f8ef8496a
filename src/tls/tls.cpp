/*
 * Runs TLS sessions with OpenSSL over a connected TCP socket, for the client and the server end. A
 * config or a loaded server owns an OpenSSL context; each connection takes a session from it, gets
 * a socket BIO and completes its handshake before the caller receives it. When the socket would
 * block, the BIO marks the call as retryable, and the connection waits under its deadline and
 * context before calling again. OpenSSL queues its errors per thread, so the queue is cleared
 * before a session call and drained when an Error is made of it.
 */
#include "tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>

#include "base/socket_io.h"
#include "platform/roots.h"

namespace velmora {

void SslDeleter::operator()(SSL* s) const { SSL_free(s); }
void SslDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

// Takes every queued error, oldest first: entries A and B under the context "tls: ALPN" give "tls:
// ALPN: A; B". The queue is empty afterwards, so a second call for the same failure has no reason
// left to report.
Error FromOpenSsl(std::string_view context) {
  std::string reason;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!reason.empty()) reason += "; ";
    reason += buf;
  }
  if (reason.empty()) reason = "unknown TLS failure";
  return Error::New(std::string(context) + ": " + reason);
}

namespace {

// A socket BIO that never raises SIGPIPE: a peer that vanished gives an
// EPIPE error like any other, instead of a signal that ends the process.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Returning 0 with the retry flag set makes SSL_get_error report SSL_ERROR_WANT_WRITE, on which
// drive waits; without the flag the failure is final. The flags are cleared first, or one left
// from an earlier call would make a hard error look retryable.
int bioWrite(BIO* b, const char* buf, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  long n = SocketSend(fdOf(b), buf, len);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (SocketRetryable(LastSocketError())) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* buf, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  long n = SocketRecv(fdOf(b), buf, len, false);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  // Zero bytes means the peer closed its end, so no retry flag is set: waiting would bring nothing
  // more.
  if (n < 0 && SocketRetryable(LastSocketError())) BIO_set_retry_read(b);
  return 0;
}

// OpenSSL flushes the BIO after writing handshake messages and takes 0 as a failure. Nothing is
// buffered here, so a flush has nothing left to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The method table is built once and shared by all sessions for the life of the process. The
// descriptor travels in the BIO's data pointer; as there is no destroy callback, freeing the BIO
// leaves the socket open.
BIO* socketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "velmora socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// Attaches the connection's socket to a new session.
bool attach(SSL* ssl, int fd) {
  BIO* b = socketBio(fd);
  if (b == nullptr) return false;
  SSL_set_bio(ssl, b, b);  // the session owns the BIO from here
  return true;
}

}  // namespace

std::vector<uint8_t> AlpnWire(const std::vector<std::string>& protos) {
  std::vector<uint8_t> out;
  for (const auto& p : protos) {
    // The length prefix is one byte and may not be zero, so names that do not fit are left out.
    // {"h2", "http/1.1"} becomes 2, "h2", 8, "http/1.1": 12 bytes in all.
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

namespace {

// Adds the system's trusted roots to ctx's verify store; false when they
// cannot be read.
bool loadSystemRoots(SSL_CTX* ctx) {
  auto roots = platform::ReadSystemRoots();
  if (!roots.ok()) return false;
  if (roots->libraryDefault) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : roots->der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  return true;
}

}  // namespace

// The first call builds the context while concurrent callers wait, and its outcome, context or
// error, is kept for good. A failed load is therefore not retried, and later changes to alpn or
// caFile have no effect. The config keeps ownership of the returned pointer.
Expected<SSL_CTX*> TlsConfig::ClientCtx() const {
  std::call_once(once_, [this] {
    SslCtxPtr c(SSL_CTX_new(TLS_client_method()));
    if (!c) {
      err_ = FromOpenSsl("tls: new context");
      return;
    }
    SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    if (!loadSystemRoots(c.get())) {
      err_ = FromOpenSsl("tls: system roots");
      return;
    }
    if (!caFile.empty() && SSL_CTX_load_verify_locations(c.get(), caFile.c_str(), nullptr) != 1) {
      err_ = FromOpenSsl("tls: load CA " + caFile);
      return;
    }
    if (!alpn.empty()) {
      auto wire = AlpnWire(alpn);
      // Unlike the calls above, this one returns 0 for success.
      if (SSL_CTX_set_alpn_protos(c.get(), wire.data(), wire.size()) != 0) {
        err_ = FromOpenSsl("tls: ALPN");
        return;
      }
    }
    ctx_ = std::move(c);
  });
  if (err_) return *err_;
  return ctx_.get();
}

// OpenSSL decides which direction to wait for: a read may need the socket writable, and a write
// may need it readable. op must repeat the same call with the same data, since OpenSSL resumes the
// operation it left pending.
template <class F>
Expected<int> TlsConn::drive(F&& op, std::optional<TimePoint> deadline, const char* what) {
  for (;;) {
    // SSL_get_error looks at the queue as well as at rc, so an old entry would make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    int rc = op();
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl_.get(), rc);
    short ev;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        ev = kWaitRead;
        break;
      case SSL_ERROR_WANT_WRITE:
        ev = kWaitWrite;
        break;
      case SSL_ERROR_ZERO_RETURN:
        return kErrEOF;
      case SSL_ERROR_SYSCALL: {
        int code = LastSocketError();
        if (ERR_peek_error() == 0 && code != 0) return Error::FromErrno(what, code);
        if (ERR_peek_error() == 0) return kErrUnexpectedEOF;
        return FromOpenSsl(what);
      }
      default:
        return FromOpenSsl(what);
    }
    if (auto st = WaitReady(raw_->fd(), ev, deadline, ctx_); !st) return st.error();
  }
}

Status TlsConn::handshake(bool server, const Context& ctx, TimePoint deadline) {
  // The waits in drive look at ctx_. It is cleared again below, because the pointer could outlive
  // the caller's context.
  ctx_ = &ctx;
  auto r = drive([&] { return server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get()); },
                 deadline, "handshake");
  ctx_ = nullptr;
  if (!r.ok()) {
    // A rejected certificate surfaces as a general handshake failure; the verify result names the
    // actual cause, such as an expired certificate.
    long vr = SSL_get_verify_result(ssl_.get());
    if (vr != X509_V_OK) {
      return Error::WithCause(
          std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr),
          r.error());
    }
    return r.error();
  }
  return Status::Ok();
}

// a2i_IPADDRESS yields null for text that is not an IP address, which sends name to the host
// check. The set1 calls copy their argument, so ip can be freed at once. Call this before the
// handshake that is to be checked.
Status ExpectName(X509_VERIFY_PARAM* vp, const std::string& name) {
  // The certificate's names (or IP address) must cover name.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  int ok = 0;
  if (ip) {
    ok = X509_VERIFY_PARAM_set1_ip(vp, ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip));
    ASN1_OCTET_STRING_free(ip);
  } else {
    ok = X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
  }
  if (ok != 1) return FromOpenSsl("tls: certificate name");
  return Status::Ok();
}

Expected<std::unique_ptr<TlsConn>> TlsConn::Client(std::unique_ptr<TcpConn> raw,
                                                   const TlsConfig& cfg, const Context& ctx,
                                                   TimePoint deadline) {
  auto c = cfg.ClientCtx();
  if (!c.ok()) return c.error();
  SslPtr ssl(SSL_new(*c));
  if (!ssl || !attach(ssl.get(), raw->fd())) return FromOpenSsl("tls: new session");
  // WriteSome may return after some records; Write loops until all are out.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!cfg.serverName.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), cfg.serverName.c_str());
    const std::string& checked = cfg.verifyName.empty() ? cfg.serverName : cfg.verifyName;
    if (auto st = ExpectName(SSL_get0_param(ssl.get()), checked); !st) return st.error();
  }
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(raw), std::move(ssl)));
  if (auto st = conn->handshake(false, ctx, deadline); !st) return st.error();
  return conn;
}

Expected<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  auto r = drive([&] { return SSL_read(ssl_.get(), buf.data(), len); }, readDeadline_, "read tls");
  if (!r.ok()) return r.error();
  return static_cast<size_t>(*r);
}

// SSL_write may take only part of the data: if the first call accepts 16384 of 40000 bytes, the
// next starts with 23616 left. An error part-way is returned without the count already accepted.
Expected<size_t> TlsConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    int len = static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30));
    auto r = drive([&] { return SSL_write(ssl_.get(), buf.data() + done, len); }, writeDeadline_,
                   "write tls");
    if (!r.ok()) return r.error();
    done += static_cast<size_t>(*r);
  }
  return done;
}

Expected<size_t> TlsConn::WriteSome(std::span<const uint8_t> buf) {
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  auto r =
      drive([&] { return SSL_write(ssl_.get(), buf.data(), len); }, writeDeadline_, "write tls");
  if (!r.ok()) return r.error();
  return static_cast<size_t>(*r);
}

Status TlsConn::CloseWrite() {
  if (sentShutdown_) return Status::Ok();
  // Set before the attempt, so a second call sends nothing, even if the first one failed.
  sentShutdown_ = true;
  // SSL_shutdown returns 0 once our close_notify is out and the peer's has not
  // arrived yet: that is the half-close we want.
  for (;;) {
    ERR_clear_error();
    int rc = SSL_shutdown(ssl_.get());
    if (rc >= 0) return Status::Ok();
    int err = SSL_get_error(ssl_.get(), rc);
    short ev = err == SSL_ERROR_WANT_READ ? kWaitRead : kWaitWrite;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return FromOpenSsl("tls close_notify");
    }
    if (auto st = WaitReady(raw_->fd(), ev, writeDeadline_, ctx_); !st) return st.error();
  }
}

void TlsConn::Close() {
  // The session goes first, because its BIO still refers to the descriptor that raw_ then closes.
  ssl_.reset();
  raw_->Close();
}

std::string TlsConn::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (!ssl_) return {};
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

namespace {

// Our list is passed as the server's, so our order decides: with ours h2, http/1.1 and a client
// offering http/1.1, h2, the result is h2. The chosen name is not copied here, so alpnWire_ must
// stay unchanged meanwhile.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* self = static_cast<const TlsServer*>(arg);
  const auto& ours = self->alpnWire();
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours.data(), ours.size(), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // No common protocol: go on without ALPN rather than fail the handshake.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Expected<std::unique_ptr<TlsServer>> TlsServer::Load(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     std::vector<std::string> alpn) {
  std::unique_ptr<TlsServer> s(new TlsServer);
  s->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!s->ctx_) return FromOpenSsl("tls: new server context");
  SSL_CTX_set_min_proto_version(s->ctx_.get(), TLS1_2_VERSION);
  // A peer may not renegotiate: it buys nothing here and costs the server CPU.
  SSL_CTX_set_options(s->ctx_.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(s->ctx_.get(), certFile.c_str()) != 1) {
    return FromOpenSsl("tls: certificate " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(s->ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return FromOpenSsl("tls: key " + keyFile);
  }
  if (SSL_CTX_check_private_key(s->ctx_.get()) != 1) return FromOpenSsl("tls: key mismatch");
  s->alpnWire_ = AlpnWire(alpn);
  // The callback keeps a bare pointer to the TlsServer. Handing the unique_ptr to the caller does
  // not move the object itself, so the pointer stays valid as long as the server lives.
  SSL_CTX_set_alpn_select_cb(s->ctx_.get(), selectAlpn, s.get());
  return s;
}

Expected<std::unique_ptr<TlsConn>> TlsServer::Accept(std::unique_ptr<TcpConn> raw,
                                                     const Context& ctx, TimePoint deadline) const {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl || !attach(ssl.get(), raw->fd())) return FromOpenSsl("tls: new session");
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(raw), std::move(ssl)));
  if (auto st = conn->handshake(true, ctx, deadline); !st) return st.error();
  return conn;
}

}  // namespace velmora

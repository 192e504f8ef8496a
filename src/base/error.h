// Error values and the result types built on them.
//
// Failures travel as values. An Error carries its full message text and,
// optionally, the error it wraps, so callers can still recognise a sentinel
// (Is) or a timeout (IsTimeout) anywhere down the chain. Errors are cheap to
// copy: the representation is shared and immutable.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {

class Error {
 public:
  // A default-made error means "unknown error"; it is never a success.
  Error();

  // A plain error with the given text. Each call makes a distinct identity, so
  // a namespace-scope `const Error kErrX = Error::New(...)` is a sentinel.
  static Error New(std::string text);
  // text + ": " + cause.text(), keeping cause attached.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Full text given by the caller; cause stays attached for matching.
  static Error WithCause(std::string text, const Error& cause);
  // An OS error: "<context>: <strerror(code)>", remembering the code.
  static Error FromErrno(std::string_view context, int code);
  // A deadline on an I/O operation expired ("i/o timeout").
  static Error Timeout();

  const std::string& text() const;
  // The wrapped error, or null.
  const Error* cause() const;
  // OS error code of this link of the chain (0 when none).
  int code() const;
  // True when this link itself reports a timeout.
  bool timeout() const;

  // True when `sentinel` is this error or any error this one wraps.
  bool Is(const Error& sentinel) const;
  // The first OS error code found along the chain, or 0.
  int FindCode() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  std::optional<Error> cause;
  int code = 0;
  bool timeout = false;
};

inline const std::string& Error::text() const { return rep_->text; }
inline const Error* Error::cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
inline int Error::code() const { return rep_->code; }
inline bool Error::timeout() const { return rep_->timeout; }

// True when some error in the chain reports a timeout.
bool IsTimeout(const Error& err);

// What the first OS code along an error's chain says about the peer or the
// path, read from the system's own code (errno; on Windows the Winsock
// code), never from the text, which is in the user's language.
enum class CodeClass {
  kOther,        // no code, or one that says nothing of the peer or path
  kRefused,      // a reset to the connection attempt (nothing listens)
  kReset,        // a reset on a connection or datagram flow
  kTimedOut,     // the system gave up waiting for an answer
  kUnreachable,  // no route to the network or host
};
CodeClass ClassOfCode(const Error& err);

// Sentinels shared by every stream type.
extern const Error kErrEOF;            // "EOF": the peer closed cleanly
extern const Error kErrUnexpectedEOF;  // "unexpected EOF": closed mid-message

// Success or an Error. A default-made Status is success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok().
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// A value of T or an Error. A default-made Expected holds an error, never an
// empty value, so forgetting to fill it in cannot pass for success.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected() : v_(Error::New("result was never set")) {}
  Expected(T value) : v_(std::in_place_index<1>, std::move(value)) {}  // NOLINT
  Expected(Error err) : v_(std::in_place_index<0>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 1; }
  explicit operator bool() const { return ok(); }

  // Require ok().
  T& value() & { return std::get<1>(v_); }
  const T& value() const& { return std::get<1>(v_); }
  T&& value() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &std::get<1>(v_); }
  const T* operator->() const { return &std::get<1>(v_); }
  T& operator*() & { return std::get<1>(v_); }

  // Requires !ok().
  const Error& error() const { return std::get<0>(v_); }

 private:
  std::variant<Error, T> v_;
};

}  // namespace velmora

/*
 * Builds errors as links of a chain and searches that chain. Each factory fills one immutable
 * shared record, which may hold a wrapped error. The searches start at the outermost link and
 * follow cause() inward, stopping at the first match. ClassOfCode() hands the code found that way
 * to the system layer and translates its answer.
 */
#include "base/error.h"

#include "sys/sys.h"

namespace velmora {

const Error kErrEOF = Error::New("EOF");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

Error::Error() : rep_(std::make_shared<const Rep>(Rep{"unknown error", std::nullopt, 0, false})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, 0, false}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause, 0, false}));
}

Error Error::FromErrno(std::string_view context, int code) {
  std::string text(context);
  // An empty context also drops the separator, so the text is the system's message alone.
  if (!text.empty()) text += ": ";
  text += sys::ErrorText(code);
  bool timeout = sys::IsTimeoutCode(code);
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, code, timeout}));
}

Error Error::Timeout() {
  return Error(std::make_shared<const Rep>(Rep{"i/o timeout", std::nullopt, 0, true}));
}

// Compares record addresses, not text: a copy of kErrEOF matches it, while a second New("EOF")
// does not.
bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == sentinel.rep_) return true;
  }
  return false;
}

int Error::FindCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Wrap() and WithCause() store code 0, so the search passes through them to a FromErrno() link
    // beneath.
    if (e->code() != 0) return e->code();
  }
  return 0;
}

bool IsTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->timeout()) return true;
  }
  return false;
}

CodeClass ClassOfCode(const Error& err) {
  switch (sys::ClassOfCode(err.FindCode())) {
    case sys::CodeClass::kRefused:
      return CodeClass::kRefused;
    case sys::CodeClass::kReset:
      return CodeClass::kReset;
    case sys::CodeClass::kTimedOut:
      return CodeClass::kTimedOut;
    case sys::CodeClass::kUnreachable:
      return CodeClass::kUnreachable;
    case sys::CodeClass::kOther:
      break;
  }
  return CodeClass::kOther;
}

}  // namespace velmora

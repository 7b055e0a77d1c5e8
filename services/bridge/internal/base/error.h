#pragma once
// Error values and results. Every operation that can fail returns a Result; nothing is thrown
// across a module boundary.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"

namespace quorvane::base {

// The kind of an error, for the few places that must tell errors apart by more than their text.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,
  kTimeout,
  kClosed,
  kTooLarge,
  kInvalid,
  kBusy,             // held by another holder (a session another program writes to)
  kUnauthenticated,  // an account that is not logged in or has no key
  kExited,    // a child process ended with a non-zero status or by a signal
  kNotAFile,  // a folder, FIFO, device, ... where a regular file was asked for
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  explicit Error(const char* message, ErrorKind kind = ErrorKind::kGeneric)
      : Error(std::string(message), kind) {}

  // An error whose text is `message` and that remembers `cause` (for Is / Kind checks).
  // The cause's text is not added: callers that want "outer: inner" format it themselves,
  // usually through Wrapf.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        kind_(cause.kind_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  Error(const char* message, Error cause) : Error(std::string(message), std::move(cause)) {}

  // An error of a kind of its own that remembers `cause`: Is finds both kinds.
  Error(std::string message, ErrorKind kind, Error cause)
      : message_(std::move(message)),
        kind_(kind),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error worded by the catalogue: its text is the entry's, and it keeps the code and the
  // values for readers that word it anew.
  explicit Error(Text text, ErrorKind kind = ErrorKind::kGeneric)
      : message_(text.message),
        kind_(kind),
        text_(text.Coded() ? std::make_shared<const Text>(std::move(text)) : nullptr) {}
  // The same, remembering `cause` (whose kind it takes).
  Error(Text text, Error cause) : Error(std::move(text), cause.kind_) {
    cause_ = std::make_shared<const Error>(std::move(cause));
  }
  Error(const char* message, ErrorKind kind, Error cause)
      : Error(std::string(message), kind, std::move(cause)) {}

  // The same, of a kind of its own: Is finds both kinds.
  Error(Text text, ErrorKind kind, Error cause) : Error(std::move(text), kind) {
    cause_ = std::make_shared<const Error>(std::move(cause));
  }

  static Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  // The catalogue's code and values of this error's text; null for a text of its own.
  const Text* CodedText() const { return text_.get(); }
  // True when this error or one of its causes has the given kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Text> text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}

// Wrapf("open %s: %s", path, cause) style: formats the text (the caller places cause.Message()
// where it wants it) and keeps the cause's kind.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), cause);
}

// The catalogue's forms of the above: the entry's fields take the values in the order they
// stand in its wording; an Error given as a value travels as its nested code when it has one.
inline std::unexpected<Error> Fail(const TextDef& def, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(Text(def), kind));
}
template <class... A>
std::unexpected<Error> Failf(const TextDef& def, A&&... values) {
  return std::unexpected<Error>(Error(Say(def, std::forward<A>(values)...)));
}
template <class... A>
Error Wrapf(const Error& cause, const TextDef& def, A&&... values) {
  return Error(Say(def, std::forward<A>(values)...), cause);
}

// The error's text: its coded text when it has one, else its message as a plain line.
inline Text TextOf(const Error& err) {
  if (const Text* t = err.CodedText()) return *t;
  return Text(err.Message());
}

inline Status Ok() { return {}; }

}  // namespace quorvane::base

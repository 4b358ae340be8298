// Error values and results. An Error carries a Chinese message, a kind that
// callers test through any depth of wrapping, an optional wrapped cause and an
// optional typed detail (the way callers look for a wrapped error type).
// Errors are immutable values, cheap to copy, safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

enum class ErrorKind {
  Generic,
  InvalidArgument,
  NotFound,
  AlreadyExists,
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // a deadline or time-out passed
  ActionRejected,    // the framework answered an action as failed
  Unavailable,       // not connected, circuit open, connection lost
  Io,                // file or socket failure
  Corrupt,           // stored data that cannot be parsed
  Full,              // a queue or a limit is full
};

// Typed detail attached to an error; find it with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error();  // Generic, empty message
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);
  Error(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail);

  // "prefix: cause"; the result keeps the cause's kind unless one is given.
  static Error Wrap(std::string_view prefix, const Error& cause);
  static Error Wrap(std::string_view prefix, const Error& cause, ErrorKind kind);

  // The whole text, causes included ("读取配置文件: open x: no such file").
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  // True when this error or any wrapped cause has the kind.
  bool Is(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Detail of a SystemError: the errno value (find it with As<SystemErrorDetail>()).
struct SystemErrorDetail : ErrorDetail {
  explicit SystemErrorDetail(int e) : errno_value(e) {}
  int errno_value;
};

// Go's os errors: "<op> <path>: <strerror>", kind NotFound for ENOENT, else Io.
Error SystemError(std::string_view op, std::string_view path, int errno_value);

// A result that cannot be dropped silently: tl::expected with [[nodiscard]].
// It converts to and from tl::expected, so the monadic helpers still work.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return tl::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

}  // namespace base

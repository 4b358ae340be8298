/*
 * Builds error values whose full text is joined at construction, while the causes stay linked
 * behind it for kind and detail lookups. Wrapping copies the cause into a shared node, so a chain
 * never points at the caller's object. Failed system calls get their errno as a typed detail
 * beside the text.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error::Error() = default;

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error::Error(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail)
    : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) { return Wrap(prefix, cause, cause.kind()); }

Error Error::Wrap(std::string_view prefix, const Error& cause, ErrorKind kind) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix);
  e.message_.append(": ");
  e.message_.append(cause.message_);
  e.kind_ = kind;
  // The wrapper's own detail_ stays null; As() reaches the cause's detail through this link.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

namespace {

// Go's syscall texts are glibc's with a lower-case first letter.
std::string errnoText(int errno_value) {
  char buf[256];
  // GNU strerror_r: may return a static string instead of filling buf.
  const char* s = strerror_r(errno_value, buf, sizeof buf);
  std::string out = s != nullptr ? s : "unknown error";
  // Only an ASCII capital changes: "Permission denied" becomes "permission denied".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace

Error SystemError(std::string_view op, std::string_view path, int errno_value) {
  std::string msg;
  msg.append(op);
  msg.push_back(' ');
  msg.append(path);
  msg.append(": ");
  msg.append(errnoText(errno_value));
  auto detail = std::make_shared<const SystemErrorDetail>(errno_value);
  // ENOENT has its own kind so that callers such as ReadWithRecovery can tell a missing file from
  // a failed read.
  return Error(std::move(msg), errno_value == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::move(detail));
}

}  // namespace base

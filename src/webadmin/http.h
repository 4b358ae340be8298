// Plain request and response records of the console. The HTTP server fills
// a Request and writes out a Response; handlers see nothing of the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace webadmin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (ASCII case-insensitive), or
// nothing.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // the raw request target
  std::string path;          // percent-decoded path
  std::string query;         // raw query, without "?"
  Headers headers;
  std::string body;
  bool body_too_large = false;  // the body went over the limit and was not read
  std::string remote_ip;        // host part of the peer address
  std::map<std::string, std::string, std::less<>> params;  // route wildcards, decoded
  base::ContextPtr ctx;         // ends when the server stops
  // When its headers had come, on the server's clock: its deadlines count
  // from here.
  base::SteadyTime arrived{};

  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
  std::string_view Param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
  bool IsHead() const { return method == "HEAD"; }
};

// An open file read by the server while it writes the reply.
class FileBody {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A piece of the reply body: text, a byte range of an open file, or bytes
// that outlive every reply (embedded in the program), written without a copy.
struct BodyPart {
  std::string text;
  std::shared_ptr<FileBody> file;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string_view embedded;
};

struct Response;

// What a handler leaves instead of an answer when it must wait for something
// (a place at the framework) without holding a thread: the server waits
// until the wake-up or `within`, whichever comes first, then runs `then` on
// a handler thread with the same Request and a fresh Response, which may
// leave a Resume again.
struct Resume {
  std::chrono::nanoseconds within{0};
  // Called once before the wait with the wake-up, which may be called from
  // any thread, at any time, any number of times.
  std::function<void(std::function<void()> wake)> on_wait;
  std::function<void(Request&, Response&)> then;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;              // sent first
  std::vector<BodyPart> parts;   // then these
  // The reply waits this long before it is written (without holding a thread).
  std::chrono::milliseconds delay{0};
  // The reply time limit counts from when the reply is ready rather than
  // from the end of the request's headers: for a handler allowed to run
  // longer than that limit.
  bool late_reply = false;
  // Set: no answer yet (see Resume).
  std::shared_ptr<Resume> resume;

  // Replaces every earlier value of the header.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const { return FindHeader(headers, name); }
  uint64_t BodySize() const;
  // Drops everything but the headers set by Set before (status 200, no body).
  void Reset();
};

// The plain-text "404 page not found" reply.
void NotFound(Response& resp);
// A plain-text reply: the text followed by a line break.
void PlainError(Response& resp, int status, std::string_view text);

}  // namespace webadmin

/*
 * Header lookup and reply building for the console's handlers, where header names match without
 * regard to case and Set deletes before it appends, so a name it sets appears once.
 */
#include "webadmin/http.h"

#include <unistd.h>

#include "base/text.h"

namespace webadmin {

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void Response::Set(std::string_view name, std::string_view value) {
  Del(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
}

uint64_t Response::BodySize() const {
  uint64_t n = body.size();
  // A file part counts by its range length alone; other parts count text plus embedded bytes.
  for (const auto& p : parts) n += p.file ? p.length : p.text.size() + p.embedded.size();
  return n;
}

// Leaves late_reply as it was, along with the headers.
void Response::Reset() {
  status = 200;
  body.clear();
  parts.clear();
  delay = std::chrono::milliseconds(0);
  resume = nullptr;
}

void PlainError(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.parts.clear();
  // A length left from an earlier body would otherwise be sent in answer to a HEAD request.
  resp.Del("Content-Length");
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.body.assign(text);
  resp.body.push_back('\n');
}

void NotFound(Response& resp) { PlainError(resp, 404, "404 page not found"); }

}  // namespace webadmin

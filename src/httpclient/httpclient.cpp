/*
 * Carries out one HTTP request over libcurl and turns its outcome into a Response or an error.
 * perform sets the options, runs the transfer to its end and then interprets the result; meanwhile
 * the callbacks share one Transfer on its stack, through which they collect headers and body,
 * count bytes and record why they stopped. A callback can only tell libcurl to abort, so the real
 * reason travels in that Transfer and is looked at before libcurl's own code.
 */
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.h"
#include "httpclient/curl_run.h"

namespace httpclient {

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The state behind all callbacks of one request. Its pointers are borrowed from perform and its
// caller, and must stay valid until the transfer ends.
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  Response* resp = nullptr;
  // Body bytes accepted so far, over all chunks; this is what the size limit is measured against.
  int64_t received = 0;
  bool head_done = false;
  // Set only when the body was cut at the limit and the kept part was delivered; it lets perform
  // read the resulting write error as success.
  bool truncated = false;
  std::optional<base::Error> failure;  // from a callback or the size limit
  std::optional<std::string> refused;  // first address the guard refused

  void fillHead() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp->status = code;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      resp->effective_url = url;
    }
    // Stays -1 when the response declares no length.
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK) {
      resp->content_length = len;
    }
  }

  // False when the head callback refused the response.
  bool finishHead() {
    if (head_done) return true;
    // Set before the callback runs, so on_head is called at most once. After a refusal a second
    // call would return true; the refusal itself lives on in failure.
    head_done = true;
    fillHead();
    if (req->on_head) {
      if (auto st = req->on_head(*resp); !st) {
        failure = st.error();
        return false;
      }
    }
    return true;
  }

  bool deliver(std::string_view chunk) {
    if (chunk.empty()) return true;
    // With a usable sink the body goes there alone and resp->body stays empty; a null or empty
    // sink means the body is gathered in memory.
    if (sink != nullptr && *sink) {
      if (auto st = (*sink)(chunk); !st) {
        failure = st.error();
        return false;
      }
      return true;
    }
    resp->body.append(chunk);
    return true;
  }
};

base::Error tooLarge() {
  return base::Error(std::string(kBodyTooLargeMessage), base::ErrorKind::Full, std::make_shared<BodyTooLarge>());
}

// Returning fewer bytes than were given makes libcurl stop with CURLE_WRITE_ERROR, so 0 here means
// "abort" for any chunk that is not empty. The head is settled first, so on_head can refuse a
// response before any of its body is delivered.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (n == 0) return 0;
  if (!t->finishHead()) return 0;
  std::string_view chunk(data, n);
  const int64_t limit = t->req->max_body_bytes;
  // A body of exactly the limit passes; a negative limit means none. With limit 10, 8 bytes
  // received and a chunk of 5, truncation keeps the first 2, sets received to 10 and stops.
  if (limit >= 0 && t->received + static_cast<int64_t>(n) > limit) {
    if (!t->req->truncate_body) {
      t->failure = tooLarge();
      return 0;
    }
    // Keep what fits, then stop the transfer as a success.
    chunk = chunk.substr(0, static_cast<size_t>(limit - t->received));
    t->received = limit;
    // If the sink fails on the last piece, truncated stays false and its error is reported
    // instead.
    if (t->deliver(chunk)) t->truncated = true;
    return 0;
  }
  t->received += static_cast<int64_t>(n);
  return t->deliver(chunk) ? n : 0;
}

// Called once per header line, line end included, which the trimming removes. Lines without a
// colon, such as the blank one that closes the head, are accepted but not stored.
size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->resp->headers.clear();  // a new response (redirect or 1xx) begins
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = base::TrimSpace(line.substr(0, colon));
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (!name.empty()) t->resp->headers.emplace_back(std::string(name), std::string(value));
  return n;
}

std::string ipText(const sockaddr& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
  } else if (sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof buf);
  } else {
    return "family " + std::to_string(sa.sa_family);
  }
  return buf;
}

// Every socket libcurl opens goes through here, so redirects and every
// resolved address meet the guard; a refused one never gets a socket.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const sockaddr& sa = addr->addr;
  // Refusal is the default: another socket purpose, another address family or a guard that throws
  // all leave this false.
  bool allowed = false;
  const std::string ip = ipText(sa);
  if (purpose == CURLSOCKTYPE_IPCXN && (sa.sa_family == AF_INET || sa.sa_family == AF_INET6)) {
    try {
      allowed = t->req->allow_address(ip);
    } catch (...) {
      allowed = false;  // nothing may unwind through libcurl
    }
  }
  if (!allowed) {
    // Only the first refusal is kept, as libcurl may go on to try further addresses of the same
    // host.
    if (!t->refused) t->refused = ip;
    return CURL_SOCKET_BAD;
  }
  // The close-on-exec flag keeps the socket from leaking into programs this process starts.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

base::Error transportError(const Request& req, CURLcode code, const char* errbuf) {
  std::string msg = req.method + " \"" + req.url + "\": " + internal::ErrorText(code, errbuf);
  const base::ErrorKind kind =
      code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Unavailable;
  return base::Error(std::move(msg), kind, std::make_shared<TransportDetail>(static_cast<int>(code)));
}

// errbuf is declared before the handles because libcurl keeps a pointer to it; being destroyed
// last, it outlives them.
base::Result<Response> perform(const base::ContextPtr& ctx, const Request& req, const BodySink* sink) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto handles = internal::NewTransfer(ctx, req.url, errbuf);
  if (!handles) return base::Fail(handles.error());
  CURL* e = handles->easy.get();

  Response resp;
  Transfer t;
  t.easy = e;
  t.req = &req;
  t.sink = sink;
  t.resp = &resp;

  // Covers the whole transfer, connecting included. A zero time-out becomes 1 ms, not "unlimited".
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, internal::TimeoutMillis(req.timeout));
  if (req.connect_timeout > std::chrono::nanoseconds::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, internal::TimeoutMillis(req.connect_timeout));
  }
  if (req.stall_timeout > std::chrono::nanoseconds::zero()) {
    // libcurl counts this in whole seconds, so 1.5 s becomes 2: the transfer fails after staying
    // below 1 byte per second for that long.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(req.stall_timeout).count();
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, req.max_redirects);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // A declared length over the limit fails before any body byte; bodies
  // without one are counted in onBody.
  if (req.max_body_bytes >= 0 && !req.truncate_body) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  }
  if (req.allow_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods, such as PUT, are sent the way a POST is, with only the method name replaced.
    // The body of a GET or HEAD request is not sent.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The size must be set before the copy: COPYPOSTFIELDS reads that many bytes, and without it
    // would stop at the first NUL in the body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  }

  // libcurl does not copy this list, so it has to live until the transfer has ended.
  std::unique_ptr<curl_slist, internal::SlistDeleter> header_list;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's form for sending a header without a value; "Name:" would instead remove
    // the header.
    if (!internal::AppendLine(header_list, value.empty() ? name + ";" : name + ": " + value)) {
      return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
    }
  }
  if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  auto end = internal::RunToEnd(*handles);
  if (!end) return base::Fail(end.error());
  CURLcode code = *end;

  // Comes first because an abort by a callback reaches us as a mere write error, which would hide
  // the cause.
  if (t.failure) return base::Fail(*t.failure);
  if (code == CURLE_WRITE_ERROR && t.truncated) code = CURLE_OK;
  if (code == CURLE_FILESIZE_EXCEEDED) return base::Fail(tooLarge());
  // A refused address matters only if the transfer failed; another address of the host may have
  // been allowed and have served the request.
  if (code != CURLE_OK && t.refused) {
    return base::Fail(base::Error(req.method + " \"" + req.url + "\": 地址 " + *t.refused + " 被拒绝",
                                  base::ErrorKind::Unavailable, std::make_shared<AddressRefused>(*t.refused)));
  }
  if (code != CURLE_OK) return base::Fail(transportError(req, code, errbuf));
  // A response without a body never reached onBody, so its head is settled here and on_head can
  // still refuse it.
  if (!t.finishHead()) return base::Fail(*t.failure);
  t.fillHead();
  return resp;
}

}  // namespace

// The first match wins. A missing header and one with an empty value look the same to the caller.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req) { return perform(ctx, req, nullptr); }

// Passing the sink's address is sound because perform returns only after the transfer has ended.
base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req, const BodySink& sink) {
  return perform(ctx, req, &sink);
}

}  // namespace httpclient

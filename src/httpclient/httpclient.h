// The program's one HTTP client (libcurl): update checks and downloads, image
// downloads. Every request has its own time-out, a body size limit enforced
// while the body arrives, and ends at once when its context ends. Safe to call
// from any number of threads at the same time; nothing is shared between
// requests (no connection reuse, no cookies).
//
// Trust: the system store, or the file named by the environment variable
// SSL_CERT_FILE (read at each request) as the only CA file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What arrived of the final response (after redirects).
struct Response {
  long status = 0;
  std::string effective_url;  // address of the request that produced this response
  Headers headers;            // names as sent by the server
  int64_t content_length = -1;  // declared length, -1 when not declared
  std::string body;           // empty for a streamed request

  // The first header of that name (ASCII case ignored), or empty.
  std::string Header(std::string_view name) const;
};

// Called once the final response's headers are there, before its first body
// byte (or at the end for an empty body). A failure ends the transfer and is
// what the request returns.
using HeadCallback = std::function<base::Status(const Response& head)>;
// Receives the body in pieces, in order. A failure ends the transfer and is
// what the request returns.
using BodySink = std::function<base::Status(std::string_view chunk)>;
// Judges the address (an IPv4 or IPv6 literal) of every connection a
// transfer is about to open.
using AddressGuard = std::function<bool(std::string_view ip)>;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST or any other verb
  std::string url;
  Headers headers;             // sent as given; "User-Agent" too
  std::string body;            // sent for every method but GET and HEAD
  // Whole request, body included; also bounded by the context's deadline.
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);
  // Optional (zero: only timeout bounds them). Each connection's set-up,
  // redirects included; and a transfer that receives less than one byte per
  // second over stall_timeout (a server that accepts and never answers),
  // counted in whole seconds. Both fail like the time-out.
  std::chrono::nanoseconds connect_timeout{0};
  std::chrono::nanoseconds stall_timeout{0};
  // Body bytes allowed; -1: no limit. Over the limit the request fails with a
  // BodyTooLarge error, or, with truncate_body, ends successfully with the
  // body cut at the limit (for reading only the start of a reply).
  int64_t max_body_bytes = -1;
  bool truncate_body = false;
  std::string protocols = "http,https";           // schemes allowed for the first address
  std::string redirect_protocols = "http,https";  // schemes a redirect may lead to
  bool follow_redirects = true;
  long max_redirects = 10;
  HeadCallback on_head;  // optional
  // Optional. Every connection of the transfer (each address a name resolves
  // to, each redirect) opens only when it admits the address; a refusal fails
  // the request with AddressRefused. Proxies named by the environment are not
  // used then: the guard must see the server's own address. Called on the
  // requesting thread.
  AddressGuard allow_address;
};

// Detail of every transport failure: libcurl's code (CURLcode).
struct TransportDetail : base::ErrorDetail {
  explicit TransportDetail(int c) : curl_code(c) {}
  int curl_code;
};
// Detail of the size-limit failure (message "文件大小超过限制", kind Full).
struct BodyTooLarge : base::ErrorDetail {};
// Detail of a connection the address guard refused (kind Unavailable,
// `<METHOD> "<url>": 地址 <ip> 被拒绝`); ip is the first refused address.
struct AddressRefused : base::ErrorDetail {
  explicit AddressRefused(std::string a) : ip(std::move(a)) {}
  std::string ip;
};

// Errors: the context's own (Canceled "context canceled", DeadlineExceeded
// "context deadline exceeded"); the time-out: DeadlineExceeded,
// `<METHOD> "<url>": <curl's text>`; the size limit: see BodyTooLarge; other
// transport failures (connection, TLS, too many redirects, a refused
// protocol): Unavailable, `<METHOD> "<url>": <curl's text>`; failures of the
// callbacks unchanged. A status code of any value is a success here.
//
// The body is collected in Response::body.
base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req);
// The body goes to sink; Response::body stays empty.
base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req, const BodySink& sink);

// The message of the size-limit error.
inline constexpr std::string_view kBodyTooLargeMessage = "文件大小超过限制";

}  // namespace httpclient

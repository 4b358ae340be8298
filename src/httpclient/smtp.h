// One SMTP submission through the same libcurl stack as the HTTP client: TLS
// from the start (smtps://) or STARTTLS required (smtp://), TLS 1.2 or later,
// AUTH PLAIN. Trust as for HTTP: the system store or SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace httpclient {

struct MailRequest {
  // "smtps://host:465/<ehlo name>" or "smtp://host:port/<ehlo name>"; with
  // smtp:// the session must be upgraded by STARTTLS or nothing is sent.
  std::string url;
  std::string username;
  std::string password;
  std::string mail_from;          // bare address
  std::vector<std::string> rcpt;  // bare addresses
  std::string message;            // the bytes after DATA, without the final "."
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);
  // Longest wait for any one server reply (the greeting included).
  std::chrono::nanoseconds response_timeout = std::chrono::seconds(30);
};

// Detail of an SMTP transport failure: libcurl's code and how many message
// bytes libcurl had taken when it failed (where in the dialogue it stopped).
struct MailTransportDetail : TransportDetail {
  MailTransportDetail(int c, size_t n) : TransportDetail(c), uploaded(n) {}
  size_t uploaded;
};

// Errors: the context's own; otherwise kind Unavailable (DeadlineExceeded for
// time-outs) with libcurl's text and a MailTransportDetail.
// A QUIT the server refuses after accepting the message is not an error.
base::Status SendMail(const base::ContextPtr& ctx, const MailRequest& req);

}  // namespace httpclient

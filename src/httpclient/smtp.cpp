/*
 * Submits one mail over SMTP: SendMail configures a transfer made by internal::NewTransfer,
 * RunToEnd drives it, and readMessage hands libcurl the message bytes as it asks for them. The
 * Upload cursor links the two, and its final offset also tells the caller how far a failed
 * submission got. libcurl keeps plain pointers to the cursor and the recipient list, so those
 * locals must outlive the run.
 */
#include "httpclient/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "httpclient/curl_run.h"

namespace httpclient {
namespace {

// Points at the request's message without copying it, so the request must stay unchanged during
// the transfer.
struct Upload {
  const std::string* data;
  size_t offset = 0;
};

size_t readMessage(char* buf, size_t size, size_t nmemb, void* user) {
  auto* u = static_cast<Upload*>(user);
  // Never more than the buffer holds or the message has left. Once all is taken this is 0, which
  // libcurl reads as the end of the data.
  size_t n = std::min(size * nmemb, u->data->size() - u->offset);
  std::memcpy(buf, u->data->data() + u->offset, n);
  u->offset += n;
  return n;
}


}  // namespace

base::Status SendMail(const base::ContextPtr& ctx, const MailRequest& req) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto handles = internal::NewTransfer(ctx, req.url, errbuf);
  if (!handles) return base::Fail(handles.error());
  CURL* e = handles->easy.get();
  Upload upload{&req.message};

  std::unique_ptr<curl_slist, internal::SlistDeleter> rcpt;
  for (const auto& to : req.rcpt) {
    if (!internal::AppendLine(rcpt, "<" + to + ">")) {
      return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
    }
  }
  std::string from = "<" + req.mail_from + ">";

  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);  // QUIT right after the message
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);  // the dialogue carries the password
  curl_easy_setopt(e, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, internal::TimeoutMillis(req.connect_timeout));
  // The option counts whole seconds, so 1.5 s is rounded up to 2, and zero or less becomes 1.
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   long(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(req.response_timeout).count())));
  curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(e, CURLOPT_USERNAME, req.username.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, req.password.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(req.message.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &readMessage);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);

  // Removing the handle closes the connection (QUIT); libcurl ignores the
  // reply to QUIT, so a mail already accepted stays sent.
  auto end = internal::RunToEnd(*handles);
  // A failure here is passed on as it is; only a finished transfer's CURLcode is turned into a
  // mail error below.
  if (!end) return base::Fail(end.error());
  const CURLcode code = *end;
  if (code == CURLE_OK) return base::Ok();
  std::string detail = internal::ErrorText(code, errbuf);
  auto kind = code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Unavailable;
  // An offset of 0 means that libcurl failed before taking any of the message.
  return base::Fail(
      base::Error(std::move(detail), kind, std::make_shared<MailTransportDetail>(int(code), upload.offset)));
}

}  // namespace httpclient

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

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

size_t readMessage(char* buf, size_t size, size_t nmemb, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * nmemb, u->data->size() - u->offset);
  std::memcpy(buf, u->data->data() + u->offset, n);
  u->offset += n;
  return n;
}

long millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return long(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}


}  // namespace

base::Status SendMail(const base::ContextPtr& ctx_in, const MailRequest& req) {
  internal::GlobalInit();
  const base::ContextPtr ctx = ctx_in ? ctx_in : base::Background();
  if (auto err = ctx->Err()) return base::Fail(*err);

  std::unique_ptr<CURL, internal::EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, internal::MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload upload{&req.message};

  std::unique_ptr<curl_slist, internal::SlistDeleter> rcpt;
  for (const auto& to : req.rcpt) {
    std::string line = "<" + to + ">";
    curl_slist* next = curl_slist_append(rcpt.get(), line.c_str());
    if (next == nullptr) return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
    (void)rcpt.release();
    rcpt.reset(next);
  }
  std::string from = "<" + req.mail_from + ">";

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);  // QUIT right after the message
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);  // the dialogue carries the password
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(req.connect_timeout));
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
  auto end = internal::RunTransfer(multi.get(), e, ctx);
  if (!end) return base::Fail(end.error());
  const CURLcode code = end->code;
  const bool got = end->got;
  if (end->ctx_err) return base::Fail(*end->ctx_err);
  if (!got) return base::Fail("libcurl: 传输未完成", base::ErrorKind::Unavailable);
  if (code == CURLE_OK) return base::Ok();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  auto kind = code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Unavailable;
  return base::Fail(base::Error(std::move(detail), kind, std::make_shared<MailTransportDetail>(int(code), upload.offset)));
}

}  // namespace httpclient

#include "httpclient/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>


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

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Status SendMail(const base::ContextPtr& ctx_in, const MailRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const base::ContextPtr ctx = ctx_in ? ctx_in : base::Background();
  if (auto err = ctx->Err()) return base::Fail(*err);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload upload{&req.message};

  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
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

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
  }
  std::optional<base::Error> ctx_err;
  {
    CURLM* m = multi.get();
    auto reg = ctx->OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return base::Fail(std::string("libcurl: ") + curl_multi_strerror(mc), base::ErrorKind::Unavailable);
      }
      if (running == 0) break;
      if ((ctx_err = ctx->Err())) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return base::Fail(std::string("libcurl: ") + curl_multi_strerror(mc), base::ErrorKind::Unavailable);
      }
      if ((ctx_err = ctx->Err())) break;
    }
  }
  CURLcode code = CURLE_OK;
  bool got = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      got = true;
    }
  }
  // Removing the handle closes the connection (QUIT); libcurl ignores the
  // reply to QUIT, so a mail already accepted stays sent.
  curl_multi_remove_handle(multi.get(), e);
  if (ctx_err) return base::Fail(*ctx_err);
  if (!got) return base::Fail("libcurl: 传输未完成", base::ErrorKind::Unavailable);
  if (code == CURLE_OK) return base::Ok();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  auto kind = code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Unavailable;
  return base::Fail(base::Error(std::move(detail), kind, std::make_shared<MailTransportDetail>(int(code), upload.offset)));
}

}  // namespace httpclient

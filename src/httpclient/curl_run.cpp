/*
 * Runs one libcurl easy handle on a multi handle of its own, so that the end of a context can
 * interrupt the wait. NewTransfer prepares the handles, the caller adds its options, and RunToEnd
 * drives the loop in RunTransfer and sorts the outcome into a transfer code or an error.
 */
#include "httpclient/curl_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace httpclient::internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long TimeoutMillis(std::chrono::nanoseconds d) {
  // Rounding up and the floor of 1 matter because libcurl takes 0 as "no limit of its own" or "the
  // default": 1 ns becomes 1 ms, and so does a zero or negative duration.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return long(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

base::Result<Handles> NewTransfer(const base::ContextPtr& ctx, const std::string& url, char* errbuf) {
  Handles h;
  h.ctx = ctx ? ctx : base::Background();
  if (auto err = h.ctx->Err()) return base::Fail(*err);
  GlobalInit();
  h.easy.reset(curl_easy_init());
  h.multi.reset(curl_multi_init());
  if (!h.easy || !h.multi) return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
  CURL* e = h.easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  return h;
}

bool AppendLine(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // The append returns the same head for a list that was not empty, so the old pointer is released
  // first; a plain reset would free the list just extended.
  list.reset(next);
  return true;
}

std::string ErrorText(CURLcode code, const char* errbuf) {
  std::string detail = (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail;
}

base::Result<CURLcode> RunToEnd(const Handles& h) {
  auto end = RunTransfer(h.multi.get(), h.easy.get(), h.ctx);
  if (!end) return base::Fail(end.error());
  if (end->ctx_err) return base::Fail(*end->ctx_err);
  if (!end->got) return base::Fail("libcurl: 传输未完成", base::ErrorKind::Unavailable);
  return end->code;
}

base::Result<TransferEnd> RunTransfer(CURLM* m, CURL* e, const base::ContextPtr& ctx) {
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return base::Fail("libcurl 初始化失败", base::ErrorKind::Unavailable);
  }
  auto multiError = [&](CURLMcode mc) {
    curl_multi_remove_handle(m, e);
    return base::Fail(std::string("libcurl: ") + curl_multi_strerror(mc), base::ErrorKind::Unavailable);
  };
  TransferEnd end;
  {
    // The registration goes before the multi handle does.
    auto reg = ctx->OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return multiError(mc);
      // Tested before the context, so a transfer that has already finished keeps its result even
      // if the context ends at the same moment.
      if (running == 0) break;
      if ((end.ctx_err = ctx->Err())) break;
      // A wake-up sent before the poll starts is not lost: it makes the next poll return at once.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return multiError(mc);
      if ((end.ctx_err = ctx->Err())) break;
    }
  }
  int left = 0;
  // Must come before the handle is removed, which would discard its message; the code is copied
  // out for the same reason.
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      end.code = msg->data.result;
      end.got = true;
    }
  }
  curl_multi_remove_handle(m, e);
  return end;
}

}  // namespace httpclient::internal

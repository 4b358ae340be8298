#include "httpclient/curl_run.h"

#include <mutex>
#include <string>

namespace httpclient::internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
      if (running == 0) break;
      if ((end.ctx_err = ctx->Err())) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return multiError(mc);
      if ((end.ctx_err = ctx->Err())) break;
    }
  }
  int left = 0;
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

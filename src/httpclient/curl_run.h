// What the HTTP and SMTP requests share of libcurl: global set-up, handle
// ownership and the one transfer loop that a context can cut short.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace httpclient::internal {

// curl_global_init, once per process; thread-safe.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How a transfer ended: cut short by the context (ctx_err), or finished with
// code (got is false when libcurl reported no end at all).
struct TransferEnd {
  std::optional<base::Error> ctx_err;
  CURLcode code = CURLE_OK;
  bool got = false;
};

// Adds e to m, runs it until it ends or ctx ends (which wakes the poll at
// once), then removes it again. An error only for libcurl's own failures.
base::Result<TransferEnd> RunTransfer(CURLM* m, CURL* e, const base::ContextPtr& ctx);

}  // namespace httpclient::internal

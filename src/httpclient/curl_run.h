// What the HTTP and SMTP requests share of libcurl: global set-up, handle
// ownership and the one transfer loop that a context can cut short.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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

// Milliseconds for a libcurl time-out option: rounded up, at least 1, at
// most 2^31-1.
long TimeoutMillis(std::chrono::nanoseconds d);

// A fresh easy handle, the multi handle that will run it and the context it
// runs under (ctx, or Background when null; one already ended is returned as
// its error). The easy handle carries what every transfer sets: the URL, no
// signals, libcurl's error text into errbuf (CURL_ERROR_SIZE bytes, outliving
// the transfer) and the CA file SSL_CERT_FILE names, when set. Calls
// GlobalInit.
struct Handles {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  base::ContextPtr ctx;
};
base::Result<Handles> NewTransfer(const base::ContextPtr& ctx, const std::string& url, char* errbuf);

// Appends a copy of line to list; false when libcurl could not.
bool AppendLine(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line);

// The text of a failed transfer: errbuf when libcurl filled it, else the
// code's own text; without trailing line ends.
std::string ErrorText(CURLcode code, const char* errbuf);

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
// RunTransfer on a transfer's handles and context, its ends other than a
// code as errors: libcurl's own failure, the context's error, "libcurl:
// 传输未完成".
base::Result<CURLcode> RunToEnd(const Handles& h);

}  // namespace httpclient::internal

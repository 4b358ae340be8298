// Downloads of message pictures for the QR scan.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/scope.h"
#include "httpclient/httpclient.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"
#include "plugin/services/address_guard.h"

namespace plugin::moderation {

namespace {

constexpr long kMaxRedirects = 10;

base::Result<bool> downloadAndScan(const base::ContextPtr& ctx_ptr, const std::string& address, base::Logger* log,
                                   std::chrono::nanoseconds timeout) {
  const base::ContextPtr ctx = ctx_ptr ? ctx_ptr : base::Background();
  httpclient::Request req;
  req.method = "GET";
  req.url = address;
  req.timeout = timeout;
  // The limit also holds in the body callback: a body without a declared
  // length stops at the first byte too many.
  req.max_body_bytes = kQRMaxImageBytes;
  req.protocols = "http,https";
  req.redirect_protocols = "http,https";
  req.follow_redirects = true;
  req.max_redirects = kMaxRedirects;
  // The address comes from a member's message: every connection, redirects
  // included, meets the same guard as the ping tools.
  req.allow_address = [log](std::string_view ip) { return services::webmasterAddressAllowed(ip, log); };
  // Refuse before the body arrives: a failed status, or a declared length
  // over the limit.
  req.on_head = [](const httpclient::Response& head) -> base::Status {
    if (head.status < 200 || head.status > 299) {
      return base::Fail("图片下载返回 HTTP " + std::to_string(head.status));
    }
    if (head.content_length > kQRMaxImageBytes) return base::Fail("图片超过 8MB 限制");
    return base::Ok();
  };
  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    if (resp.error().As<httpclient::BodyTooLarge>() != nullptr) return base::Fail("图片超过 8MB 限制");
    if (const auto* refused = resp.error().As<httpclient::AddressRefused>()) {
      return base::Fail("图片地址 " + refused->ip + " 已拒绝：" + std::string(services::kWebmasterRefused));
    }
    return base::Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail("图片下载返回 HTTP " + std::to_string(resp->status));
  }
  return detectQRCodeBytes(ctx, resp->body);
}

}  // namespace

namespace qrinternal {

base::Result<bool> DetectURLs(const base::ContextPtr& ctx, const std::vector<std::string>& addresses, base::Logger* log,
                              std::chrono::nanoseconds timeout) {
  if (addresses.empty()) return false;
  // The first code found ends the downloads and scans still running.
  auto [all, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  base::ScopeExit end_all(cancel);
  std::vector<std::optional<base::Result<bool>>> results(addresses.size());
  auto one = [&, all = all, cancel = cancel](size_t i) {
    try {
      results[i] = downloadAndScan(all, addresses[i], log, timeout);
    } catch (const std::exception& e) {
      results[i] = base::Fail(std::string("图片识别异常：") + e.what());
    }
    if (*results[i] && **results[i]) cancel();
  };
  // Each address but the first on a thread of its own (fewer than
  // kQRMaxImageURLs, the most qrImageURLs gives), the first on the caller's;
  // joined before the answer is read.
  std::vector<std::thread> helpers;
  helpers.reserve(addresses.size() - 1);
  size_t started = 1;
  for (; started < addresses.size(); ++started) {
    try {
      std::function<void()> body = [&one, started] { one(started); };
      helpers.emplace_back([body = std::move(body), log] { base::RunGuarded("二维码图片下载", body, log); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest run here, one after another
    }
  }
  {
    base::ScopeExit join([&] {
      for (std::thread& t : helpers) t.join();
    });
    one(0);
    for (size_t i = started; i < addresses.size(); ++i) one(i);
  }

  std::string failures;
  size_t failed = 0;
  for (const auto& r : results) {
    if (r && *r && **r) return true;
  }
  for (const auto& r : results) {
    if (r && *r) continue;
    ++failed;
    if (!failures.empty()) failures += '\n';
    failures += r ? r->error().message() : std::string("图片识别异常");
  }
  if (failed == addresses.size()) return base::Fail(failures);
  return false;
}

}  // namespace qrinternal

base::Result<bool> detectQRCodeURL(const base::ContextPtr& ctx, const std::string& address, base::Logger* log) {
  return downloadAndScan(ctx, address, log, kQRDownloadTimeout);
}

base::Result<bool> detectQRCodeURLs(const base::ContextPtr& ctx, const std::vector<std::string>& addresses,
                                    base::Logger* log) {
  return qrinternal::DetectURLs(ctx, addresses, log, kQRDownloadTimeout);
}

}  // namespace plugin::moderation

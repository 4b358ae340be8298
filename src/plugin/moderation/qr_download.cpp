// Downloads of message pictures for the QR scan.
#include <chrono>
#include <string>

#include "httpclient/httpclient.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/services/address_guard.h"

namespace plugin::moderation {

namespace {

constexpr long kMaxRedirects = 10;

// What a download may cost the event's worker: the scan runs on the shard
// that handles the message, so an address that accepts and never answers
// must not hold the shard for long.
constexpr std::chrono::seconds kDownloadConnectTimeout{2};
constexpr std::chrono::seconds kDownloadStallTimeout{3};

using Steady = std::chrono::steady_clock;

base::Result<bool> downloadAndScan(const base::ContextPtr& ctx_ptr, const std::string& address, base::Logger* log,
                                   std::chrono::nanoseconds budget, std::chrono::nanoseconds* spent) {
  const base::ContextPtr ctx = ctx_ptr ? ctx_ptr : base::Background();
  httpclient::Request req;
  req.method = "GET";
  req.url = address;
  req.timeout = budget;
  req.connect_timeout = kDownloadConnectTimeout;
  req.stall_timeout = kDownloadStallTimeout;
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
  const Steady::time_point started = Steady::now();
  auto resp = httpclient::Do(ctx, req);
  if (spent != nullptr) *spent += Steady::now() - started;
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

base::Result<bool> detectQRCodeURL(const base::ContextPtr& ctx, const std::string& address, base::Logger* log) {
  return downloadAndScan(ctx, address, log, kQRDownloadBudget, nullptr);
}

base::Result<bool> detectQRCodeURLs(const base::ContextPtr& ctx, const std::vector<std::string>& addresses,
                                    base::Logger* log) {
  std::string failures;
  size_t failed = 0;
  // The downloads of one message share one budget; the scans do not count.
  std::chrono::nanoseconds spent{0};
  for (const std::string& address : addresses) {
    base::Result<bool> found = false;
    if (spent >= kQRDownloadBudget) {
      found = base::Fail(base::Error("图片未下载：本条消息的图片下载时间已用完", base::ErrorKind::DeadlineExceeded));
    } else {
      found = downloadAndScan(ctx, address, log, kQRDownloadBudget - spent, &spent);
    }
    if (!found) {
      ++failed;
      if (!failures.empty()) failures += '\n';
      failures += found.error().message();
      continue;
    }
    if (*found) return true;
  }
  if (failed > 0 && failed == addresses.size()) return base::Fail(failures);
  return false;
}

}  // namespace plugin::moderation

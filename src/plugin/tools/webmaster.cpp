/*
 * Checks a typed web target, then times its name lookup and TCP connections to its ports.
 * normalizeWebmasterTarget accepts or refuses the text and returns it; probeWebmasterTarget parses
 * it again, resolves the host once, judges the addresses and dials the numeric ones;
 * formatWebmasterProbe turns the results into the reply. One deadline, taken before the lookup,
 * covers the lookup and the dials together. The lookup reports from a resolver thread and shares a
 * reference-counted state with the caller, so either may finish first.
 */
#include "plugin/tools/webmaster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/numbers.h"
#include "base/text.h"

namespace plugin::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ParsedTarget {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::optional<int> port;
};

bool validHostName(std::string_view host) {
  // 253 and 63 are the DNS length limits for a name and a label. Only ASCII passes, so a Chinese
  // name must be typed in its xn-- form.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (std::string_view label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// The URL form of the target: scheme, host and optional port; userinfo and
// hosts that are neither an address nor a name are refused.
base::Result<ParsedTarget> parseTarget(std::string_view text) {
  std::string url(text);
  // Must come first: without a scheme, "name:81" has nothing for the split below to find. The
  // assumed https also decides the default port, 443.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto sep = url.find("://");
  ParsedTarget out;
  out.scheme = base::AsciiLower(url.substr(0, sep));
  if (out.scheme.empty()) return base::Fail("missing protocol scheme");
  for (char c : out.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return base::Fail("invalid scheme");
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return base::Fail("user information not allowed");
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address has colons of its own, so only the brackets show where it ends: "[::1]:81"
  // gives host "::1" and port 81.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("invalid port");
      port_text = after.substr(1);
      has_port = true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) return base::Fail("invalid IPv6 host");
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
      authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
  }
  if (out.host.empty()) return base::Fail("missing host");
  // A bare colon, as in "name:", counts as no port.
  if (has_port && !port_text.empty()) {
    auto p = base::ReadDigits(port_text);
    if (!p || port_text.size() > 5 || *p < 1 || *p > 65535) return base::Fail("invalid port");
    out.port = static_cast<int>(*p);
  }
  return out;
}

bool isIPLiteral(const std::string& host) {
  // inet_pton takes only the full dotted form of IPv4. A short form such as "127.1" counts as a
  // name here, and its address is judged after the lookup.
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The earlier of ctx's deadline and a minute from now: nothing here waits
// longer even when the caller forgot a deadline.
Clock::time_point deadlineOf(const base::ContextPtr& ctx) {
  auto limit = Clock::now() + 60s;
  auto d = ctx->Deadline();
  return d && *d < limit ? *d : limit;
}

// One getaddrinfo_a request. The resolver thread owns a reference until it
// has notified, so a caller that gave up leaves nothing dangling.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  // The request in cb points at this string and at hints, so both must live as long as it runs.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  // Runs when the last owner lets go, be it the caller or the resolver thread.
  ~Lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

void lookupDone(sigval v) {
  auto* holder = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  {
    // The lock's block closes before the delete below, which may destroy the Lookup and its mutex
    // with it.
    std::lock_guard lk((*holder)->mu);
    (*holder)->done = true;
    (*holder)->rc = gai_error(&(*holder)->cb);
  }
  (*holder)->cv.notify_all();
  delete holder;
}

base::Result<std::vector<sockaddr_storage>> resolve(const base::ContextPtr& ctx, const std::string& host,
                                                    Clock::time_point deadline) {
  auto timeout = [&] { return base::Fail("lookup " + host + ": i/o timeout", base::ErrorKind::DeadlineExceeded); };
  if (ctx->Done() || Clock::now() >= deadline) return timeout();
  auto state = std::make_shared<Lookup>();
  state->host = host;
  state->hints.ai_family = AF_UNSPEC;
  state->hints.ai_socktype = SOCK_STREAM;
  state->cb.ar_name = state->host.c_str();
  state->cb.ar_request = &state->hints;
  // A heap copy of the pointer, since the callback can take only a raw one; lookupDone deletes it
  // and so drops the thread's reference.
  auto* holder = new std::shared_ptr<Lookup>(state);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = lookupDone;
  sev.sigev_value.sival_ptr = holder;
  gaicb* list[1] = {&state->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete holder;
    return base::Fail("lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_lock lk(state->mu);
  while (!state->done) {
    // Giving up leaves the request running; the callback's reference keeps the state alive until
    // it reports.
    if (ctx->Done() || Clock::now() >= deadline) return timeout();
    // A cancelled ctx does not signal cv, so the wait is cut into slices of 20 ms to notice it.
    state->cv.wait_until(lk, std::min(deadline, Clock::now() + 20ms));
  }
  if (state->rc != 0) return base::Fail("lookup " + host + ": " + gai_strerror(state->rc));
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = state->cb.ar_result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    // Compared by address text, so two entries that differ in another field count as one; the
    // resolver's order is kept.
    bool seen = std::any_of(out.begin(), out.end(), [&](const sockaddr_storage& o) {
      return ipText(reinterpret_cast<const sockaddr*>(&o)) == ipText(reinterpret_cast<const sockaddr*>(&ss));
    });
    if (!seen) out.push_back(ss);
  }
  return out;
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One TCP connection attempt, closed as soon as it is established.
base::Status dial(const base::ContextPtr& ctx, sockaddr_storage addr, int port, Clock::time_point deadline) {
  // addr is a copy, so writing the port into it leaves the caller's list fit for the next port.
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  socklen_t len;
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in6);
  }
  std::string where = "dial tcp " + hostPort(ipText(sa), port) + ": ";
  if (ctx->Done() || Clock::now() >= deadline)
    return base::Fail(where + "i/o timeout", base::ErrorKind::DeadlineExceeded);
  // Non-blocking, so connect returns at once and the loop below keeps the deadline.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + "socket: " + std::strerror(errno));
  // Closes the socket on each return from here on, success included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, sa, len) == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::Fail(where + "connect: " + std::strerror(errno));
  for (;;) {
    auto now = Clock::now();
    if (ctx->Done() || now >= deadline) return base::Fail(where + "i/o timeout", base::ErrorKind::DeadlineExceeded);
    auto slice = std::min<Clock::duration>(deadline - now, 50ms);
    pollfd p{fd, POLLOUT, 0};
    // Rounded up: a rest of 0.3 ms would otherwise become 0 and make poll return at once, over and
    // over, until the deadline.
    int n = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) return base::Fail(where + "poll: " + std::strerror(errno));
    if (n > 0) break;
  }
  int err = 0;
  socklen_t errlen = sizeof err;
  // Writable only means that the attempt has ended; a refused connection wakes poll too, and
  // SO_ERROR tells which it was.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) err = errno;
  if (err != 0) return base::Fail(where + "connect: " + std::strerror(err));
  return base::Ok();
}

}  // namespace

base::Result<std::string> normalizeWebmasterTarget(std::string_view text) {
  for (;;) {
    if (base::StartsWith(text, "+")) {
      text.remove_prefix(1);
    } else if (base::StartsWith(text, "＋")) {
      text.remove_prefix(std::string_view("＋").size());
    } else {
      break;
    }
  }
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 2048 || text.find_first_of("\r\n\t ") != std::string_view::npos)
    return base::Fail("目标无效");
  auto parsed = parseTarget(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") return base::Fail("只支持 http 和 https");
  // A literal can be judged now; a name has no address until the probe resolves it.
  if (isIPLiteral(parsed->host)) {
    if (!services::webmasterAddressAllowed(parsed->host)) return base::Fail(std::string(services::kWebmasterRefused));
  } else if (!validHostName(parsed->host)) {
    return base::Fail("域名无效");
  }
  // No scheme is added: "name:81" comes back as typed, and the probe's own parse assumes https
  // again.
  return std::string(text);
}

std::vector<webmasterProbeResult> probeWebmasterTarget(const base::ContextPtr& ctx, std::string_view target,
                                                       bool super, base::Logger* log) {
  std::vector<webmasterProbeResult> results;
  auto parsed = parseTarget(target);
  if (!parsed) {
    webmasterProbeResult r;
    r.Target = std::string(target);
    r.Error = parsed.error().message();
    results.push_back(std::move(r));
    return results;
  }
  std::vector<int> ports;
  // A written port wins over super: "name:81" probes 81 alone.
  if (parsed->port) {
    ports = {*parsed->port};
  } else if (super) {
    ports = {80, 443, 3001};
  } else {
    ports = {parsed->scheme == "http" ? 80 : 443};
  }
  auto deadline = deadlineOf(ctx);
  auto dns_start = Clock::now();
  // One lookup serves all ports, and its addresses are dialled, not the name, so what was judged
  // is what is connected to.
  auto resolved = resolve(ctx, parsed->host, deadline);
  auto dns = Clock::now() - dns_start;
  // A single refused address stops the dialling for all ports, even when others were allowed; the
  // allowed ones are still listed.
  bool refused = false;
  std::vector<sockaddr_storage> candidates;
  std::vector<std::string> addresses;
  if (resolved) {
    for (const auto& ss : *resolved) {
      std::string text = ipText(reinterpret_cast<const sockaddr*>(&ss));
      if (!services::webmasterAddressAllowed(text, log)) {
        refused = true;
        continue;
      }
      candidates.push_back(ss);
      if (addresses.size() < 4) addresses.push_back(text);
    }
  }
  for (int port : ports) {
    webmasterProbeResult r;
    r.Target = hostPort(parsed->host, port);
    r.Addresses = addresses;
    r.DNS = dns;
    if (!resolved) {
      r.Error = "DNS 解析失败：" + resolved.error().message();
    } else if (!refused && !candidates.empty()) {
      auto start = Clock::now();
      base::Status last;
      for (const auto& ss : candidates) {
        last = dial(ctx, ss, port, deadline);
        if (last) break;
      }
      // Includes the failed attempts before the one that worked: 30 ms until a refusal and 20 ms
      // to connect give 50 ms.
      r.TCP = Clock::now() - start;
      if (last) {
        r.Reachable = true;
      } else {
        r.Error = "TCP 连接失败：" + last.error().message();
      }
    } else {
      // Also the answer when the lookup succeeded but gave no address.
      r.Error = std::string(services::kWebmasterRefused);
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::string formatWebmasterProbe(std::string_view word, const std::vector<webmasterProbeResult>& results) {
  auto ms = [](std::chrono::nanoseconds d) {
    // Cut, not rounded: 1.9 ms prints as 1.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::string out(word);
  out += " 结果";
  // The probe gives each result the same addresses and DNS time, so the first speaks for all.
  // Without an allowed address neither line appears.
  if (!results.empty() && !results.front().Addresses.empty()) {
    out += "\n解析：";
    for (size_t i = 0; i < results.front().Addresses.size(); ++i) {
      if (i) out += "、";
      out += results.front().Addresses[i];
    }
    out += "\nDNS：" + ms(results.front().DNS) + " ms";
  }
  for (const auto& r : results) {
    out += "\n" + r.Target + "：";
    out += r.Reachable ? "可达（" + ms(r.TCP) + " ms）" : std::string("不可达");
    if (!r.Error.empty()) {
      out += "\n错误：";
      // Counted in characters, not bytes, so that a Chinese one is not cut in two; the ellipsis
      // comes on top of the 240.
      if (base::RuneCount(r.Error) > 240) {
        out += base::TruncateRunes(r.Error, 240);
        out += "…";
      } else {
        out += r.Error;
      }
    }
  }
  return out;
}

std::chrono::seconds webmasterTimeout(double timeout_seconds) {
  if (!std::isfinite(timeout_seconds)) return 15s;
  // 7.8 gives 7, 0.9 becomes 0 and gives 15, and 75 gives 60. The cast comes last, when the value
  // is known to fit.
  double whole = std::trunc(timeout_seconds);
  if (whole <= 0) return 15s;
  if (whole > 60) return 60s;
  return std::chrono::seconds(int64_t(whole));
}

}  // namespace plugin::tools

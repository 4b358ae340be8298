/*
 * Turns a ws or wss URL into an Endpoint, then dials it over TLS or a plain socket as the scheme
 * asks. Parsing comes first, so a malformed URL fails before either dialler runs. Failures come
 * back in the Result.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "sdk/connection.h"

namespace sdk {
namespace internal {

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return base::Fail("malformed ws or wss URL: " + parsed.error().message(), base::ErrorKind::InvalidArgument);
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  std::string scheme = base::AsciiLower(u.scheme());
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return base::Fail("malformed ws or wss URL", base::ErrorKind::InvalidArgument);
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return base::Fail("malformed ws or wss URL: no host", base::ErrorKind::InvalidArgument);
  ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  ep.host_header = u.encoded_host_and_port();
  ep.target = u.encoded_path();
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

}  // namespace internal

base::Result<std::shared_ptr<Connection>> Connection::Dial(const base::ContextPtr& ctx, std::string_view url,
                                                           const DialOptions& options, int* http_status) {
  // Cleared first, so a URL that fails to parse leaves 0, not a stale status.
  if (http_status != nullptr) *http_status = 0;
  auto ep = internal::ParseEndpoint(url);
  if (!ep) return base::Fail(ep.error());
  if (ep->tls) return internal::DialTLS(ctx, *ep, options, http_status);
  return internal::DialPlain(ctx, *ep, options, http_status);
}

}  // namespace sdk

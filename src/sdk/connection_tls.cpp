// wss:// connections: TLS with the system's trusted roots, SNI and host name
// verification.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include "sdk/connection_session.ipp"

namespace sdk::internal {

using SslStream = net::ssl::stream<Socket>;

template <>
struct StreamTraits<SslStream> {
  static constexpr bool kTLS = true;
  using TLSContext = net::ssl::context;

  static std::unique_ptr<TLSContext> makeContext() {
    auto ctx = std::make_unique<TLSContext>(TLSContext::tls_client);
    error_code ec;
    // Honours SSL_CERT_FILE / SSL_CERT_DIR like every OpenSSL client.
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(net::ssl::verify_peer, ec);
    return ctx;
  }

  static SslStream makeStream(Executor ex, TLSContext* ctx) { return SslStream(ex, *ctx); }
  static Socket& lowest(SslStream& s) { return s.next_layer(); }

  template <class Fn>
  static void secure(SslStream& tls, const Endpoint& ep, Fn&& fn) {
    error_code ec;
    net::ip::make_address(ep.host, ec);
    // Server name indication is for host names only, never for addresses.
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) {
      fn(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      return;
    }
    tls.set_verify_callback(net::ssl::host_name_verification(ep.host), ec);
    if (ec) {
      fn(ec);
      return;
    }
    tls.async_handshake(net::ssl::stream_base::client, std::forward<Fn>(fn));
  }

  // Sends the TLS close notification and waits for the peer's.
  template <class Fn>
  static void shutdown(SslStream& tls, Fn&& fn) {
    tls.async_shutdown(std::forward<Fn>(fn));
  }
};

base::Result<std::shared_ptr<Connection>> DialTLS(const base::ContextPtr& ctx, const Endpoint& ep,
                                                  const DialOptions& options, int* http_status) {
  return Session<SslStream>::dial(ctx, ep, options, http_status);
}

}  // namespace sdk::internal

// ws:// connections.
#include "sdk/connection_session.ipp"

namespace sdk::internal {

template <>
struct StreamTraits<TcpStream> {
  struct TLSContext {};
  static std::unique_ptr<TLSContext> makeContext() { return nullptr; }
  static websocket::stream<TcpStream> makeStream(Executor ex, TLSContext*) { return websocket::stream<TcpStream>(ex); }
  template <class Fn>
  static void secure(websocket::stream<TcpStream>&, const Endpoint&, Fn&& fn) {
    fn(beast::error_code{});
  }
};

base::Result<std::shared_ptr<Connection>> DialPlain(const base::ContextPtr& ctx, const Endpoint& ep,
                                                    const DialOptions& options, int* http_status) {
  return Session<TcpStream>::dial(ctx, ep, options, http_status);
}

}  // namespace sdk::internal

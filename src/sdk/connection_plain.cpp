// ws:// connections.
#include <boost/beast/core/buffered_read_stream.hpp>

#include "sdk/connection_session.ipp"

namespace boost::beast {

// The WebSocket layer closes through its next layer; the read buffer only
// passes that on.
template <class Next, class Buffer>
void teardown(role_type role, buffered_read_stream<Next, Buffer>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Next, Buffer>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast

namespace sdk::internal {

// The WebSocket layer asks for at most 1.5 KB per read: one socket read fills
// this buffer and serves many of those, so a burst of small frames costs a few
// system calls instead of one or two per frame.
using PlainStream = beast::buffered_read_stream<TcpStream, beast::flat_buffer>;
constexpr std::size_t kSocketReadSize = 64 * 1024;

template <>
struct StreamTraits<PlainStream> {
  struct TLSContext {};
  static std::unique_ptr<TLSContext> makeContext() { return nullptr; }
  static websocket::stream<PlainStream> makeStream(Executor ex, TLSContext*) {
    websocket::stream<PlainStream> ws(ex);
    ws.next_layer().capacity(kSocketReadSize);
    ws.next_layer().buffer().reserve(kSocketReadSize);
    return ws;
  }
  template <class Fn>
  static void secure(websocket::stream<PlainStream>&, const Endpoint&, Fn&& fn) {
    fn(beast::error_code{});
  }
};

base::Result<std::shared_ptr<Connection>> DialPlain(const base::ContextPtr& ctx, const Endpoint& ep,
                                                    const DialOptions& options, int* http_status) {
  return Session<PlainStream>::dial(ctx, ep, options, http_status);
}

}  // namespace sdk::internal

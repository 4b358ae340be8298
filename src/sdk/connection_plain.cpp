// ws:// connections.
#include "sdk/connection_session.ipp"

namespace sdk::internal {

// A plain socket is its own lowest layer and has no handshake or closing exchange, so both steps
// report success at once.
template <>
struct StreamTraits<Socket> {
  static constexpr bool kTLS = false;
  struct TLSContext {};
  // Null is fine here because makeStream ignores the context.
  static std::unique_ptr<TLSContext> makeContext() { return nullptr; }
  static Socket makeStream(Executor ex, TLSContext*) { return Socket(ex); }
  static Socket& lowest(Socket& s) { return s; }
  template <class Fn>
  static void secure(Socket&, const Endpoint&, Fn&& fn) {
    // Runs fn inline, before secure returns, not through the executor.
    fn(error_code{});
  }
  template <class Fn>
  static void shutdown(Socket&, Fn&& fn) {
    fn(error_code{});
  }
};

base::Result<std::shared_ptr<Connection>> DialPlain(const base::ContextPtr& ctx, const Endpoint& ep,
                                                    const DialOptions& options, int* http_status) {
  return Session<Socket>::dial(ctx, ep, options, http_status);
}

}  // namespace sdk::internal

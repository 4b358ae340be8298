// A stream's read side that tells the console's admission which bytes of a
// connection the session has looked at.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>

namespace webadmin::internal {

// The read side of a stream that publishes in count the bytes the session
// has looked at: every byte read before it asks for more (the parser reads
// again only once it has taken what it holds). Bytes read and not looked at
// yet, a whole request waiting in the buffer for a busy server among them,
// are not counted: with the kernel's received count they show as unread
// (see Impl::snapshot), so a slow server never takes them for a client
// that stopped sending.
template <class Stream>
class CountingReads {
 public:
  using executor_type = typename Stream::executor_type;
  CountingReads(Stream& next, std::atomic<uint64_t>& count) : next_(next), count_(count) {}
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    count_.store(read_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(b, boost::asio::bind_executor(ex, [this, h = std::move(handler)](
                                                                      boost::system::error_code ec, size_t n) mutable {
                                  read_ += n;
                                  std::move(h)(ec, n);
                                }));
        },
        token, buffers);
  }

 private:
  Stream& next_;
  std::atomic<uint64_t>& count_;
  uint64_t read_ = 0;  // on the session's strand
};

}  // namespace webadmin::internal

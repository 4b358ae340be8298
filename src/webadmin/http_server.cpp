#include "webadmin/http_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "base/text.h"

namespace webadmin::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

namespace {

constexpr auto kTok = net::as_tuple(net::use_awaitable);

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string httpDateNow() {
  time_t t = ::time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return std::string(buf, n);
}

// The host part of the peer address (an IPv4-mapped address as IPv4);
// empty when the socket has no peer any more.
std::string peerAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// Makes the next close of fd drop what the kernel still holds to send: a
// peer that does not read would otherwise keep it queued for minutes.
void dropUnsentOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The status line and headers of resp; the body length goes into
// Content-Length (for HEAD the handler's value, when it set one, holds).
std::string renderHead(const Response& resp, bool head_request, bool close) {
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += reasonPhrase(resp.status);
  out += "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    if (base::EqualFold(k, "Content-Length")) {
      if (!head_request || !bodyAllowed(resp.status)) continue;
      has_length = true;
    }
    if (base::EqualFold(k, "Connection") || base::EqualFold(k, "Date") || base::EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    out += k;
    out += ": ";
    // Header values never carry line breaks onto the wire.
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  if (bodyAllowed(resp.status) && !has_length) {
    out += "Content-Length: ";
    out += std::to_string(resp.BodySize());
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDateNow();
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  // New: nothing of a request has arrived since the accept. Kept: idle
  // between requests. Headers, Body: a request is arriving. Reply: writing
  // a reply. A new connection that needs a place may take it from any of
  // these (from Reply only when the peer takes nothing), and the shutdown
  // drops those without a whole request's headers. Busy: handling a whole
  // request. Evicted: its place was given to another connection.
  enum State : int { kNew, kKept, kHeaders, kBody, kBusy, kReply, kEvicted };

  explicit Session(tcp::socket s) : stream(std::move(s)), fd(stream.socket().native_handle()) {}
  beast::tcp_stream stream;
  // Kept apart from the stream to be looked at from other threads; only
  // for questions that do no harm should the connection close meanwhile.
  const int fd;
  std::string remote_ip;
  const SteadyClock::time_point accepted = SteadyClock::now();
  // The session's own steps (kNew or kKept -> kHeaders -> kBody -> kBusy)
  // race with the accept loop's step to kEvicted; the compare-exchange
  // decides.
  std::atomic<int> state{kNew};
  // New or Kept: since when it has waited for a request. Headers or Body:
  // when the request started (its first byte arrived), or the first of the
  // requests that followed each other without a pause. Reply: when the peer
  // last took bytes of the reply.
  std::atomic<SteadyClock::rep> since{accepted.time_since_epoch().count()};
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpLimits l)
      : limits(l), accept_strand(net::make_strand(ioc)), acceptor(accept_strand), slot_free(accept_strand),
        pool(static_cast<size_t>(std::max(1, l.handler_threads))) {}

  HttpLimits limits;
  Serve serve;
  OnFailure on_failure;
  BodyLimit body_limit;
  net::io_context ioc;
  // The accept loop and the shutdown's close both run here: an acceptor is
  // not safe to close from one thread while another starts an accept on it.
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // Wakes the accept loop when a connection ends while it waits for room.
  net::steady_timer slot_free;
  net::thread_pool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  base::Event done;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::mutex mu;  // guards sessions, per_address and deferred
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, size_t, std::less<>> per_address;
  // New connections whose admission waits for the ones just before them to
  // send their first bytes (see HttpLimits::settle), per address and in all.
  std::map<std::string, size_t, std::less<>> deferred;
  size_t deferred_total = 0;

  bool full() {
    std::lock_guard lk(mu);
    return sessions.size() >= std::max<size_t>(limits.max_connections, 1);
  }

  // Under mu: drops s from the counts (the first time only).
  void forget(const std::shared_ptr<Session>& s) {
    if (sessions.erase(s) == 0) return;
    if (auto it = per_address.find(s->remote_ip); it != per_address.end() && --it->second == 0) {
      per_address.erase(it);
    }
  }

  // Under mu: frees the place of a connection (of ip, or of any address
  // when ip is null) that is not handling a request, for a new one, in the
  // order that HttpLimits tells; it is closed on its own strand. False when
  // there is none, or (with wait_young) when the one to close was accepted
  // less than settle ago and may not have sent its first bytes yet, or is
  // a request on its way while a reply is beginning to stall (it will be
  // the one to go in a moment): the caller may ask again later.
  bool makeRoom(const std::string* ip, bool wait_young = false) {
    const auto now = SteadyClock::now();
    bool stalling = false;  // a reply whose peer has taken nothing for a moment
    struct Candidate {
      size_t held;  // connections of its address, at the total only
      int rank;     // 0 stalled, 1 quiet, 2 quiet for a moment only, 3 sending a request
      SteadyClock::rep since;
      int state;
      std::shared_ptr<Session> s;
    };
    std::vector<Candidate> found;
    for (const auto& s : sessions) {
      if (ip != nullptr && s->remote_ip != *ip) continue;
      const int st = s->state.load();
      const SteadyClock::rep since = s->since.load();
      const auto waited = now - SteadyClock::time_point(SteadyClock::duration(since));
      int rank = 0;
      if (st == Session::kReply) {
        // Its peer does not read: no work of the server's waits on it.
        if (waited < limits.quiet) {
          stalling = true;
          continue;
        }
      } else if (st == Session::kNew || st == Session::kKept || st == Session::kHeaders || st == Session::kBody) {
        // At the total, an idle kept-alive connection goes at once: its
        // client has had its answers, and well-made ones open a new
        // connection when they need one.
        auto grace = limits.address_grace;
        if (ip == nullptr) grace = st == Session::kKept ? std::chrono::milliseconds(0) : limits.idle_grace;
        if (waited < grace) continue;
        // One that has sent nothing goes before one with part of a
        // request, however young: a burst of new connections cannot push
        // out a request on its way.
        const bool receiving = st == Session::kHeaders || st == Session::kBody;
        rank = receiving ? 3 : waited >= limits.quiet ? 1 : 2;
      } else {
        continue;
      }
      size_t held = 0;
      if (ip == nullptr) {
        if (auto it = per_address.find(s->remote_ip); it != per_address.end()) held = it->second;
      }
      found.push_back({held, rank, since, st, s});
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
      return std::tie(b.held, a.rank, a.since) < std::tie(a.held, b.rank, b.since);
    });
    for (auto& c : found) {
      std::shared_ptr<Session> s = c.s;
      // Bytes that the server has not read yet: the server is behind, not
      // the client. Under a flood of new connections this keeps requests
      // that have arrived from being dropped before they are read. (A
      // stalled reply's unread bytes are requests pipelined behind it.)
      if (int unread = 0; c.state != Session::kReply && ::ioctl(s->fd, FIONREAD, &unread) == 0 && unread > 0) {
        continue;
      }
      const bool young = c.state == Session::kNew &&
                         now - SteadyClock::time_point(SteadyClock::duration(c.since)) < limits.settle;
      const bool receiving = c.state == Session::kHeaders || c.state == Session::kBody;
      if (wait_young && (young || (receiving && stalling))) return false;
      // One that has moved on since (a request started or became whole) is
      // not the one chosen.
      if (int expected = c.state; !s->state.compare_exchange_strong(expected, Session::kEvicted)) continue;
      forget(s);
      net::post(s->stream.get_executor(), [s, stalled = c.state == Session::kReply] {
        error_code ec;
        if (stalled) dropUnsentOnClose(s->stream.socket().native_handle());
        s->stream.socket().close(ec);
      });
      return true;
    }
    return false;
  }

  // A connection waits in the listen queue.
  bool connectionPending() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void release(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard lk(mu);
      forget(s);
    }
    // A raw pointer, as in Shutdown: Impl outlives every thread that runs it.
    net::post(accept_strand, [p = this] { p->slot_free.cancel(); });
  }

  net::awaitable<void> acceptLoop() {
    int backoff_ms = 5;
    for (;;) {
      // At the cap, leave new connections in the listen queue until one
      // ends or an idle one can be closed for them. The check and the wait
      // run on the strand that release posts its wake-up to, so no wake-up
      // is lost in between.
      while (!stopping.load() && full()) {
        if (connectionPending()) {
          std::lock_guard lk(mu);
          if (makeRoom(nullptr)) break;
        }
        // A connection may turn idle meanwhile: look again now and then.
        slot_free.expires_after(std::min<SteadyClock::duration>(limits.idle_grace, std::chrono::milliseconds(250)));
        co_await slot_free.async_wait(kTok);
      }
      if (stopping.load()) co_return;
      auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc), kTok);
      if (stopping.load()) co_return;
      if (ec) {
        const int err = ec.value();
        if (ec.category() == net::error::get_system_category() &&
            (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO)) {
          continue;
        }
        if (ec.category() == net::error::get_system_category() &&
            (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)) {
          // Out of descriptors or memory for now: wait a little and try again.
          net::steady_timer t(accept_strand, std::chrono::milliseconds(backoff_ms));
          co_await t.async_wait(kTok);
          backoff_ms = std::min(backoff_ms * 2, 1000);
          continue;
        }
        if (on_failure) on_failure(base::SystemError("accept", "", err));
        error_code ignore;
        acceptor.close(ignore);
        co_return;
      }
      backoff_ms = 5;
      // A fixed send buffer: the kernel would otherwise grow it to
      // megabytes for a peer that does not read.
      if (limits.send_buffer_bytes > 0) {
        const int want = limits.send_buffer_bytes;
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
      }
      auto s = std::make_shared<Session>(std::move(sock));
      s->remote_ip = peerAddress(s->stream.socket());
      auto self = shared_from_this();
      const Admission got = admit(s, true);
      if (got == Admission::kRefused) {
        // One address holds its share with requests in progress: its newest
        // connection goes.
        error_code ignore;
        s->stream.socket().close(ignore);
        continue;
      }
      net::co_spawn(s->stream.get_executor(),
                    got == Admission::kAdmitted ? self->session(s) : self->admitLater(s),
                    [self, s](std::exception_ptr) { self->release(s); });
    }
  }

  enum class Admission { kAdmitted, kRefused, kWait };

  // Takes s into the counts when its address has a place or one can be
  // freed. kWait (only when may_wait, and while few wait already): none can
  // be freed now, or the one to close was accepted a moment ago; ask again
  // in a moment.
  Admission admit(const std::shared_ptr<Session>& s, bool may_wait) {
    std::lock_guard lk(mu);
    const size_t cap = std::max<size_t>(limits.max_connections_per_address, 1);
    auto held = [&] {
      auto it = per_address.find(s->remote_ip);
      return it == per_address.end() ? size_t{0} : it->second;
    };
    auto waiting = deferred.find(s->remote_ip);
    may_wait = may_wait && deferred_total < limits.max_deferred &&
               (waiting == deferred.end() || waiting->second < limits.max_deferred_per_address);
    // The total too: one that waited may find the places taken meanwhile.
    const bool total_room = sessions.size() < std::max<size_t>(limits.max_connections, 1);
    if (total_room && (held() < cap || (makeRoom(&s->remote_ip, may_wait) && held() < cap))) {
      ++per_address[s->remote_ip];
      sessions.insert(s);
      return Admission::kAdmitted;
    }
    if (!may_wait) return Admission::kRefused;
    ++deferred[s->remote_ip];
    ++deferred_total;
    return Admission::kWait;
  }

  // The admission of a connection that had to wait: asked again every
  // settle, for admission_wait (at least until a reply that has just stopped
  // moving counts as stalled), the last time without waiting.
  net::awaitable<void> admitLater(std::shared_ptr<Session> s) {
    const auto settle = std::max<std::chrono::milliseconds>(limits.settle, std::chrono::milliseconds(1));
    const int most = 1 + static_cast<int>(std::max(limits.admission_wait, limits.quiet + 2 * settle) / settle);
    net::steady_timer pause(s->stream.get_executor());
    Admission got = Admission::kWait;
    for (int tries = 1; got == Admission::kWait; ++tries) {
      pause.expires_after(settle);
      co_await pause.async_wait(kTok);
      {
        std::lock_guard lk(mu);
        if (auto it = deferred.find(s->remote_ip); it != deferred.end() && --it->second == 0) deferred.erase(it);
        --deferred_total;
      }
      if (stopping.load()) break;
      got = admit(s, tries < most);
    }
    if (got != Admission::kAdmitted) {
      error_code ignore;
      s->stream.socket().close(ignore);
      co_return;
    }
    co_await session(s);
  }

  // Reads what the client still sends for a moment before the close, so
  // that the reply is not lost to a reset.
  net::awaitable<void> closeGently(Session& s) {
    error_code ec;
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    s.stream.expires_after(std::chrono::seconds(1));
    char sink[16384];
    size_t drained = 0;
    while (drained < (1u << 20)) {
      auto [rec, n] = co_await s.stream.async_read_some(net::buffer(sink), kTok);
      if (rec) break;
      drained += n;
    }
    s.stream.socket().close(ec);
  }

  // Writes data out. Each step waits at most the stall time for the peer to
  // take bytes, and never past deadline; either ends the connection.
  net::awaitable<void> send(Session& s, net::const_buffer data, SteadyClock::time_point deadline) {
    // Not the stream's own time limit: that closes the socket at once, with
    // what the kernel holds still to be sent.
    s.stream.expires_never();
    net::steady_timer limit(s.stream.get_executor());
    while (data.size() > 0) {
      limit.expires_at(std::min(deadline, SteadyClock::now() + limits.stall));
      limit.async_wait([sp = s.shared_from_this()](error_code ec) {
        if (ec) return;
        dropUnsentOnClose(sp->stream.socket().native_handle());
        sp->stream.socket().cancel(ec);
      });
      auto [ec, n] = co_await s.stream.async_write_some(data, kTok);
      limit.cancel();
      if (ec) throw beast::system_error(ec);
      s.since.store(SteadyClock::now().time_since_epoch().count());
      data += n;
    }
  }

  net::awaitable<void> writeReply(Session& s, Response& resp, bool head_request, bool close,
                                  SteadyClock::time_point deadline) {
    const std::string head = renderHead(resp, head_request, close);
    const bool body = bodyAllowed(resp.status) && !head_request;
    // The head and a short body in one segment.
    if (body && !resp.body.empty() && resp.body.size() <= 16 * 1024) {
      std::string both = head + resp.body;
      co_await send(s, net::buffer(both), deadline);
    } else {
      co_await send(s, net::buffer(head), deadline);
      if (body && !resp.body.empty()) co_await send(s, net::buffer(resp.body), deadline);
    }
    if (!body) co_return;
    std::vector<char> chunk;
    for (const auto& part : resp.parts) {
      if (!part.file) {
        if (part.text.empty()) continue;
        co_await send(s, net::buffer(part.text), deadline);
        continue;
      }
      chunk.resize(64 * 1024);
      uint64_t off = part.offset, left = part.length;
      while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ssize_t got = ::pread(part.file->fd(), chunk.data(), want, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank under us: the length is promised, so cut the
        // connection rather than send short.
        if (got <= 0) throw beast::system_error(net::error::eof);
        co_await send(s, net::buffer(chunk.data(), static_cast<size_t>(got)), deadline);
        off += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
      }
    }
  }

  net::awaitable<void> plainReply(Session& s, int status, std::string_view text) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    co_await writeReply(s, r, false, true, SteadyClock::now() + std::chrono::seconds(5));
  }

  net::awaitable<void> session(std::shared_ptr<Session> sp) {
    Session& s = *sp;
    try {
      co_await serveConnection(s);
    } catch (const std::exception&) {
      // A broken connection or a reply that could not be written: drop it.
    }
    error_code ec;
    s.stream.socket().close(ec);
  }

  net::awaitable<void> serveConnection(Session& s) {
    const std::string& remote_ip = s.remote_ip;
    // Input beyond this stays in the socket until the requests before it
    // are answered.
    beast::flat_buffer buf(limits.max_header_bytes + 64 * 1024);
    size_t served = 0;
    // When the current run of requests began: a request whose first bytes
    // came before the last reply was written continues it.
    SteadyClock::time_point run_started = s.accepted;
    for (;;) {
      if (stopping.load()) co_return;
      // A request pipelined behind the last one follows its reply at once.
      int waited = Session::kBusy;
      if (buf.size() == 0) {
        // The first request has its header time from the accept; a later
        // one waits up to the idle time for its first byte.
        waited = served == 0 ? Session::kNew : Session::kKept;
        if (served > 0) {
          s.since.store(SteadyClock::now().time_since_epoch().count());
          s.state.store(Session::kKept);
        }
        s.stream.expires_at(served == 0 ? s.accepted + limits.header : SteadyClock::now() + limits.idle);
        auto [rec, n] = co_await s.stream.async_read_some(buf.prepare(4096), kTok);
        if (rec) co_return;
        buf.commit(n);
        run_started = served == 0 ? s.accepted : SteadyClock::now();
      }
      const auto started = served == 0 ? s.accepted : SteadyClock::now();
      s.since.store(run_started.time_since_epoch().count());
      // Unless its place was given to another connection meanwhile.
      if (!s.state.compare_exchange_strong(waited, Session::kHeaders)) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.max_header_bytes));
      parser.body_limit(limits.max_body_bytes);
      s.stream.expires_at(started + limits.header);
      auto [hec, hn] = co_await http::async_read_header(s.stream, buf, parser, kTok);
      bool too_large = false;
      if (hec == http::error::body_limit) {
        too_large = true;
      } else if (hec == http::error::header_limit) {
        co_await plainReply(s, 431, "431 Request Header Fields Too Large");
        co_await closeGently(s);
        co_return;
      } else if (hec == beast::error::timeout || hec == net::error::operation_aborted ||
                 hec == http::error::end_of_stream || hec == net::error::eof || hec == net::error::connection_reset) {
        co_return;
      } else if (hec) {
        co_await plainReply(s, 400, "400 Bad Request");
        co_await closeGently(s);
        co_return;
      }
      // A request whose headers arrived is answered, also during the stop,
      // unless its connection was given up for another before it was whole.
      if (int expected = Session::kHeaders; !s.state.compare_exchange_strong(expected, Session::kBody)) co_return;
      const auto header_end = SteadyClock::now();
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.remote_ip = remote_ip;
      req.ctx = ctx;
      // How much of the body may be read, from the request's head: a larger
      // one is not read at all.
      size_t body_most = limits.max_body_bytes;
      if (body_limit && !too_large && !parser.is_done()) body_most = std::min(body_most, body_limit(req));
      parser.body_limit(body_most);
      if (!too_large && parser.content_length() && *parser.content_length() > body_most) too_large = true;
      if (!too_large && !parser.is_done()) {
        auto expect = msg[http::field::expect];
        if (base::EqualFold(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          s.stream.expires_at(started + limits.request);
          auto [cec, cn] = co_await net::async_write(s.stream, net::buffer(kContinue), kTok);
          if (cec) co_return;
        }
        s.stream.expires_at(started + limits.request);
        auto [bec, bn] = co_await http::async_read(s.stream, buf, parser, kTok);
        if (bec == http::error::body_limit) {
          too_large = true;
        } else if (bec) {
          co_return;
        }
      }
      if (int expected = Session::kBody; !s.state.compare_exchange_strong(expected, Session::kBusy)) co_return;

      if (!too_large) req.body = std::move(parser.get().body());
      req.body_too_large = too_large;
      const bool keep_alive = msg.keep_alive() && !too_large;
      const bool head_request = req.method == "HEAD";

      Response resp;
      auto [serr] = co_await net::co_spawn(
          pool.get_executor(),
          [this, &req, &resp]() -> net::awaitable<void> {
            serve(req, resp);
            co_return;
          },
          kTok);
      // A handler waiting for something (see Resume) holds no thread meanwhile.
      while (!serr && resp.resume) {
        const std::shared_ptr<Resume> resume = std::move(resp.resume);
        auto wait = std::make_shared<net::steady_timer>(s.stream.get_executor(), resume->within);
        if (resume->on_wait) {
          resume->on_wait([wait, ex = s.stream.get_executor()] { net::post(ex, [wait] { wait->cancel(); }); });
        }
        co_await wait->async_wait(kTok);
        resp = Response();
        std::tie(serr) = co_await net::co_spawn(
            pool.get_executor(),
            [&req, &resp, &resume]() -> net::awaitable<void> {
              resume->then(req, resp);
              co_return;
            },
            kTok);
      }
      if (serr) {
        resp = Response();
        resp.status = 500;
        resp.Set("Content-Type", "text/plain; charset=utf-8");
        resp.body = "500 Internal Server Error\n";
      }
      if (resp.delay.count() > 0) {
        net::steady_timer t(s.stream.get_executor(), resp.delay);
        co_await t.async_wait(kTok);
      }
      ++served;
      const bool close = !keep_alive || stopping.load() ||
                         served >= std::max<size_t>(limits.max_requests_per_connection, 1) ||
                         SteadyClock::now() - s.accepted >= limits.connection_lifetime;
      // Unless its place was given to another connection meanwhile.
      s.since.store(SteadyClock::now().time_since_epoch().count());
      if (int expected = Session::kBusy; !s.state.compare_exchange_strong(expected, Session::kReply)) co_return;
      co_await writeReply(s, resp, head_request, close,
                          (resp.late_reply ? SteadyClock::now() : header_end) + limits.reply);
      if (int expected = Session::kReply; !s.state.compare_exchange_strong(expected, Session::kBusy)) co_return;
      if (close) {
        co_await closeGently(s);
        co_return;
      }
    }
  }

  void cutIdle() {
    std::vector<std::shared_ptr<Session>> list;
    {
      std::lock_guard lk(mu);
      list.assign(sessions.begin(), sessions.end());
    }
    for (auto& s : list) {
      net::post(s->stream.get_executor(), [s] {
        if (const int st = s->state.load(); st == Session::kNew || st == Session::kKept || st == Session::kHeaders) {
          s->stream.cancel();
        }
      });
    }
  }
};

std::shared_ptr<HttpServer> HttpServer::Start(int listen_fd, Serve serve, OnFailure on_failure, HttpLimits limits,
                                              BodyLimit body_limit) {
  std::shared_ptr<HttpServer> out(new HttpServer());
  auto impl = std::make_shared<Impl>(limits);
  impl->serve = std::move(serve);
  impl->on_failure = std::move(on_failure);
  impl->body_limit = std::move(body_limit);
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(base::Background());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd);
  net::co_spawn(impl->accept_strand, impl->acceptLoop(), net::detached);
  const int n = std::max(1, limits.io_threads);
  impl->running = n;
  for (int i = 0; i < n; ++i) {
    impl->threads.emplace_back([impl] {
      // A completion handler that threw is logged and counted; the thread
      // keeps serving.
      base::RunGuardedLoop("控制台网络线程", [&impl] { impl->ioc.run(); }, nullptr);
      if (impl->running.fetch_sub(1) == 1) impl->done.Set();
    });
  }
  out->impl_ = impl;
  return out;
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  (void)Shutdown(std::chrono::seconds(5));
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool.stop();
  impl_->pool.join();
}

base::Status HttpServer::Shutdown(std::chrono::nanoseconds timeout) {
  auto impl = impl_;
  if (!impl->stopping.exchange(true)) {
    // A raw pointer: when the network threads have already ended (the
    // listener failed), the handler stays queued in impl's own io_context,
    // and a shared pointer there would keep impl alive for ever. Impl
    // outlives every thread that could run it.
    net::post(impl->accept_strand, [p = impl.get()] {
      error_code ec;
      p->acceptor.close(ec);
      p->slot_free.cancel();
    });
    impl->cutIdle();
  }
  if (!impl->done.WaitFor(timeout)) {
    // Requests still running past the grace period are cut.
    impl->cancel();
    impl->ioc.stop();
    (void)impl->done.WaitFor(std::chrono::seconds(1));
    return base::Fail(base::DeadlineExceededError());
  }
  impl->cancel();
  return base::Ok();
}

bool HttpServer::Stopped() const { return !impl_ || impl_->done.IsSet(); }

size_t HttpServer::Connections() const {
  if (!impl_) return 0;
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace webadmin::internal

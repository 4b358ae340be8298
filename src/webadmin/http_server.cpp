#include "webadmin/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/text.h"
#include "webadmin/admission.h"
#include "webadmin/socket_queues.h"

namespace webadmin::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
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
  // between requests. Headers, Body: a request is arriving. Busy: handling
  // a whole request (or between its reply and the next request). Reply:
  // writing a reply. Evicted: closed to make room or to free bytes. The
  // shutdown drops those without a whole request's headers.
  enum State : int { kNew, kKept, kHeaders, kBody, kBusy, kReply, kEvicted };

  Session(tcp::socket s, uint64_t id_, base::SteadyTime now)
      : stream(std::move(s)),
        fd(stream.socket().native_handle()),
        id(id_),
        accepted(now),
        since(now.time_since_epoch().count()),
        chain(now.time_since_epoch().count()),
        watch(stream.get_executor()) {}
  beast::tcp_stream stream;
  // Kept apart from the stream to be looked at from other threads; only
  // for questions that do no harm should the connection close meanwhile.
  const int fd;
  const uint64_t id;
  std::string remote_ip;
  const base::SteadyTime accepted;
  // The session's own steps race with a close for room or bytes (the step
  // to kEvicted); the compare-exchange decides.
  std::atomic<int> state{kNew};
  // On the clock: New, the accept; Kept, the end of the last reply;
  // Headers or Body, the first byte of the request.
  std::atomic<base::SteadyTime::rep> since;
  // The end of the headers of the first request of the current chain.
  std::atomic<base::SteadyTime::rep> chain;
  // Reply bytes wait: being written, or in the kernel's send queue (the
  // rate watch runs meanwhile).
  std::atomic<bool> reply_waiting{false};
  // Bytes held in memory, as the server's total counts them.
  std::atomic<size_t> held{0};

  // On the session's strand only.
  size_t input_held = 0;   // the input buffer, and the request body
  size_t reply_held = 0;   // reply bytes in memory not handed to the kernel
  uint64_t unhanded = 0;   // reply bytes not handed to the kernel
  bool writing = false;    // a reply is being written
  net::steady_timer watch;  // the rate watch
  bool watching = false;
  size_t window_waiting = 0;  // at the window's start: unhanded + send queue
  uint64_t window_taken = 0;  // the kernel's count of acknowledged bytes then
};

namespace {

base::SteadyTime timeOf(base::SteadyTime::rep rep) { return base::SteadyTime(base::SteadyTime::duration(rep)); }

// Whether the client has sent bytes the server has not read yet.
bool inputWaits(int fd) {
  SocketQueues q;
  return ReadSocketQueues(fd, &q) && q.unread_input > 0;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpLimits l)
      : limits(std::move(l)), clock(limits.clock ? limits.clock : base::DefaultClock()),
        accept_strand(net::make_strand(ioc)), acceptor(accept_strand),
        pool(static_cast<size_t>(std::max(1, limits.handler_threads))) {}

  HttpLimits limits;
  const std::shared_ptr<const base::Clock> clock;
  Serve serve;
  OnFailure on_failure;
  BodyLimit body_limit;
  net::io_context ioc;
  // The accept loop and the shutdown's close both run here: an acceptor is
  // not safe to close from one thread while another starts an accept on it.
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  net::thread_pool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> next_id{1};
  base::Event done;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  base::Mutex mu;
  std::map<uint64_t, std::shared_ptr<Session>> sessions GUARDED_BY(mu);
  // The sum of Session::held: when it passes max_held_bytes, connections
  // are closed (see shedBytes).
  std::atomic<size_t> held_total{0};

  base::SteadyTime now() const { return clock->Monotonic(); }

  // How long until deadline on the clock, for the network's own timers.
  std::chrono::steady_clock::duration until(base::SteadyTime deadline) const {
    return std::max<std::chrono::steady_clock::duration>(deadline - now(), std::chrono::steady_clock::duration(0));
  }

  // How each connection of a snapshot was seen, to close it only if it has
  // not moved on since.
  struct Seen {
    int state;
    Phase phase;
  };

  // Every connection that holds a place, in the order of their ids, and how
  // each was seen (at the same index).
  Snapshot snapshot(std::vector<Seen>* seen) REQUIRES(mu) {
    Snapshot out;
    out.connections.reserve(sessions.size());
    seen->reserve(sessions.size());
    for (const auto& [id, s] : sessions) {
      const int st = s->state.load();
      if (st == Session::kEvicted) continue;
      Connection c;
      c.id = id;
      c.held_bytes = s->held.load();
      bool replying = st == Session::kReply;
      if (!replying && st != Session::kBusy && s->reply_waiting.load()) {
        // Only these few need the kernel's word: are reply bytes still queued?
        SocketQueues q;
        replying = ReadSocketQueues(s->fd, &q) && q.unsent_output > 0;
      }
      if (st == Session::kBusy) {
        c.phase = Phase::kHandled;
      } else if (replying) {
        c.phase = Phase::kReplying;
        c.since = timeOf(s->chain.load());
      } else {
        c.phase = st == Session::kKept ? Phase::kIdle : Phase::kReceiving;
        c.since = timeOf(s->since.load());
      }
      seen->push_back(Seen{st, c.phase});
      out.connections.push_back(c);
    }
    return out;
  }

  // How connection id of snap was seen.
  static const Seen& seenOf(const Snapshot& snap, const std::vector<Seen>& seen, uint64_t id) {
    const auto it = std::lower_bound(snap.connections.begin(), snap.connections.end(), id,
                                     [](const Connection& c, uint64_t v) { return c.id < v; });
    return seen[static_cast<size_t>(it - snap.connections.begin())];
  }

  // Closes connection id unless it has moved on since it was seen: false
  // then. It is closed on its own strand; one whose reply bytes wait is
  // reset, so that the kernel drops them.
  bool evict(uint64_t id, const Seen& seen) REQUIRES(mu) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    std::shared_ptr<Session> s = it->second;
    if (int expected = seen.state; !s->state.compare_exchange_strong(expected, Session::kEvicted)) return false;
    sessions.erase(it);
    net::post(s->stream.get_executor(), [s, reset = seen.phase == Phase::kReplying] {
      error_code ec;
      if (reset) dropUnsentOnClose(s->fd);
      s->stream.socket().close(ec);
    });
    return true;
  }

  // The places: max_connections, cut to half of the open-file limit in
  // force now (the process's data saves need descriptors too).
  size_t places() const {
    size_t out = limits.admission.max_connections;
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      out = std::min(out, static_cast<size_t>(lim.rlim_cur / 2));
    }
    return std::max<size_t>(out, 1);
  }

  // Takes s into the places, closing one for it at the total; false when
  // none can go (s is then to be closed).
  bool admit(const std::shared_ptr<Session>& s) REQUIRES(mu) {
    AdmissionLimits now_limits = limits.admission;
    now_limits.max_connections = places();
    if (sessions.size() + 1 > now_limits.max_connections) {
      std::vector<Seen> seen;
      Snapshot snap = snapshot(&seen);
      snap.newcomer = true;
      const Decision d = Decide(snap, now_limits);
      size_t closed = 0;
      for (uint64_t id : d.room_order) {
        if (closed >= d.room_close) break;
        if (evict(id, seenOf(snap, seen, id))) ++closed;
      }
      if (closed == 0) return false;
    }
    sessions[s->id] = s;
    return true;
  }

  // Closes the connections holding the most bytes until the rest fit.
  void shedBytes() {
    base::MutexLock lk(mu);
    std::vector<Seen> seen;
    const Snapshot snap = snapshot(&seen);
    const Decision d = Decide(snap, limits.admission);
    for (uint64_t id : d.bytes_order) (void)evict(id, seenOf(snap, seen, id));
  }

  // Publishes what s holds now; on its strand.
  void setHeld(Session& s) {
    const size_t now_held = s.input_held + s.reply_held;
    const size_t before = s.held.exchange(now_held);
    if (now_held <= before) {
      held_total.fetch_sub(before - now_held);
      return;
    }
    if (held_total.fetch_add(now_held - before) + (now_held - before) > limits.admission.max_held_bytes) shedBytes();
  }

  void release(const std::shared_ptr<Session>& s) {
    base::MutexLock lk(mu);
    if (auto it = sessions.find(s->id); it != sessions.end() && it->second == s) sessions.erase(it);
  }

  // Resets a connection whose client does not keep up: the kernel drops
  // what it still holds to send.
  static void resetConnection(Session& s) {
    dropUnsentOnClose(s.fd);
    error_code ec;
    s.stream.socket().close(ec);
    s.watching = false;
    s.reply_waiting = false;
  }

  // The rate watch of a connection, armed when a reply begins (on its
  // strand): each window its client must keep pace (see KeepsPace), and a
  // reply still being written past its chain's budget ends the connection.
  // It ends itself once no reply bytes wait.
  void startWatch(const std::shared_ptr<Session>& sp) {
    Session& s = *sp;
    s.reply_waiting = true;
    if (s.watching) return;
    s.watching = true;
    SocketQueues q;
    ReadSocketQueues(s.fd, &q);
    s.window_waiting = static_cast<size_t>(s.unhanded) + q.unsent_output;
    s.window_taken = q.taken;
    armWatch(sp);
  }

  void armWatch(const std::shared_ptr<Session>& sp) {
    Session& s = *sp;
    std::chrono::steady_clock::duration wait =
        std::max(limits.admission.rate_window, std::chrono::milliseconds(1));
    bool budget_only = false;
    if (s.writing) {
      if (const auto left = until(timeOf(s.chain.load()) + limits.reply); left < wait) {
        wait = left;
        budget_only = true;
      }
    }
    s.watch.expires_after(wait);
    // A raw pointer, as in Shutdown: Impl outlives every thread that runs it.
    s.watch.async_wait([p = this, sp, budget_only](error_code ec) { p->onWatch(sp, budget_only, ec); });
  }

  void onWatch(const std::shared_ptr<Session>& sp, bool budget_only, error_code ec) {
    Session& s = *sp;
    if (ec || !s.watching) {
      s.watching = false;
      return;
    }
    SocketQueues q;
    if (!ReadSocketQueues(s.fd, &q)) {
      s.watching = false;
      s.reply_waiting = false;
      return;
    }
    if (s.writing && now() >= timeOf(s.chain.load()) + limits.reply) return resetConnection(s);
    if (!budget_only) {
      if (!KeepsPace(s.window_waiting, q.taken - s.window_taken, q.unsent_output, limits.admission)) {
        return resetConnection(s);
      }
      s.window_waiting = static_cast<size_t>(s.unhanded) + q.unsent_output;
      s.window_taken = q.taken;
    }
    if (!s.writing && q.unsent_output == 0) {
      s.watching = false;
      s.reply_waiting = false;
      return;
    }
    armWatch(sp);
  }

  net::awaitable<void> acceptLoop() {
    int backoff_ms = 5;
    for (;;) {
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
      auto s = std::make_shared<Session>(std::move(sock), next_id++, now());
      s->remote_ip = peerAddress(s->stream.socket());
      bool placed = false;
      if (!s->remote_ip.empty()) {
        base::MutexLock lk(mu);
        placed = admit(s);
      }
      if (!placed) {
        // Gone already, or no place could be freed.
        error_code ignore;
        s->stream.socket().close(ignore);
        continue;
      }
      auto self = shared_from_this();
      net::co_spawn(s->stream.get_executor(), self->session(s), [self, s](std::exception_ptr) { self->release(s); });
    }
  }

  // Waits until the client sends something (or closes), without a buffer:
  // false when within passed first or the wait was cancelled.
  net::awaitable<bool> waitReadable(std::shared_ptr<Session> sp, std::chrono::steady_clock::duration within) {
    auto expired = std::make_shared<bool>(false);
    net::steady_timer limit(sp->stream.get_executor(), within);
    limit.async_wait([sp, expired](error_code ec) {
      if (ec) return;
      *expired = true;
      error_code ignore;
      sp->stream.socket().cancel(ignore);
    });
    auto [ec] = co_await sp->stream.socket().async_wait(tcp::socket::wait_read, kTok);
    limit.cancel();
    co_return !ec && !*expired;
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

  // Hands data to the kernel; owned: the bytes are the reply's own memory.
  // The rate watch ends a write whose client does not keep up.
  net::awaitable<void> send(Session& s, net::const_buffer data, bool owned) {
    // Not the stream's own time limit: that closes the socket at once, with
    // what the kernel holds still to be sent.
    s.stream.expires_never();
    while (data.size() > 0) {
      auto [ec, n] = co_await s.stream.async_write_some(data, kTok);
      if (ec) throw beast::system_error(ec);
      data += n;
      s.unhanded -= std::min<uint64_t>(s.unhanded, n);
      if (owned) {
        s.reply_held -= std::min(s.reply_held, n);
        setHeld(s);
      }
    }
  }

  net::awaitable<void> writeReply(const std::shared_ptr<Session>& sp, Response& resp, bool head_request,
                                  bool close) {
    Session& s = *sp;
    const std::string head = renderHead(resp, head_request, close);
    const bool body = bodyAllowed(resp.status) && !head_request;
    s.unhanded = head.size() + (body ? resp.BodySize() : 0);
    s.reply_held = head.size();
    if (body) {
      s.reply_held += resp.body.size();
      for (const auto& part : resp.parts) s.reply_held += part.text.size();
    }
    setHeld(s);
    s.writing = true;
    startWatch(sp);
    // The head and a short body in one segment.
    if (body && !resp.body.empty() && resp.body.size() <= 16 * 1024) {
      std::string both = head + resp.body;
      co_await send(s, net::buffer(both), true);
    } else {
      co_await send(s, net::buffer(head), true);
      if (body && !resp.body.empty()) co_await send(s, net::buffer(resp.body), true);
    }
    if (body) {
      std::vector<char> chunk;
      for (const auto& part : resp.parts) {
        if (!part.file) {
          if (!part.text.empty()) co_await send(s, net::buffer(part.text), true);
          if (!part.embedded.empty()) co_await send(s, net::buffer(part.embedded), false);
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
          co_await send(s, net::buffer(chunk.data(), static_cast<size_t>(got)), false);
          off += static_cast<uint64_t>(got);
          left -= static_cast<uint64_t>(got);
        }
      }
    }
    s.writing = false;
    s.unhanded = 0;
    s.reply_held = 0;
    setHeld(s);
  }

  net::awaitable<void> plainReply(const std::shared_ptr<Session>& sp, int status, std::string_view text) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    sp->chain.store(now().time_since_epoch().count());
    co_await writeReply(sp, r, false, true);
  }

  net::awaitable<void> session(std::shared_ptr<Session> sp) {
    Session& s = *sp;
    try {
      co_await serveConnection(sp);
    } catch (const std::exception&) {
      // A broken connection or a reply that could not be written: drop it.
    }
    s.watching = false;
    s.reply_waiting = false;
    s.watch.cancel();
    s.writing = false;
    s.input_held = 0;
    s.reply_held = 0;
    setHeld(s);
    error_code ec;
    s.stream.socket().close(ec);
  }

  // Reads one request's headers (or body) on, counting the buffer's bytes
  // as they grow.
  template <bool kHeaderOnly>
  net::awaitable<error_code> readPart(Session& s, beast::flat_buffer& buf,
                                      http::request_parser<http::string_body>& parser) {
    while (kHeaderOnly ? !parser.is_header_done() : !parser.is_done()) {
      auto [ec, n] = co_await http::async_read_some(s.stream, buf, parser, kTok);
      s.input_held = buf.capacity() + (parser.is_header_done() ? parser.get().body().capacity() : 0);
      setHeld(s);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  net::awaitable<void> serveConnection(const std::shared_ptr<Session>& sp) {
    Session& s = *sp;
    const std::string& remote_ip = s.remote_ip;
    // Input beyond this stays in the socket until the requests before it
    // are answered.
    beast::flat_buffer buf(limits.max_header_bytes + 64 * 1024);
    size_t served = 0;
    // The next request continues the chain of the one before: it was
    // already there when that reply was written.
    bool chained = false;
    for (;;) {
      if (stopping.load()) co_return;
      // A request pipelined behind the last one follows its reply at once.
      int waited = Session::kBusy;
      if (buf.size() == 0) {
        // The first request has its header time from the accept; a later
        // one waits up to the idle time for its first byte. Meanwhile the
        // connection holds no buffer.
        waited = served == 0 ? Session::kNew : Session::kKept;
        if (served > 0) {
          s.since.store(now().time_since_epoch().count());
          s.state.store(Session::kKept);
        }
        buf.shrink_to_fit();
        s.input_held = 0;
        setHeld(s);
        if (!co_await waitReadable(sp, served == 0 ? until(s.accepted + limits.header) : limits.idle)) co_return;
      }
      const auto started = served == 0 ? s.accepted : now();
      s.since.store(started.time_since_epoch().count());
      // Unless it was closed for another meanwhile.
      if (!s.state.compare_exchange_strong(waited, Session::kHeaders)) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.max_header_bytes));
      parser.body_limit(limits.max_body_bytes);
      s.stream.expires_after(until(started + limits.header));
      const error_code hec = co_await readPart<true>(s, buf, parser);
      bool too_large = false;
      if (hec == http::error::body_limit) {
        too_large = true;
      } else if (hec == http::error::header_limit) {
        co_await plainReply(sp, 431, "431 Request Header Fields Too Large");
        co_await closeGently(s);
        co_return;
      } else if (hec == beast::error::timeout || hec == net::error::operation_aborted ||
                 hec == http::error::end_of_stream || hec == net::error::eof || hec == net::error::connection_reset ||
                 hec == net::error::bad_descriptor) {
        co_return;
      } else if (hec) {
        co_await plainReply(sp, 400, "400 Bad Request");
        co_await closeGently(s);
        co_return;
      }
      // A request whose headers arrived is answered, also during the stop,
      // unless its connection was closed for another before.
      if (int expected = Session::kHeaders; !s.state.compare_exchange_strong(expected, Session::kBody)) co_return;
      const auto header_end = now();
      if (!chained) s.chain.store(header_end.time_since_epoch().count());
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.remote_ip = remote_ip;
      req.ctx = ctx;
      // How much of the body may be read, from its head: a larger one is not
      // read at all.
      size_t body_most = limits.max_body_bytes;
      if (body_limit && !too_large && !parser.is_done()) body_most = std::min(body_most, body_limit(req));
      parser.body_limit(body_most);
      if (!too_large && parser.content_length() && *parser.content_length() > body_most) too_large = true;
      if (!too_large && !parser.is_done()) {
        auto expect = msg[http::field::expect];
        if (base::EqualFold(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          s.stream.expires_after(until(started + limits.request));
          auto [cec, cn] = co_await net::async_write(s.stream, net::buffer(kContinue), kTok);
          if (cec) co_return;
        }
        s.stream.expires_after(until(started + limits.request));
        const error_code bec = co_await readPart<false>(s, buf, parser);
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
                         now() - s.accepted >= limits.connection_lifetime;
      // A handler allowed to run longer than the reply budget: the budget
      // counts from when its reply is ready.
      if (resp.late_reply) s.chain.store(now().time_since_epoch().count());
      if (int expected = Session::kBusy; !s.state.compare_exchange_strong(expected, Session::kReply)) co_return;
      co_await writeReply(sp, resp, head_request, close);
      chained = buf.size() > 0 || inputWaits(s.fd);
      if (int expected = Session::kReply; !s.state.compare_exchange_strong(expected, Session::kBusy)) co_return;
      req = Request();
      s.input_held = buf.capacity();
      setHeld(s);
      if (close) {
        co_await closeGently(s);
        co_return;
      }
    }
  }

  void cutIdle() {
    std::vector<std::shared_ptr<Session>> list;
    {
      base::MutexLock lk(mu);
      for (const auto& [id, s] : sessions) list.push_back(s);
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
  if (limits.backlog > 0) ::listen(listen_fd, limits.backlog);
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
  base::MutexLock lk(impl_->mu);
  return impl_->sessions.size();
}

size_t HttpServer::HeldBytes() const { return impl_ ? impl_->held_total.load() : 0; }

size_t HttpServer::MaxConnections() const { return impl_ ? impl_->places() : 0; }

}  // namespace webadmin::internal

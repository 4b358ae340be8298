#include "webadmin/http_server.h"

#include <poll.h>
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
#include "webadmin/counting_reads.h"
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
  // between requests. Headers, Body: a request is arriving. Reply: writing
  // a reply. Busy: handling a whole request, or closing. Evicted: its place
  // was given to another connection. The shutdown drops those without a
  // whole request's headers.
  enum State : int { kNew, kKept, kHeaders, kBody, kBusy, kReply, kEvicted };

  Session(tcp::socket s, uint64_t id_, base::SteadyTime now)
      : stream(std::move(s)),
        fd(stream.socket().native_handle()),
        id(id_),
        accepted(now),
        since(now.time_since_epoch().count()) {}
  beast::tcp_stream stream;
  // Kept apart from the stream to be looked at from other threads; only
  // for questions that do no harm should the connection close meanwhile.
  const int fd;
  const uint64_t id;
  std::string remote_ip;
  const base::SteadyTime accepted;
  // The session's own steps (kNew or kKept -> kHeaders -> kBody -> kBusy)
  // race with the admission's step to kEvicted; the compare-exchange
  // decides.
  std::atomic<int> state{kNew};
  // On the clock: New, since the accept; Kept, since the end of the last
  // reply; Headers or Body, since the first byte of the request, or of the
  // first of the requests that followed each other without a pause; Reply,
  // since the reply began.
  std::atomic<base::SteadyTime::rep> since;
  // Replies written, and bytes of the client's looked at by the session
  // itself, not only taken from the socket (see CountingReads).
  std::atomic<size_t> answered{0};
  std::atomic<uint64_t> input_seen{0};
  // The write step under way (see send); on the session's strand only.
  uint64_t write_step = 0;
};

namespace {

Phase phaseOf(int state) {
  switch (state) {
    case Session::kNew:
      return Phase::kNew;
    case Session::kKept:
      return Phase::kKept;
    case Session::kHeaders:
    case Session::kBody:
      return Phase::kReceiving;
    case Session::kReply:
      return Phase::kReplying;
    default:
      return Phase::kBusy;
  }
}

base::SteadyTime timeOf(base::SteadyTime::rep rep) { return base::SteadyTime(base::SteadyTime::duration(rep)); }

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpLimits l)
      : limits(std::move(l)), clock(limits.clock ? limits.clock : base::DefaultClock()),
        accept_strand(net::make_strand(ioc)), acceptor(accept_strand), slot_free(accept_strand),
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
  // Wakes the accept loop when a connection ends while it waits for room.
  net::steady_timer slot_free;
  net::thread_pool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> next_id{1};
  base::Event done;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  // A connection that holds a place, and what the admission last saw of it.
  struct Held {
    std::shared_ptr<Session> session;
    uint64_t taken_seen = 0;    // SocketQueues::taken at the last look
    base::SteadyTime taken_at;  // when the client was last seen taking bytes
    int state_seen = Session::kNew;
    bool unsent_seen = false;
  };
  base::Mutex mu;
  std::map<uint64_t, Held> sessions GUARDED_BY(mu);
  // Newcomers waiting for a place at their address's share, first come first.
  struct InLine {
    Waiter waiter;
    std::shared_ptr<Session> session;
  };
  std::vector<InLine> line GUARDED_BY(mu);

  base::SteadyTime now() const { return clock->Monotonic(); }

  // How long until deadline on the clock, for the network's own timers.
  std::chrono::steady_clock::duration until(base::SteadyTime deadline) const {
    return std::max<std::chrono::steady_clock::duration>(deadline - now(), std::chrono::steady_clock::duration(0));
  }

  bool full() {
    base::MutexLock lk(mu);
    return sessions.size() >= std::max<size_t>(limits.max_connections, 1);
  }

  // What the admission decides on: every connection that holds a place and
  // every waiter, with the kernel's figures of those of address (of every
  // connection when it is null; the line counts at an address's share only).
  Snapshot snapshot(const std::string* address, base::SteadyTime at) REQUIRES(mu) {
    Snapshot out;
    for (const auto& entry : line) {
      out.line.push_back(entry.waiter);
      if (address == nullptr || *address != entry.waiter.address) continue;
      if (SocketQueues q; ReadSocketQueues(entry.session->fd, &q)) out.line.back().unread_input = q.unread_input;
    }
    out.connections.reserve(sessions.size());
    for (auto& [id, held] : sessions) {
      const Session& s = *held.session;
      Connection c;
      c.id = id;
      c.address = s.remote_ip;
      held.state_seen = s.state.load();
      c.phase = phaseOf(held.state_seen);
      c.since = timeOf(s.since.load());
      c.answered = s.answered.load();
      if (address == nullptr || *address == s.remote_ip) {
        // Before the kernel's count, which is never behind it. What the
        // session has read but not looked at yet is unread as well: the
        // server is behind, not the client.
        const uint64_t seen = s.input_seen.load();
        if (SocketQueues q; ReadSocketQueues(s.fd, &q)) {
          c.unread_input = q.counted ? static_cast<size_t>(q.received - std::min(q.received, seen)) : q.unread_input;
          c.unsent_output = q.unsent_output;
          if (q.unsent_output == 0 || q.taken != held.taken_seen) held.taken_at = at;
          held.taken_seen = q.taken;
        }
        held.unsent_seen = c.unsent_output > 0;
      }
      c.taken = held.taken_at;
      out.connections.push_back(std::move(c));
    }
    return out;
  }

  // Gives the place of connection id up, unless it has moved on since the
  // snapshot (a request started or became whole): false then. It is closed
  // on its own strand.
  bool evict(uint64_t id) REQUIRES(mu) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    std::shared_ptr<Session> s = it->second.session;
    if (int expected = it->second.state_seen; !s->state.compare_exchange_strong(expected, Session::kEvicted)) {
      return false;
    }
    const bool unsent = it->second.unsent_seen;
    sessions.erase(it);
    net::post(s->stream.get_executor(), [s, unsent] {
      error_code ec;
      if (unsent) dropUnsentOnClose(s->stream.socket().native_handle());
      s->stream.socket().close(ec);
    });
    return true;
  }

  void take(const std::shared_ptr<Session>& s) REQUIRES(mu) { sessions[s->id] = Held{s, 0, now()}; }

  // Decides on newcomer (see Decide) and carries out an admission or a
  // close; s (null at the total) is taken into the places when admitted.
  Decision::Kind decide(const Newcomer& newcomer, const std::shared_ptr<Session>& s) REQUIRES(mu) {
    const std::string* address = newcomer.address.empty() ? nullptr : &newcomer.address;
    // A connection chosen that has just moved on is looked at again.
    for (int tries = 0;; ++tries) {
      const base::SteadyTime at = now();
      const Decision d = Decide(snapshot(address, at), newcomer, at, limits);
      if (d.kind == Decision::kClose && !evict(d.close)) {
        if (tries < 8) continue;
        return Decision::kWait;
      }
      if (d.kind == Decision::kWaitInstead) {
        // The waiter closes itself at its next look.
        leaveLine(d.close);
        return Decision::kWait;
      }
      if ((d.kind == Decision::kAdmit || d.kind == Decision::kClose) && s) take(s);
      return d.kind;
    }
  }

  // A connection waits in the listen queue.
  bool connectionPending() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void release(const std::shared_ptr<Session>& s) {
    {
      base::MutexLock lk(mu);
      if (auto it = sessions.find(s->id); it != sessions.end() && it->second.session == s) sessions.erase(it);
    }
    // A raw pointer, as in Shutdown: Impl outlives every thread that runs it.
    net::post(accept_strand, [p = this] { p->slot_free.cancel(); });
  }

  net::awaitable<void> acceptLoop() {
    int backoff_ms = 5;
    const auto settle = std::max<std::chrono::milliseconds>(limits.settle, std::chrono::milliseconds(1));
    for (;;) {
      // At the cap, leave new connections in the listen queue until one
      // ends or one can be closed for them. The check and the wait run on
      // the strand that release posts its wake-up to, so no wake-up is lost
      // in between.
      std::optional<base::SteadyTime> looking;  // since when room is looked for
      while (!stopping.load() && full()) {
        if (connectionPending()) {
          if (!looking) looking = now();
          base::MutexLock lk(mu);
          const auto got = decide(Newcomer{{}, std::nullopt, *looking}, nullptr);
          if (got == Decision::kAdmit || got == Decision::kClose) break;
        } else {
          looking.reset();
        }
        // One may become closable meanwhile: look again now and then.
        slot_free.expires_after(settle);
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
      auto s = std::make_shared<Session>(std::move(sock), next_id++, now());
      s->remote_ip = peerAddress(s->stream.socket());
      if (s->remote_ip.empty()) {
        // Gone already.
        error_code ignore;
        s->stream.socket().close(ignore);
        continue;
      }
      Decision::Kind got;
      {
        base::MutexLock lk(mu);
        got = decide(Newcomer{s->remote_ip, std::nullopt, {}}, s);
        if (got == Decision::kWait) line.push_back(InLine{Waiter{s->id, s->remote_ip, now()}, s});
      }
      if (got == Decision::kRefuse) {
        error_code ignore;
        s->stream.socket().close(ignore);
        continue;
      }
      auto self = shared_from_this();
      net::co_spawn(s->stream.get_executor(), got == Decision::kWait ? self->admitLater(s) : self->session(s),
                    [self, s](std::exception_ptr) { self->release(s); });
    }
  }

  void leaveLine(uint64_t id) REQUIRES(mu) {
    std::erase_if(line, [id](const InLine& e) { return e.waiter.id == id; });
  }

  // A newcomer in the line: asks again every settle, keeping its place,
  // until it is admitted or refused, or its client gives up.
  net::awaitable<void> admitLater(std::shared_ptr<Session> s) {
    const auto settle = std::max<std::chrono::milliseconds>(limits.settle, std::chrono::milliseconds(1));
    net::steady_timer pause(s->stream.get_executor());
    Decision::Kind got = Decision::kWait;
    while (got == Decision::kWait) {
      pause.expires_after(settle);
      co_await pause.async_wait(kTok);
      char c;
      const ssize_t n = ::recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      base::MutexLock lk(mu);
      const bool bumped =
          std::none_of(line.begin(), line.end(), [&](const InLine& e) { return e.waiter.id == s->id; });
      if (stopping.load() || gone || bumped) {
        got = Decision::kRefuse;
      } else {
        got = decide(Newcomer{s->remote_ip, s->id}, s);
      }
      if (got != Decision::kWait) leaveLine(s->id);
    }
    if (got == Decision::kRefuse) {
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

  // Ends a write step whose client takes none of its bytes for stall, or
  // that runs past deadline. The client is judged by the kernel's count of
  // the bytes it took, so a server slow to come back to the write waits
  // again instead; a timer that fires once its step has ended does nothing.
  struct StallWatch {
    std::shared_ptr<Session> s;
    net::steady_timer* timer;  // in the frame of send, alive while the step is
    const Impl* impl;
    uint64_t step;
    uint64_t taken;
    base::SteadyTime deadline;

    void arm() {
      timer->expires_after(std::min<std::chrono::steady_clock::duration>(impl->limits.stall, impl->until(deadline)));
      timer->async_wait(*this);
    }
    void operator()(error_code ec) {
      if (ec || s->write_step != step) return;
      if (SocketQueues q; impl->now() < deadline && ReadSocketQueues(s->fd, &q) && q.taken != taken) {
        taken = q.taken;
        arm();
        return;
      }
      dropUnsentOnClose(s->fd);
      s->stream.socket().cancel(ec);
    }
  };

  // Writes data out, each step watched by a StallWatch.
  net::awaitable<void> send(Session& s, net::const_buffer data, base::SteadyTime deadline) {
    // Not the stream's own time limit: that closes the socket at once, with
    // what the kernel holds still to be sent.
    s.stream.expires_never();
    net::steady_timer limit(s.stream.get_executor());
    while (data.size() > 0) {
      SocketQueues q;
      ReadSocketQueues(s.fd, &q);
      StallWatch{s.shared_from_this(), &limit, this, ++s.write_step, q.taken, deadline}.arm();
      auto [ec, n] = co_await s.stream.async_write_some(data, kTok);
      ++s.write_step;  // the watch of the step that ended does nothing now
      limit.cancel();
      if (ec) throw beast::system_error(ec);
      data += n;
    }
  }

  net::awaitable<void> writeReply(Session& s, Response& resp, bool head_request, bool close,
                                  base::SteadyTime deadline) {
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
    co_await writeReply(s, r, false, true, now() + std::chrono::seconds(5));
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
    CountingReads reader(s.stream, s.input_seen);
    size_t served = 0;
    // When the current run of requests began: a request whose first bytes
    // came before the last reply was written continues it.
    base::SteadyTime run_started = s.accepted;
    for (;;) {
      if (stopping.load()) co_return;
      // A request pipelined behind the last one follows its reply at once.
      int waited = Session::kBusy;
      if (buf.size() == 0) {
        // The first request has its header time from the accept; a later
        // one waits up to the idle time for its first byte.
        waited = served == 0 ? Session::kNew : Session::kKept;
        if (served > 0) {
          s.since.store(now().time_since_epoch().count());
          s.state.store(Session::kKept);
        }
        s.stream.expires_after(served == 0 ? until(s.accepted + limits.header) : limits.idle);
        auto [rec, n] = co_await reader.async_read_some(buf.prepare(4096), kTok);
        if (rec) co_return;
        buf.commit(n);
        run_started = served == 0 ? s.accepted : now();
      }
      const auto started = served == 0 ? s.accepted : now();
      s.since.store(run_started.time_since_epoch().count());
      // Unless its place was given to another connection meanwhile.
      if (!s.state.compare_exchange_strong(waited, Session::kHeaders)) co_return;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.max_header_bytes));
      parser.body_limit(limits.max_body_bytes);
      s.stream.expires_after(until(started + limits.header));
      auto [hec, hn] = co_await http::async_read_header(reader, buf, parser, kTok);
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
      const auto header_end = now();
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
          s.stream.expires_after(until(started + limits.request));
          auto [cec, cn] = co_await net::async_write(s.stream, net::buffer(kContinue), kTok);
          if (cec) co_return;
        }
        s.stream.expires_after(until(started + limits.request));
        auto [bec, bn] = co_await http::async_read(reader, buf, parser, kTok);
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
      // Unless its place was given to another connection meanwhile.
      s.since.store(now().time_since_epoch().count());
      if (int expected = Session::kBusy; !s.state.compare_exchange_strong(expected, Session::kReply)) co_return;
      co_await writeReply(s, resp, head_request, close,
                          (resp.late_reply ? now() : header_end) + limits.reply);
      s.answered++;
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
      base::MutexLock lk(mu);
      for (const auto& [id, held] : sessions) list.push_back(held.session);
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
  // Half of the descriptors at most for connections that hold a place and
  // newcomers waiting for one.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const size_t half = static_cast<size_t>(lim.rlim_cur / 2);
    if (limits.max_connections + limits.max_deferred > half) {
      limits.max_connections = std::max<size_t>(1, std::min(limits.max_connections, half - half / 4));
      limits.max_deferred = std::min(limits.max_deferred, half / 4);
    }
  }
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
  base::MutexLock lk(impl_->mu);
  return impl_->sessions.size();
}

size_t HttpServer::Waiting() const {
  if (!impl_) return 0;
  base::MutexLock lk(impl_->mu);
  return impl_->line.size();
}

}  // namespace webadmin::internal

#include "webadmin/http_server.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <mutex>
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

std::string httpDate(base::SystemTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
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

// Closes the socket so that the kernel drops what it still holds to send
// (the peer is reset): a peer that does not read would otherwise keep it
// queued for minutes. On the socket's strand only.
void resetSocket(tcp::socket& sock) {
  if (!sock.is_open()) return;
  linger l{1, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  error_code ec;
  sock.close(ec);
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The status line and headers of resp; the body length goes into
// Content-Length (for HEAD the handler's value, when it set one, holds).
std::string renderHead(const Response& resp, bool head_request, bool close, std::string_view date) {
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
  out += date;
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}


// The memory of connections' requests: fixed regions mapped apart from the
// heap, so that a page counts only once written and every page goes back to
// the system when the region is unmapped (freed heap blocks among live ones
// would stay with the process). Regions given back are kept for reuse, as
// many as were in use at once since the last trim, and at least kKept: a
// busy console maps and unmaps nothing per request, and what a flood took
// goes back within two trims of its end. Thread-safe.
class Regions {
 public:
  explicit Regions(size_t bytes) : size_(roundToPages(bytes)) {}
  ~Regions() {
    for (void* p : free_) ::munmap(p, size_);
  }
  Regions(const Regions&) = delete;
  Regions& operator=(const Regions&) = delete;

  size_t size() const { return size_; }
  size_t inUse() const {
    std::lock_guard lk(mu_);
    return in_use_;
  }
  // In use and kept for reuse.
  size_t mapped() const {
    std::lock_guard lk(mu_);
    return in_use_ + free_.size();
  }

  // Null when the system has no memory for it.
  char* take() {
    void* p = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      }
      peak_ = std::max(peak_, ++in_use_);
    }
    if (!p) {
      p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        std::lock_guard lk(mu_);
        --in_use_;
        return nullptr;
      }
    }
    return static_cast<char*>(p);
  }

  void give(char* p) {
    std::lock_guard lk(mu_);
    --in_use_;
    free_.push_back(p);
  }

  // Unmaps the regions kept beyond the most in use at once since the last
  // trim (and kKept).
  void trim() {
    std::vector<void*> excess;
    {
      std::lock_guard lk(mu_);
      const size_t keep = std::max(kKept, peak_ - std::min(peak_, in_use_));
      if (free_.size() > keep) {
        excess.assign(free_.begin() + static_cast<std::ptrdiff_t>(keep), free_.end());
        free_.resize(keep);
      }
      peak_ = in_use_;
    }
    for (void* p : excess) ::munmap(p, size_);
  }

 private:
  static constexpr size_t kKept = 16;
  static size_t roundToPages(size_t n) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return std::max<size_t>((n + page - 1) / page * page, page);
  }
  const size_t size_;
  mutable std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
  size_t in_use_ = 0;        // guarded by mu_
  size_t peak_ = 0;          // guarded by mu_: the most in use since the last trim
};

// Where a header field's name and value lie in a request's store.
struct FieldAt {
  uint32_t name_at, name_size, value_at, value_size;
};

// A connection's request memory, one region of Regions while a request is
// arriving or buffered, none while the connection waits for one: the input
// buffer, then the request's method, target and fields as parsed (the
// store, as large as the buffer, and their index), then a short body.
class RequestMemory : public beast::flat_static_buffer_base {
 public:
  RequestMemory(Regions& regions, const HttpLimits& l)
      : regions_(regions), buffer_(l.max_header_bytes), store_(l.max_header_bytes), fields_(l.max_header_fields),
        short_body_(l.short_body_bytes) {
    reset(nullptr, 0);
  }
  ~RequestMemory() { release(); }
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  static size_t RegionBytes(const HttpLimits& l) {
    return 2 * l.max_header_bytes + l.max_header_fields * sizeof(FieldAt) + l.short_body_bytes;
  }

  // Whether bytes of a request not yet parsed are held, in the buffer or
  // set aside.
  bool holdsInput() const { return size() > 0 || !aside_.empty(); }

  // Takes a region, with what was set aside back in the buffer.
  bool take() {
    if (region_) return true;
    region_ = regions_.take();
    if (!region_) return false;
    reset(region_, buffer_);
    if (!aside_.empty()) {
      const auto room = prepare(aside_.size());
      std::memcpy(room.data(), aside_.data(), aside_.size());
      commit(aside_.size());
      aside_ = std::string();
    }
    return true;
  }
  // Drops what it holds.
  void release() {
    aside_ = std::string();
    if (!region_) return;
    regions_.give(region_);
    region_ = nullptr;
    reset(nullptr, 0);
  }
  // Gives the region back while a request is handled and answered: a few
  // bytes of a next one already read (pipelined) wait on the heap meanwhile.
  void setAside() {
    if (!region_ || size() > kAsideBytes) return;
    std::string keep(static_cast<const char*>(data().data()), size());
    release();
    aside_ = std::move(keep);
  }

  char* store() const { return region_ + buffer_; }
  size_t storeBytes() const { return store_; }
  FieldAt* fields() const { return reinterpret_cast<FieldAt*>(region_ + buffer_ + store_); }
  size_t maxFields() const { return fields_; }
  char* shortBody() const { return region_ + buffer_ + store_ + fields_ * sizeof(FieldAt); }
  size_t shortBodyBytes() const { return short_body_; }

 private:
  static constexpr size_t kAsideBytes = 4096;
  Regions& regions_;
  const size_t buffer_, store_, fields_, short_body_;
  char* region_ = nullptr;
  std::string aside_;
};

// Reads a request into its RequestMemory: the method, target and at most
// maxFields() header fields, holding at most storeBytes() together (past
// either it fails as past the header bytes), then the body, in the region
// when the body limit allows no more than a short body. The parser's own
// header limit bounds only what is buffered at once: the fields it has
// taken leave the buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestMemory& mem) : mem_(mem) {
    header_limit(static_cast<uint32_t>(std::min<size_t>(mem.storeBytes(), UINT32_MAX)));
  }

  void bodyLimit(uint64_t n) {
    body_limit(n);
    body_most_ = n;
  }

  // The request's method, target and header fields as read, into req.
  void head(Request& req) const {
    const char* st = mem_.store();
    req.method.assign(st + method_.name_at, method_.name_size);
    req.target.assign(st + method_.value_at, method_.value_size);
    req.headers.clear();
    req.headers.reserve(count_);
    for (size_t i = 0; i < count_; ++i) {
      const FieldAt& f = mem_.fields()[i];
      req.headers.emplace_back(std::string(st + f.name_at, f.name_size), std::string(st + f.value_at, f.value_size));
    }
  }
  // The body read.
  std::string body() {
    if (!in_region_) return std::move(heap_body_);
    return std::string(mem_.shortBody(), short_size_);
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       error_code& ec) override {
    (void)(keep(method, &method_.name_at, &method_.name_size, ec) &&
           keep(target, &method_.value_at, &method_.value_size, ec));
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (count_ >= mem_.maxFields()) {
      ec = http::error::header_limit;
      return;
    }
    FieldAt f{};
    if (!keep(name, &f.name_at, &f.name_size, ec) || !keep(value, &f.value_at, &f.value_size, ec)) return;
    mem_.fields()[count_++] = f;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    in_region_ = body_most_ <= mem_.shortBodyBytes();
    if (!in_region_ && length) heap_body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, body_most_)));
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (!in_region_) {
      heap_body_.append(body.data(), body.size());
      return body.size();
    }
    if (body.size() > mem_.shortBodyBytes() - short_size_) {
      ec = http::error::body_limit;
      return 0;
    }
    std::memcpy(mem_.shortBody() + short_size_, body.data(), body.size());
    short_size_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Copies text into the store; false with ec set past its end.
  bool keep(beast::string_view text, uint32_t* at, uint32_t* size, error_code& ec) {
    if (text.size() > mem_.storeBytes() - stored_) {
      ec = http::error::header_limit;
      return false;
    }
    std::memcpy(mem_.store() + stored_, text.data(), text.size());
    *at = static_cast<uint32_t>(stored_);
    *size = static_cast<uint32_t>(text.size());
    stored_ += text.size();
    return true;
  }

  const RequestMemory& mem_;
  FieldAt method_{};  // the method as the name, the target as the value
  size_t count_ = 0;
  size_t stored_ = 0;
  uint64_t body_most_ = 0;
  bool in_region_ = false;
  size_t short_size_ = 0;
  std::string heap_body_;
};

// A reply's bytes in memory, for one gather write: what is still to be
// written, in order. The bytes are the Response's or the program's own and
// outlive the write.
class Gather {
 public:
  void add(std::string_view bytes) {
    if (!bytes.empty()) parts_.push_back(net::const_buffer(bytes.data(), bytes.size()));
  }
  bool empty() const { return first_ == parts_.size(); }
  size_t bytes() const {
    size_t n = 0;
    for (size_t i = first_; i < parts_.size(); ++i) n += parts_[i].size();
    return n;
  }
  // Moves other's bytes to the end of this one.
  void append(Gather& other) {
    for (size_t i = other.first_; i < other.parts_.size(); ++i) parts_.push_back(other.parts_[i]);
    other.clear();
  }
  // Drops the first n bytes.
  void consume(size_t n) {
    while (n > 0 && !empty()) {
      net::const_buffer& b = parts_[first_];
      const size_t take = std::min(n, b.size());
      b += take;
      n -= take;
      if (b.size() == 0) ++first_;
    }
    if (empty()) clear();
  }
  std::vector<net::const_buffer> buffers() const {
    return {parts_.begin() + static_cast<std::ptrdiff_t>(first_), parts_.end()};
  }
  // As the system's iovec array, at most IOV_MAX of them. Valid until the
  // next change.
  iovec* iov() {
    iov_.clear();
    for (size_t i = first_; i < parts_.size() && iov_.size() < IOV_MAX; ++i) {
      iov_.push_back({const_cast<void*>(parts_[i].data()), parts_[i].size()});
    }
    return iov_.data();
  }
  size_t iovCount() const { return iov_.size(); }

 private:
  void clear() {
    parts_.clear();
    first_ = 0;
  }
  std::vector<net::const_buffer> parts_;
  size_t first_ = 0;
  std::vector<iovec> iov_;
};

}  // namespace

// One connection. Its Place is guarded by the server's lock; the rest is
// used on the connection's strand only.
struct Session : Place, std::enable_shared_from_this<Session> {
  Session(tcp::socket s, base::SteadyTime now) : stream(std::move(s)), accepted(now), watch(stream.get_executor()) {}
  beast::tcp_stream stream;
  std::string remote_ip;
  // When it was taken in (after any wait for room): its first request's
  // time for headers counts from here.
  base::SteadyTime accepted;
  // Waiting for a request or for the rest of its headers: the shutdown
  // drops it.
  bool awaiting_request = true;
  // A reply is being written, and its bytes not yet all handed to the kernel.
  bool writing = false;
  // Its side is shut: the kernel counts the end it sends as a byte to take.
  bool shut = false;
  // Every byte handed to the kernel so far.
  uint64_t written = 0;
  // The replies the client has not taken whole yet, oldest first: where
  // each ends in `written` and when its time is up.
  struct Due {
    uint64_t end;
    base::SteadyTime deadline;
  };
  std::vector<Due> dues;  // empty, it holds no memory
  // Armed for the first due's deadline while there is one.
  net::steady_timer watch;
  bool watching = false;
};

// How an end of the input went (Impl::drainFor).
enum class Drained { kTime, kPeerEnded, kBroken };

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpLimits l)
      : limits(std::move(l)), clock(limits.clock ? limits.clock : base::DefaultClock()),
        accept_strand(net::make_strand(ioc)), acceptor(accept_strand),
        pool(static_cast<size_t>(std::max(1, limits.handler_threads))), regions(RequestMemory::RegionBytes(limits)) {}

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
  Regions regions;
  // The trim of regions, every second, on the accept strand.
  net::steady_timer trim_timer{accept_strand};
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  // Connections closed for room whose close has yet to run on their strands.
  std::atomic<int> closing{0};
  base::Event done;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  mutable base::Mutex mu;
  Places places GUARDED_BY(mu){limits.progress_credit};

  base::SteadyTime now() const { return clock->Monotonic(); }

  // How long until deadline on the clock, for the network's own timers.
  std::chrono::steady_clock::duration until(base::SteadyTime deadline) const {
    return std::max<std::chrono::steady_clock::duration>(deadline - now(), std::chrono::steady_clock::duration(0));
  }

  size_t placesInForce() const {
    rlimit lim{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
    return PlacesInForce(limits.max_connections, known ? lim.rlim_cur : UINT64_MAX);
  }

  // Takes s into the places, closing the stalest for it at the total;
  // false when none can go (s then waits for room).
  bool admit(Session& s) {
    const size_t in_force = placesInForce();
    base::MutexLock lk(mu);
    return places.Admit(&s, in_force, now(), [this](Place* p) {
      // Alive while it holds a place: its end leaves the places first.
      if (auto gone = static_cast<Session*>(p)->weak_from_this().lock()) {
        closing.fetch_add(1);
        net::post(gone->stream.get_executor(), [this, gone] {
          closeForRoom(*gone);
          closing.fetch_sub(1);
        });
      }
    });
  }

  // The newcomers that waited for room are in: places freed from now on
  // hold nobody (see admission.h).
  void endShortage() {
    base::MutexLock lk(mu);
    places.EndShortage();
  }

  // s made progress (see admission.h); false when it was closed for room.
  bool progress(Session& s) {
    base::MutexLock lk(mu);
    if (s.ClosedForRoom()) return false;
    places.Progress(&s, now());
    return true;
  }

  // s's whole request is being handled; false when it was closed for room.
  bool handling(Session& s) {
    base::MutexLock lk(mu);
    if (s.ClosedForRoom()) return false;
    places.Handling(&s);
    return true;
  }

  void release(Session& s) {
    base::MutexLock lk(mu);
    places.Leave(&s);
  }

  // Reply bytes handed to the kernel that its client has not taken: false
  // when the socket cannot tell (it is gone).
  static bool untaken(Session& s, uint64_t* out) {
    SocketQueues q;
    if (!ReadSocketQueues(s.stream.socket().native_handle(), &q)) return false;
    uint64_t queued = q.unsent_output;
    if (s.shut && queued > 0) --queued;  // the end sent after the last byte
    *out = std::min<uint64_t>(queued, s.written);
    return true;
  }

  // Drops the dues of replies taken whole; false when the socket cannot
  // tell.
  static bool settleDues(Session& s) {
    uint64_t queued = 0;
    if (!untaken(s, &queued)) return false;
    const uint64_t taken = s.written - queued;
    auto first = s.dues.begin();
    while (first != s.dues.end() && first->end <= taken) ++first;
    s.dues.erase(s.dues.begin(), first);
    return true;
  }

  // Whether every reply byte is with the client (or there is no socket to
  // wait on).
  static bool allTaken(Session& s) {
    if (!s.stream.socket().is_open() || !settleDues(s)) return true;
    return s.dues.empty() && !s.writing;
  }

  // Closes a connection for room, on its strand: reset when reply bytes
  // wait for its client, so that the kernel drops them.
  static void closeForRoom(Session& s) {
    auto& sock = s.stream.socket();
    if (!sock.is_open()) return;
    uint64_t queued = 0;
    if (s.writing || (untaken(s, &queued) && queued > 0)) return resetSocket(sock);
    error_code ec;
    sock.close(ec);
  }

  // A reply of `bytes` in all starts, due by deadline: the watch resets the
  // connection when its client has not taken all of it then.
  void replyDue(const std::shared_ptr<Session>& sp, uint64_t bytes, base::SteadyTime deadline) {
    Session& s = *sp;
    settleDues(s);
    s.dues.push_back({s.written + bytes, deadline});
    if (!s.watching) armWatch(sp);
  }

  // The watch looks at least this often: the time left is the clock's, and
  // an injected clock moves on its own.
  static constexpr std::chrono::seconds kWatchLook{1};

  void armWatch(const std::shared_ptr<Session>& sp) {
    Session& s = *sp;
    s.watching = true;
    s.watch.expires_after(
        std::min<std::chrono::steady_clock::duration>(until(s.dues.front().deadline), kWatchLook));
    // A raw pointer, as in Shutdown: Impl outlives every thread that runs it.
    s.watch.async_wait([p = this, sp](error_code ec) { p->onWatch(sp, ec); });
  }

  void onWatch(const std::shared_ptr<Session>& sp, error_code ec) {
    Session& s = *sp;
    s.watching = false;
    auto& sock = s.stream.socket();
    if (ec || !sock.is_open() || !settleDues(s) || s.dues.empty()) return;
    if (now() >= s.dues.front().deadline) return resetSocket(sock);
    armWatch(sp);
  }

  // Connections accepted at once after the first of a burst (65 in all),
  // without waiting for the network threads again: under load a wait for
  // the next accept comes after every other completion queued, and the
  // listen queue would fill meanwhile.
  static constexpr int kMoreInBurst = 64;
  static constexpr int kClosingAhead = 8;
  // How often a newcomer looks for room while every place is handled or held.
  static constexpr std::chrono::milliseconds kRoomPoll{2};

  net::awaitable<void> acceptLoop() {
    int backoff_ms = 5;
    error_code ignore;
    acceptor.non_blocking(true, ignore);
    for (;;) {
      if (stopping.load()) co_return;
      auto [ec, first] = co_await acceptor.async_accept(net::make_strand(ioc), kTok);
      tcp::socket sock(std::move(first));
      for (int more = 0; !ec; ++more) {
        if (stopping.load()) co_return;
        backoff_ms = 5;
        auto s = newSession(std::move(sock));
        // Every place handled or held: nothing may go, so the newcomer waits
        // for a handler to finish, a hold to lapse or a connection to end,
        // and the others in the listen queue with it.
        while (s && !admit(*s)) {
          net::steady_timer t(accept_strand, kRoomPoll);
          co_await t.async_wait(kTok);
          if (stopping.load()) co_return;
        }
        if (s) startSession(std::move(s));
        // The connections closed for room close on their own strands: the
        // next accept waits for them, so that the descriptors held stay
        // within a few of the places.
        while (closing.load() > kClosingAhead) co_await net::post(accept_strand, kTok);
        if (more == kMoreInBurst) break;
        sock = tcp::socket(net::make_strand(ioc));
        acceptor.accept(sock, ec);
      }
      // The listen queue emptied, a burst ended or an accept failed: those
      // that waited behind a newcomer short of room are all in.
      endShortage();
      if (stopping.load()) co_return;
      if (!ec || ec == net::error::would_block || ec == net::error::try_again) continue;
      const int err = ec.value();
      if (ec.category() == net::error::get_system_category() &&
          (err == EINTR || err == ECONNABORTED || err == EPROTO)) {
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
      acceptor.close(ignore);
      trim_timer.cancel();
      co_return;
    }
  }

  // The session of a connection just accepted; null when it is gone already.
  std::shared_ptr<Session> newSession(tcp::socket sock) {
    // A fixed send buffer: the kernel would otherwise grow it to megabytes
    // for a peer that does not read.
    if (limits.send_buffer_bytes > 0) {
      const int want = limits.send_buffer_bytes;
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
    // Replies go out as they are written: with Nagle's rule a reply's last
    // small segment would wait for the client's acknowledgement of the one
    // before, which a client delays (about 40 ms), on every kept-alive and
    // pipelined request.
    error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    // Urgent bytes are read as request bytes. Left out of the stream, an
    // urgent byte that is the only one in order is skipped by every read
    // while the kernel, its receive memory short, reports the socket
    // readable: a waiting connection would wake without end.
    sock.set_option(net::socket_base::out_of_band_inline(true), ignore);
    auto s = std::make_shared<Session>(std::move(sock), now());
    s->remote_ip = peerAddress(s->stream.socket());
    if (!s->remote_ip.empty()) return s;
    s->stream.socket().close(ignore);
    return nullptr;
  }

  // A connection taken into the places: its session runs.
  void startSession(std::shared_ptr<Session> s) {
    s->accepted = now();
    // Reads without a wait give way to the network's own (readPart).
    error_code ignore;
    s->stream.socket().non_blocking(true, ignore);
    auto self = shared_from_this();
    net::co_spawn(s->stream.get_executor(), self->session(s), [self, s](std::exception_ptr) { self->release(*s); });
  }

  net::awaitable<void> trimLoop() {
    for (;;) {
      trim_timer.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await trim_timer.async_wait(kTok);
      if (ec || stopping.load()) co_return;
      regions.trim();
    }
  }

  // Arms limit to cancel the waits on sp's socket when it fires; the flag
  // returned is set then.
  static std::shared_ptr<bool> cancelling(net::steady_timer& limit, const std::shared_ptr<Session>& sp) {
    auto expired = std::make_shared<bool>(false);
    limit.async_wait([sp, expired](error_code ec) {
      if (ec) return;
      *expired = true;
      error_code ignore;
      sp->stream.socket().cancel(ignore);
    });
    return expired;
  }

  // Whether bytes, the client's end or an error wait to be read now.
  static bool bytesWaiting(Session& s) {
    char c;
    const ssize_t n = ::recv(s.stream.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Waits until the client sends something (or closes), without a buffer:
  // false when within passed first or the wait was cancelled. A wake with
  // nothing to read is waited past: the network threads can report the
  // readiness of bytes read meanwhile (a request that came with the
  // connect, read at once), and a kept-alive connection taken for sending
  // its next request would get that request's header time instead of the
  // idle time.
  net::awaitable<bool> waitReadable(std::shared_ptr<Session> sp, std::chrono::steady_clock::duration within) {
    net::steady_timer limit(sp->stream.get_executor(), within);
    const auto expired = cancelling(limit, sp);
    bool ready = false;
    while (!ready) {
      auto [ec] = co_await sp->stream.socket().async_wait(tcp::socket::wait_read, kTok);
      if (ec || *expired) break;
      ready = bytesWaiting(*sp);
    }
    limit.cancel();
    co_return ready && !*expired;
  }

  // Drops what the client sends for `within`, at most *budget bytes in all
  // (then it only waits): kPeerEnded when the client ended its side first,
  // kBroken when the connection broke or the wait was cancelled. The kernel
  // drops the bytes, never copied.
  net::awaitable<Drained> drainFor(const std::shared_ptr<Session>& sp, std::chrono::steady_clock::duration within,
                                   size_t* budget) {
    auto& sock = sp->stream.socket();
    net::steady_timer limit(sp->stream.get_executor(), within);
    const auto expired = cancelling(limit, sp);
    Drained out = Drained::kTime;
    while (!*expired) {
      if (*budget == 0) {
        net::steady_timer rest(sp->stream.get_executor(), limit.expiry());
        auto [ec] = co_await rest.async_wait(kTok);
        if (ec || !sock.is_open()) out = Drained::kBroken;
        break;
      }
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kTok);
      if (*expired) break;
      if (ec || !sock.is_open()) {
        out = Drained::kBroken;
        break;
      }
      // MSG_TRUNC: nothing is copied; the buffer is for the checked builds,
      // whose recv looks at it all the same.
      thread_local char sink[1u << 14];
      const ssize_t n =
          ::recv(sock.native_handle(), sink, std::min<size_t>(sizeof sink, *budget), MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        out = n == 0 ? Drained::kPeerEnded : Drained::kBroken;
        break;
      }
      *budget -= std::min<size_t>(*budget, static_cast<size_t>(n));
    }
    limit.cancel();
    co_return out;
  }

  // Ends a connection. When its side is to be shut (gently: a reply said
  // it closes) or reply bytes still wait for its client, its side is shut
  // and the connection kept, dropping what the client sends, until the
  // client has taken every reply byte (or the watch reset it at a reply's
  // time), then for a moment more so that the replies are not lost to a
  // reset for input left unread.
  net::awaitable<void> finish(const std::shared_ptr<Session>& sp, bool gently) {
    Session& s = *sp;
    auto& sock = s.stream.socket();
    s.awaiting_request = false;
    // A reply cut short (its connection broke) waits for no more than was
    // handed to the kernel.
    for (auto& due : s.dues) due.end = std::min(due.end, s.written);
    error_code ec;
    if (sock.is_open() && (gently || !allTaken(s))) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      s.shut = true;
      size_t budget = kDrainBytes;
      bool peer_ended = false;
      // Looked at soon, then less often: a client that reads takes the
      // last bytes at once.
      std::chrono::steady_clock::duration look = std::chrono::milliseconds(5);
      while (sock.is_open() && !allTaken(s)) {
        if (peer_ended) {
          net::steady_timer t(s.stream.get_executor(), look);
          co_await t.async_wait(kTok);
        } else if (const Drained d = co_await drainFor(sp, look, &budget); d == Drained::kBroken) {
          break;
        } else {
          peer_ended = d == Drained::kPeerEnded;
        }
        look = std::min<std::chrono::steady_clock::duration>(2 * look, std::chrono::seconds(1));
      }
      if (sock.is_open() && !peer_ended) co_await drainFor(sp, std::chrono::seconds(1), &budget);
    }
    s.watching = false;
    s.watch.cancel();
    sock.close(ec);
  }
  static constexpr size_t kDrainBytes = 1u << 20;

  // Hands the kernel what it takes of out at once, without waiting (none
  // on an error, which the next write meets again).
  static void sendNow(Session& s, Gather& out) {
    if (out.empty()) return;
    msghdr msg{};
    msg.msg_iov = out.iov();
    msg.msg_iovlen = out.iovCount();
    const ssize_t n = ::sendmsg(s.stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    s.written += static_cast<uint64_t>(n);
    out.consume(static_cast<size_t>(n));
  }

  // Hands out to the kernel, emptying it.
  net::awaitable<void> send(const std::shared_ptr<Session>& sp, Gather& out) {
    Session& s = *sp;
    // Not the stream's own time limit: that closes the socket at once, with
    // what the kernel holds still to be sent; the watch resets a client
    // that has not taken a reply in its time.
    s.stream.expires_never();
    while (!out.empty()) {
      auto [ec, n] = co_await s.stream.async_write_some(out.buffers(), kTok);
      if (ec) throw beast::system_error(ec);
      out.consume(n);
      s.written += n;
    }
  }

  // A byte range of a file, from the file to the socket.
  net::awaitable<void> sendFile(const std::shared_ptr<Session>& sp, const BodyPart& part) {
    Session& s = *sp;
    auto& sock = s.stream.socket();
    error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) throw beast::system_error(ec);
    auto off = static_cast<off_t>(part.offset);
    uint64_t left = part.length;
    while (left > 0) {
      const ssize_t n = ::sendfile(sock.native_handle(), part.file->fd(), &off,
                                   static_cast<size_t>(std::min<uint64_t>(left, 1u << 20)));
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        s.written += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTok);
        if (wec) throw beast::system_error(wec);
        continue;
      }
      // A file that shrank under us: the length is promised, so cut the
      // connection rather than send short.
      throw beast::system_error(n == 0 ? error_code(net::error::eof) : error_code(errno, beast::system_category()));
    }
  }

  // Writes resp out, due by deadline: the head with the body's bytes in
  // memory up to its first file part in one gather write when they fit the
  // send buffer, each file part from the kernel, then what follows it the
  // same way. With TCP_NODELAY (see newSession) nothing waits for the
  // client's acknowledgement.
  net::awaitable<void> writeReply(const std::shared_ptr<Session>& sp, Response& resp, bool head_request, bool close,
                                  base::SteadyTime deadline) {
    Session& s = *sp;
    const std::string head = renderHead(resp, head_request, close, httpDate(clock->Now()));
    const bool body = bodyAllowed(resp.status) && !head_request;
    replyDue(sp, head.size() + (body ? resp.BodySize() : 0), deadline);
    s.writing = true;
    Gather out;
    out.add(head);
    size_t part = resp.parts.size();
    Gather rest;
    if (body) {
      rest.add(resp.body);
      part = gatherParts(resp, 0, rest);
    }
    // A reply that fits the send buffer goes in one write. A larger one
    // goes head first: handed over in one call with its head, the kernel
    // queued more of it for clients that do not read.
    if (out.bytes() + rest.bytes() <= static_cast<size_t>(std::max(limits.send_buffer_bytes, 0))) {
      out.append(rest);
    }
    // Out of the order (as its handler's) until the kernel has what it
    // takes of the reply at once, without a wait in between: a newcomer
    // never cuts short a reply that a client takes as it comes.
    sendNow(s, out);
    progress(s);
    co_await send(sp, out);
    co_await send(sp, rest);
    while (part < resp.parts.size()) {
      co_await sendFile(sp, resp.parts[part]);
      part = gatherParts(resp, part + 1, out);
      co_await send(sp, out);
    }
    s.writing = false;
  }

  // Adds resp's parts from `first` on to out up to the next file part:
  // the index of that part (or the count of parts).
  static size_t gatherParts(const Response& resp, size_t first, Gather& out) {
    for (; first < resp.parts.size(); ++first) {
      const BodyPart& part = resp.parts[first];
      if (part.file) break;
      out.add(part.text);
      out.add(part.embedded);
    }
    return first;
  }

  net::awaitable<void> plainReply(const std::shared_ptr<Session>& sp, int status, std::string_view text) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    co_await writeReply(sp, r, false, true, now() + limits.reply);
  }

  net::awaitable<void> session(std::shared_ptr<Session> sp) {
    Session& s = *sp;
    bool gently = false;
    try {
      RequestMemory in(regions, limits);
      gently = co_await serveConnection(sp, in);
    } catch (const std::exception&) {
      // A broken connection or a reply that could not be written: drop it.
    }
    s.writing = false;
    co_await finish(sp, gently);
  }

  // Reads one request's headers (or body) on. What has come is read at
  // once, without a wait: a request that came whole is done with its
  // memory before another connection runs, so a crowd of them sending at
  // once holds a few regions, not one each.
  template <bool kHeaderOnly>
  net::awaitable<error_code> readPart(Session& s, RequestMemory& in, RequestParser& parser) {
    while (kHeaderOnly ? !parser.is_header_done() : !parser.is_done()) {
      error_code ec;
      http::read_some(s.stream.socket(), in, parser, ec);
      if (!ec) continue;
      if (ec != net::error::would_block && ec != net::error::try_again) co_return ec;
      auto [aec, n] = co_await http::async_read_some(s.stream, in, parser, kTok);
      if (aec) co_return aec;
    }
    co_return error_code{};
  }

  // A request read whole (its body possibly refused for its length), and
  // how its connection goes on after it.
  struct Arrived {
    Request req;
    bool keep_alive = false;
    bool head_request = false;
  };

  // Reads the next request into in and out of it. Nothing when the
  // connection ends: its client went, it was closed for room, or it sent
  // what cannot be read (answered 431 or 400 here). A coroutine of its own,
  // so that the parser's state lives only while a request is read.
  net::awaitable<std::optional<Arrived>> readRequest(const std::shared_ptr<Session>& sp, RequestMemory& in,
                                                     base::SteadyTime started) {
    Session& s = *sp;
    RequestParser parser(in);
    parser.bodyLimit(limits.max_body_bytes);
    s.stream.expires_after(until(started + limits.header));
    const error_code hec = co_await readPart<true>(s, in, parser);
    bool too_large = false;
    if (hec == http::error::body_limit) {
      too_large = true;
    } else if (hec == beast::error::timeout || hec == net::error::operation_aborted ||
               hec == http::error::end_of_stream || hec == net::error::eof || hec == net::error::connection_reset ||
               hec == net::error::bad_descriptor) {
      co_return std::nullopt;
    } else if (hec) {
      in.release();
      s.awaiting_request = false;
      const bool too_much = hec == http::error::header_limit || hec == http::error::buffer_overflow;
      co_await plainReply(sp, too_much ? 431 : 400,
                          too_much ? "431 Request Header Fields Too Large" : "400 Bad Request");
      // Answered at once, but closed only when its header time is up, what
      // it sends meanwhile dropped: a client refused again and again then
      // holds its place that long each time rather than turning the places
      // over. A stop closes it as any connection without a request.
      s.awaiting_request = true;
      size_t budget = kDrainBytes;
      co_await drainFor(sp, until(started + limits.header), &budget);
      co_return std::nullopt;
    }
    // A request whose headers arrived is answered, also during the stop.
    s.awaiting_request = false;
    if (!progress(s)) co_return std::nullopt;
    Arrived out;
    Request& req = out.req;
    parser.head(req);
    req.arrived = now();
    req.remote_ip = s.remote_ip;
    req.ctx = ctx;
    // How much of the body may be read, from its head: a larger one is not
    // read at all.
    size_t body_most = limits.max_body_bytes;
    if (body_limit && !too_large && !parser.is_done()) body_most = std::min(body_most, body_limit(req));
    parser.bodyLimit(body_most);
    if (!too_large && parser.content_length() && *parser.content_length() > body_most) too_large = true;
    if (!too_large && !parser.is_done()) {
      if (base::EqualFold(req.Header("Expect").value_or(""), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        s.stream.expires_after(until(started + limits.request));
        auto [cec, cn] = co_await net::async_write(s.stream, net::buffer(kContinue), kTok);
        s.written += cn;
        if (cec) co_return std::nullopt;
      }
      // While the body comes, only the request memory holds the request.
      req.target = std::string();
      req.headers = Headers();
      s.stream.expires_after(until(started + limits.request));
      const error_code bec = co_await readPart<false>(s, in, parser);
      if (bec == http::error::body_limit) {
        too_large = true;
      } else if (bec) {
        co_return std::nullopt;
      }
      parser.head(req);
    }
    s.stream.expires_never();
    if (!too_large) req.body = parser.body();
    req.body_too_large = too_large;
    // A request refused for its length may not have got to the end of its
    // headers: the connection ends after it either way.
    out.keep_alive = !too_large && parser.keep_alive();
    out.head_request = req.method == "HEAD";
    co_return out;
  }

  // The handler's answer to req, on the handler threads; a handler waiting
  // for something (see Resume) holds no thread meanwhile.
  net::awaitable<Response> handle(const std::shared_ptr<Session>& sp, Request& req) {
    Response resp;
    auto [serr] = co_await net::co_spawn(
        pool.get_executor(),
        [this, &req, &resp]() -> net::awaitable<void> {
          serve(req, resp);
          co_return;
        },
        kTok);
    while (!serr && resp.resume) {
      const std::shared_ptr<Resume> resume = std::move(resp.resume);
      auto wait = std::make_shared<net::steady_timer>(sp->stream.get_executor(), resume->within);
      if (resume->on_wait) {
        resume->on_wait([wait, ex = sp->stream.get_executor()] { net::post(ex, [wait] { wait->cancel(); }); });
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
    co_return resp;
  }

  // Serves the connection's requests in turn: true when the last reply
  // said the connection closes.
  net::awaitable<bool> serveConnection(const std::shared_ptr<Session>& sp, RequestMemory& in) {
    Session& s = *sp;
    size_t served = 0;
    for (;;) {
      if (stopping.load()) co_return false;
      s.awaiting_request = true;
      if (!in.holdsInput()) {
        // The first request has its header time from the accept; a later
        // one waits up to the idle time for its first byte. Meanwhile the
        // connection holds no request memory. A first request that came
        // with the connect is read at once: a new session starts within the
        // accept loop's turn (its strand is idle), so such a request is
        // being handled before a newcomer after it can close it for room,
        // also when the listen queue holds more newcomers than places.
        in.release();
        if (served > 0 || !bytesWaiting(s)) {
          if (!co_await waitReadable(sp, until(served == 0 ? s.accepted + limits.header : now() + limits.idle))) {
            co_return false;
          }
        }
      }
      if (!in.take()) co_return false;
      std::optional<Arrived> arrived = co_await readRequest(sp, in, served == 0 ? s.accepted : now());
      if (!arrived || !handling(s)) co_return false;
      // The handler and the reply need none of the request memory.
      in.setAside();
      const bool keep_alive = arrived->keep_alive, head_request = arrived->head_request;
      const base::SteadyTime headers_done = arrived->req.arrived;
      Response resp = co_await handle(sp, arrived->req);
      arrived.reset();
      if (resp.delay.count() > 0) {
        // A reply held back is not being handled meanwhile.
        if (!progress(s)) co_return false;
        net::steady_timer t(s.stream.get_executor(), resp.delay);
        co_await t.async_wait(kTok);
        if (!handling(s)) co_return false;
      }
      ++served;
      const bool close = !keep_alive || stopping.load() ||
                         served >= std::max<size_t>(limits.max_requests_per_connection, 1) ||
                         now() - s.accepted >= limits.connection_lifetime;
      // A handler allowed to run longer than the reply time: that time
      // counts from when its reply is ready.
      co_await writeReply(sp, resp, head_request, close, (resp.late_reply ? now() : headers_done) + limits.reply);
      if (!progress(s)) co_return false;
      if (close) {
        in.release();
        co_return true;
      }
    }
  }

  void cutIdle() {
    std::vector<std::shared_ptr<Session>> list;
    {
      base::MutexLock lk(mu);
      places.ForEach([&](Place* p) {
        if (auto s = static_cast<Session*>(p)->weak_from_this().lock()) list.push_back(std::move(s));
      });
    }
    for (auto& s : list) {
      net::post(s->stream.get_executor(), [s] {
        if (s->awaiting_request) {
          error_code ec;
          s->stream.socket().cancel(ec);
          s->stream.cancel();
        }
      });
    }
  }

  // At the end of the stop's grace: every connection still open is reset,
  // so that no reply bytes stay queued once the program is gone.
  void resetAll() {
    std::vector<std::shared_ptr<Session>> list;
    {
      base::MutexLock lk(mu);
      places.ForEach([&](Place* p) {
        if (auto s = static_cast<Session*>(p)->weak_from_this().lock()) list.push_back(std::move(s));
      });
    }
    for (auto& s : list) net::post(s->stream.get_executor(), [s] { resetSocket(s->stream.socket()); });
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
  net::co_spawn(impl->accept_strand, impl->trimLoop(), net::detached);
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
      p->trim_timer.cancel();
    });
    impl->cutIdle();
  }
  if (!impl->done.WaitFor(timeout)) {
    // Requests still running past the grace period are cut, and replies
    // still waiting for their clients dropped.
    impl->cancel();
    impl->resetAll();
    (void)impl->done.WaitFor(std::chrono::milliseconds(500));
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
  return impl_->places.Count();
}

size_t HttpServer::RequestMemories() const { return impl_ ? impl_->regions.inUse() : 0; }

size_t HttpServer::MappedRequestMemories() const { return impl_ ? impl_->regions.mapped() : 0; }

size_t HttpServer::MaxConnections() const { return impl_ ? impl_->placesInForce() : 0; }

}  // namespace webadmin::internal

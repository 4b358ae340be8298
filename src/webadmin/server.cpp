#include "webadmin/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/sync.h"
#include "base/text.h"

namespace webadmin {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(90);
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::string_view kNotReadyBody = "群管 Web 控制台尚未就绪，请稍后再试。\n";

using Clock = std::chrono::steady_clock;

}  // namespace

struct Server::State {
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  base::Event done;  // raised when the serving thread has ended
  std::mutex mu;     // guards thread
  std::thread thread;
  int port = 0;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Waits until fd is ready for events; false when the deadline passes or,
  // with watch_stop, when the server is told to stop.
  bool waitReady(int fd, short events, Clock::time_point deadline, bool watch_stop) const {
    for (;;) {
      if (watch_stop && stopping.load()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, watch_stop ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0) return true;
    }
  }

  void serveConnection(int fd) const {
    std::string head;
    char buf[4096];
    const auto header_deadline = Clock::now() + kHeaderTimeout;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeaderBytes) {
      if (!waitReady(fd, POLLIN, header_deadline, true)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const bool head_only = base::StartsWith(head, "HEAD ");
    std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "Content-Length: " +
        std::to_string(kNotReadyBody.size()) + "\r\n\r\n";
    if (!head_only) reply.append(kNotReadyBody);
    size_t sent = 0;
    const auto write_deadline = Clock::now() + kWriteTimeout;
    while (sent < reply.size()) {
      // A response already begun is finished, also during the shutdown.
      if (!waitReady(fd, POLLOUT, write_deadline, false)) return;
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }

  // Serves until stopped; an error return means serving broke down.
  std::optional<base::Error> serve() const {
    int backoff_ms = 5;
    while (!stopping.load()) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, 1000);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::SystemError("poll", "", errno);
      }
      if (stopping.load()) break;
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little and try again.
          std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
          backoff_ms = std::min(backoff_ms * 2, 1000);
          continue;
        }
        return base::SystemError("accept", "", err);
      }
      backoff_ms = 5;
      serveConnection(fd);
      ::close(fd);
    }
    return std::nullopt;
  }
};

base::Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<suite::Store> store,
                                                  std::shared_ptr<secretstore::Store> secrets,
                                                  std::shared_ptr<plugin::Manager> status, base::LoggerPtr logger,
                                                  std::string admin_token, config::Config cfg) {
  if (cfg.WebAdmin.Enabled && base::TrimSpace(admin_token).size() < 24) {
    return base::Fail("WebUI 管理令牌至少需要 24 个字符", base::ErrorKind::InvalidArgument);
  }
  std::shared_ptr<Server> s(new Server());
  s->store_ = std::move(store);
  s->secrets_ = std::move(secrets);
  s->status_ = std::move(status);
  s->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  s->admin_token_ = std::move(admin_token);
  s->cfg_ = std::move(cfg);
  return s;
}

Server::~Server() {
  if (!state_) return;
  (void)Shutdown(std::chrono::seconds(5));
  std::lock_guard lk(state_->mu);
  // A thread that is still busy keeps the state alive through its own pointer.
  if (state_->thread.joinable()) state_->thread.detach();
}

namespace {

base::Result<int> listenOn(const std::string& host, int64_t port, const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port", base::ErrorKind::InvalidArgument);
  }
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Fail("listen tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc),
                      base::ErrorKind::Io);
  }
  base::Error last("listen tcp " + address + ": no usable address", base::ErrorKind::Io);
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::SystemError("listen tcp", address + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::SystemError("listen tcp", address + ": bind", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, 128) != 0) {
      last = base::SystemError("listen tcp", address + ": listen", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::Fail(last);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

base::Status Server::Start() {
  const std::string address = cfg_.WebAddress();
  if (state_) return base::Fail("监听群管 Web 控制台 " + address + ": 已启动", base::ErrorKind::AlreadyExists);
  auto fd = listenOn(cfg_.WebAdmin.Host, cfg_.WebAdmin.Port, address);
  if (!fd) return base::FailWrap("监听群管 Web 控制台 " + address, fd.error());
  auto state = std::make_shared<State>();
  state->listen_fd = *fd;
  state->port = boundPort(*fd);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) {
    return base::FailWrap("监听群管 Web 控制台 " + address, base::SystemError("eventfd", "", errno));
  }
  state_ = state;
  logger_->Info("群管 Web 控制台已启动", {{"address", "http://" + address}});

  base::LoggerPtr log = logger_;
  FailureHandler on_failure = failureHandler;
  std::lock_guard lk(state->mu);
  state->thread = std::thread([state, log, on_failure] {
    base::RunGuarded(
        "群管 Web 控制台",
        [&] {
          auto err = state->serve();
          if (err && !state->stopping.load()) {
            log->Error("群管 Web 控制台停止", {{"error", *err}});
            if (on_failure) on_failure(*err);
          }
        },
        log.get());
    // Stop accepting at once; nothing else uses the listening socket.
    ::close(state->listen_fd);
    state->listen_fd = -1;
    state->done.Set();
  });
  return base::Ok();
}

base::Status Server::Shutdown(std::chrono::nanoseconds timeout) {
  auto state = state_;
  if (!state) return base::Ok();
  if (!state->stopping.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(state->wake_fd, &one, sizeof one);
  }
  if (!state->done.WaitFor(timeout)) return base::Fail(base::DeadlineExceededError());
  std::lock_guard lk(state->mu);
  if (state->thread.joinable()) state->thread.join();
  return base::Ok();
}

bool Server::Stopped() const {
  auto state = state_;
  return !state || state->done.IsSet();
}

int Server::BoundPort() const {
  auto state = state_;
  return state ? state->port : 0;
}

}  // namespace webadmin

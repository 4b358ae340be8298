// Authenticated GET of a small JSON route (/api/admin/profile) over 32
// keep-alive connections on loopback: requests per second and p99 latency of
// the console, and of the same route served by Python's http.server
// (ThreadingHTTPServer, HTTP/1.1) in the same run.
//   bench_console_http [seconds=5] [connections=32]  (the console takes at most 32 per address)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "webadmin/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts the same keep-alive GET load on the console and then on a Python child process, so both
// figures come from one machine and one client. The main function starts the console, logs in
// through an in-process call to get a bearer token, and bakes it into a request string that both
// servers receive. Each load thread owns one connection and repeats send and readResponse on it
// until the stop flag is set; the latencies are merged after the join. The Python child gets the
// token as an argument and reports its port through a pipe, so the token must exist before the
// fork.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so a small request leaves at once and its delay does not end up
  // in the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response with a Content-Length; false on a broken connection.
bool readResponse(int fd, std::string& buf) {
  // The buffer belongs to the caller and lives across calls: bytes read past the end of one
  // response stay in it as the start of the next. Each turn parses what is there first and
  // receives more only when the response is incomplete.
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Only these two spellings of the header are recognised. A match beyond the blank line lies
      // in the body and does not count.
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > end) return false;
      // 16 is the length of the header name with its colon and space.
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The 4 is the blank line's CRLF pair. With the header ending at offset 100 and a body of 50
      // bytes, the response is complete at 154 bytes.
      if (buf.size() >= end + 4 + len) {
        // Another status is reported like a broken connection and leaves the buffer as it is, so
        // the caller has to clear it.
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0 && buf.compare(0, 12, "HTTP/1.0 200") != 0) return false;
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed the connection, a negative value an error; either way the
    // response can't be completed.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct Result {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
  size_t errors = 0;
};

Result load(int port, const std::string& request, int seconds, int connections) {
  // One list per thread, sized before the threads start and never resized, so each thread appends
  // to its own without a lock.
  std::vector<std::vector<double>> lat(connections);
  std::atomic<size_t> errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectTo(port);
      if (fd < 0) {
        errors++;
        return;
      }
      std::string buf;
      // The flag is looked at only between requests, so a request under way when time runs out is
      // still finished and counted.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !readResponse(fd, buf)) {
          errors++;
          ::close(fd);
          // After a failure the stream may hold half a response, so the thread goes on with a new
          // connection and an empty buffer. The failed request adds to the errors but not to the
          // latencies.
          fd = connectTo(port);
          buf.clear();
          if (fd < 0) return;
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the join, so the time in which the last requests finish is part of the divisor,
  // just as those requests are part of the count.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.errors = errors;
  // With no sample there is nothing to index below; the rates stay 0 and the error count still
  // gets out.
  if (all.empty()) return r;
  r.rps = static_cast<double>(all.size()) / secs;
  r.p50_ms = all[all.size() / 2];
  // With 1,000 samples this is index 990 of the sorted list.
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// Binds port 0 and prints the port it got. The flush matters: stdout is a pipe here and would
// otherwise be buffered, leaving the parent waiting in its read. HTTP/1.1 keeps the connections
// open between requests.
constexpr const char* kPythonServer = R"PY(
import http.server, json, sys
TOKEN = sys.argv[1]
BODY = (json.dumps({"code": 0, "data": {"auth_required": True, "display_name": "Quorlin群管", "username": "admin"},
                    "message": "ok"}, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.headers.get("Authorization", "") != "Bearer " + TOKEN:
            self.send_response(401); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const std::string admin_token(32, 'k');

  config::Config cfg;
  cfg.WebAdmin.Host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which is read back through BoundPort.
  cfg.WebAdmin.Port = 0;
  auto made = webadmin::Server::New(nullptr, nullptr, nullptr, nullptr, admin_token, cfg);
  if (!made) return 1;
  auto server = *made;
  if (!server->Start()) return 1;
  std::string bearer;
  {
    webadmin::Request login;
    login.method = "POST";
    login.target = "/api/admin/login";
    login.headers = {{"Content-Type", "application/json"}};
    login.body = "{\"username\":\"admin\",\"password\":\"" + admin_token + "\"}";
    webadmin::Response resp;
    server->Handle(login, resp);
    const size_t at = resp.body.find("\"token\":\"");
    if (resp.status != 200 || at == std::string::npos) return 1;
    // 9 is the length of the matched key with its quotes and colon; the 64 characters after it are
    // taken as the token.
    bearer = resp.body.substr(at + 9, 64);
  }
  const std::string request =
      "GET /api/admin/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";

  // Python's http.server on a port it picks and prints.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::execl("/usr/bin/python3", "python3", "-c", kPythonServer, bearer.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. Unlike exit, _exit does not run the parent's exit handlers or
    // flush its copied buffers a second time.
    _exit(127);
  }
  ::close(pipefd[1]);
  char line[32] = {};
  // The parent has closed its own write end, so if the child dies without printing, this read
  // returns 0 instead of blocking, and the Python round is skipped.
  ssize_t n = ::read(pipefd[0], line, sizeof line - 1);
  const int py_port = n > 0 ? std::atoi(line) : 0;

  Result console = load(server->BoundPort(), request, seconds, connections);
  Result python = py_port > 0 ? load(py_port, request, seconds, connections) : Result{};
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  (void)server->Shutdown(std::chrono::seconds(5));

  std::printf("connections=%d seconds=%d\n", connections, seconds);
  std::printf("console      : %9.0f req/s  p50 %.3f ms  p99 %.3f ms  errors %zu\n", console.rps, console.p50_ms,
              console.p99_ms, console.errors);
  std::printf("python http  : %9.0f req/s  p50 %.3f ms  p99 %.3f ms  errors %zu\n", python.rps, python.p50_ms,
              python.p99_ms, python.errors);
  // Without a Python result there is nothing to divide by. A p99 ratio below 1 means the console
  // was the quicker one.
  if (python.rps > 0) {
    std::printf("ratio console/python: %.1fx req/s, p99 %.2fx\n", console.rps / python.rps,
                console.p99_ms / python.p99_ms);
  }
  return 0;
}

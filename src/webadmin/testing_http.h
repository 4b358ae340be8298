// A raw HTTP client for the console's unit tests: plain sockets to
// 127.0.0.1, so a test sends exactly the bytes it means to; and what the
// listener does with an answer that waits, for tests that call the console
// without it.
// Header-only, for *_test.cpp files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webadmin/http.h"

namespace webadmin::testing {

// A reply's body as sent, for replies without file parts: the body, then
// the parts' texts and embedded bytes.
inline std::string BodyOf(const Response& r) {
  std::string out = r.body;
  for (const auto& p : r.parts) out += p.text + std::string(p.embedded);
  return out;
}

// A socket connected to 127.0.0.1:port, or -1 when nothing listens there.
// A read gives up after 30 s: only a failing test waits that long.
inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a connection of its own: the whole answer, read until the
// server closes (empty when it gave none).
inline std::string request(int port, const std::string& text) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  // Large reads: a multi-megabyte answer must be read well within the
  // server's reply limit on a loaded machine.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Completes a Response that waits (see Resume) as the listener does, on
// this thread: waits for the wake-up or `within`, then runs `then`, until
// there is an answer.
inline void FinishResumes(Request& req, Response& resp) {
  while (resp.resume) {
    const std::shared_ptr<Resume> resume = std::move(resp.resume);
    struct Woken {
      std::mutex mu;
      std::condition_variable cv;
      bool set = false;
    };
    auto woken = std::make_shared<Woken>();  // the wake-up may come after this returns
    if (resume->on_wait) {
      resume->on_wait([woken] {
        std::lock_guard lk(woken->mu);
        woken->set = true;
        woken->cv.notify_all();
      });
    }
    {
      std::unique_lock lk(woken->mu);
      woken->cv.wait_for(lk, resume->within, [&] { return woken->set; });
    }
    resp = Response();
    resume->then(req, resp);
  }
}

}  // namespace webadmin::testing

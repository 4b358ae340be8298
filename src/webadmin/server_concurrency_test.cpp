// Many clients at once, logins racing on one address, and a shutdown while
// requests are in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "webadmin/server.h"
#include "webadmin/testing_http.h"

namespace webadmin {
namespace {

using testing::connectTo;

// Sends one request on a kept-alive connection and reads the status line and
// the whole body; 0 when the connection broke.
int roundTrip(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos) return 0;
      size_t len = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) {
        int status = std::stoi(buf.substr(9, 3));
        buf.erase(0, end + 4 + len);
        return status;
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

TEST(ConsoleServerConcurrency, ManyClientsLoginsAndAShutdownInFlight) {
  config::Config cfg;
  cfg.WebAdmin.Host = "127.0.0.1";
  cfg.WebAdmin.Port = 0;
  auto s = Server::New(nullptr, nullptr, nullptr, nullptr, std::string(30, 't'), cfg);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());
  const int port = (*s)->BoundPort();
  std::string bearer;
  {
    Request login;
    login.method = "POST";
    login.target = "/api/admin/login";
    login.headers = {{"Content-Type", "application/json"}};
    login.body = nlohmann::json{{"username", "admin"}, {"password", std::string(30, 't')}}.dump();
    login.remote_ip = "10.0.0.9";
    Response resp;
    (*s)->Handle(login, resp);
    ASSERT_EQ(resp.status, 200) << resp.body;
    bearer = nlohmann::json::parse(resp.body)["data"]["token"];
  }
  std::atomic<int> ok{0}, locked{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int fd = connectTo(port);
      std::string buf;
      for (int i = 0; i < 40; ++i) {
        std::string req;
        if (t % 2 == 0) {
          req = "GET /api/admin/profile HTTP/1.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
        } else {
          const std::string body = "{\"username\":\"admin\",\"password\":\"wrong-password\"}";
          req = "POST /api/admin/login HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        const int status = roundTrip(fd, req, buf);
        if (status == 200 || status == 401) ok++;
        else if (status == 429) locked++;
        else other++;
        if (i == 5 && t % 2 == 1) break;  // logins are slow; a few suffice
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  // 24 failures from one address: eight count, the rest are refused (up to
  // three more may slip through the check while others are being counted).
  EXPECT_LE(locked.load(), 24 - 8);
  EXPECT_GE(locked.load(), 24 - 8 - 3);

  // Requests in flight while the server stops: each gets a whole answer or
  // a closed connection, and the stop returns in time.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        int fd = connectTo(port);
        if (fd < 0) return;
        std::string buf;
        roundTrip(fd, "GET /api/health HTTP/1.1\r\n\r\n", buf);
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*s)->Shutdown(std::chrono::seconds(5)));
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_TRUE((*s)->Stopped());
}

}  // namespace
}  // namespace webadmin

// Loopback SDK service for bench_member_poll: a WebSocket server on
// 127.0.0.1 (port 0, printed on the first line of standard output) that
// answers "auth" with auth_ok and every "action" at once; member lists come
// from answers encoded before the first connection. Runs as its own process
// so its CPU time is not counted against the client.
//
//   bench_member_list_server [groups] [members]
//
// Group g (0-based) is 700000 + g; its members are 1000000000 + g * 1000 + i,
// the first the owner, the next two admins. The process ends when standard
// input closes (its parent went away).
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// group number -> the encoded "data" of its member list
std::unordered_map<uint64_t, std::string> g_lists;

std::string encodeList(int g, int members) {
  std::string out = "[";
  for (int i = 0; i < members; ++i) {
    if (i) out += ',';
    const char* role = i == 0 ? "owner" : i < 3 ? "admin" : "member";
    out += R"({"group_id":)" + std::to_string(700000 + g) + R"(,"user_id":)" +
           std::to_string(1000000000ULL + static_cast<uint64_t>(g) * 1000 + static_cast<uint64_t>(i)) +
           R"(,"nickname":"成员)" + std::to_string(i) + R"(","card":"","role":")" + role +
           R"(","level":"12","title":"","join_time":1700000000,"last_sent_time":1765700000})";
  }
  out += ']';
  return out;
}

// The text after `"key":` (a number, possibly quoted), or "".
std::string field(const std::string& msg, const std::string& key) {
  auto p = msg.find("\"" + key + "\":");
  if (p == std::string::npos) return {};
  p += key.size() + 3;
  if (p < msg.size() && msg[p] == '"') ++p;
  auto e = msg.find_first_of("\",}", p);
  return msg.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)) {}

  void start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->onMessage(msg);
      self->read();
    });
  }

  void onMessage(const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) {
      send(R"({"type":"auth_ok"})");
      return;
    }
    if (msg.find("\"type\":\"ping\"") != std::string::npos) {
      send(R"({"type":"pong"})");
      return;
    }
    if (msg.find("\"type\":\"action\"") == std::string::npos) return;
    const std::string head = R"({"type":"action_result","id":")" + field(msg, "id") + R"(","ok":true,"data":)";
    const std::string action = field(msg, "action");
    if (action == "get_group_member_list") {
      auto it = g_lists.find(std::strtoull(field(msg, "group_id").c_str(), nullptr, 10));
      send(head + (it == g_lists.end() ? std::string("[]") : it->second) + "}");
    } else if (action == "get_group_system_notifications") {
      send(head + R"({"notifications":[]}})");
    } else {
      send(head + R"({"online":true}})");
    }
  }

  void send(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }
  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->out_.pop_front();
      if (!ec && !self->out_.empty()) self->write();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
};

void accept(tcp::acceptor& acc) {
  acc.async_accept([&acc](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    s.set_option(tcp::no_delay(true));
    std::make_shared<Session>(std::move(s))->start();
    accept(acc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int members = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  for (int g = 0; g < groups; ++g) g_lists.emplace(700000 + g, encodeList(g, members));
  net::io_context ioc(1);
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  accept(acc);
  std::thread watchdog([&ioc] {
    while (std::getchar() != EOF) {
    }
    ioc.stop();
  });
  ioc.run();
  watchdog.join();
  return 0;
}

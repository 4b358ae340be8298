// Loopback load generator for the intake and member-poll benchmarks: a
// WebSocket server on 127.0.0.1 (port 0, printed on the first line of
// standard output) that plays the SDK service as fast as it can. Runs as its
// own process so its CPU time is not counted against the client.
//
//   bench_load_generator [groups members]
//
// Per connection, chosen by the request target:
//   /events?n=N  answer "auth" with auth_ok, then send N group-message event
//                frames (pre-encoded, written in large batches), then stay.
//   anything else  answer "auth" with auth_ok, "ping" with pong and every
//                "action" at once; get_group_member_list from member lists
//                encoded before the first connection: group g (0-based) of
//                `groups` is 700000 + g, its members 1000000000 + g * 1000 + i,
//                the first the owner, the next two admins.
// The process ends when standard input closes (its parent went away).
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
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

// The answer's data for one action.
std::string actionData(const std::string& msg) {
  const std::string action = field(msg, "action");
  if (action == "get_group_member_list") {
    auto it = g_lists.find(std::strtoull(field(msg, "group_id").c_str(), nullptr, 10));
    return it == g_lists.end() ? "[]" : it->second;
  }
  if (action == "get_group_system_notifications") return R"({"notifications":[]})";
  if (action == "get_status") return R"({"online":true})";
  return R"({"message_id":"1"})";
}

std::string eventPayload(uint64_t i) {
  uint64_t group = 600000000 + (i % 1000);
  uint64_t user = 100000000 + (i % 5000);
  std::string text = "今天的群活动大家都来参加一下 hello world #" + std::to_string(i);
  return std::string(R"({"type":"event","data":{"post_type":"message","message_type":"group","sub_type":"normal",)") +
         R"("time":1765700000,"self_id":3000000001,"group_id":)" + std::to_string(group) +
         R"(,"message_id":")" + std::to_string(i) + R"(","user_id":)" + std::to_string(user) +
         R"(,"msg_seq":)" + std::to_string(i + 1) + R"(,"msg_random":)" + std::to_string(1000003 * (i + 7)) +
         R"(,"sender":{"user_id":)" + std::to_string(user) +
         R"(,"nickname":"群友小明","card":"二组-小明","role":"member","level":"12"},)" +
         R"("message":[{"type":"text","data":{"text":")" + text + R"("}},{"type":"at","data":{"qq":"3000000001"}}],)" +
         R"("raw_message":")" + text + R"([CQ:at,qq=3000000001]","font":0}})";
}

// One unmasked server-to-client text frame.
void appendFrame(std::string& out, const std::string& payload) {
  out.push_back(static_cast<char>(0x81));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  out += payload;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)) {}

  void start() {
    beast::http::async_read(ws_.next_layer(), buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->target_ = std::string(self->req_.target());
      self->ws_.async_accept(self->req_, [self](beast::error_code ec2) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->onMessage(msg);
    });
  }

  void onMessage(const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) {
      send(R"({"type":"auth_ok"})");
      if (target_.rfind("/events", 0) == 0) {
        auto pos = target_.find("n=");
        events_left_ = pos == std::string::npos ? 100000 : std::strtoull(target_.c_str() + pos + 2, nullptr, 10);
        blast_pending_ = true;
        return;  // no reading any more: the raw writes own the socket
      }
    } else if (msg.find("\"type\":\"ping\"") != std::string::npos) {
      send(R"({"type":"pong"})");
    } else if (msg.find("\"type\":\"action\"") != std::string::npos) {
      send(R"({"type":"action_result","id":")" + field(msg, "id") + R"(","ok":true,"data":)" + actionData(msg) + "}");
    }
    read();
  }

  void send(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }
  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) return;
      if (!self->out_.empty()) return self->write();
      if (self->blast_pending_) {
        self->blast_pending_ = false;
        self->blast();
      }
    });
  }

  // Frames go straight to the socket in batches of pre-encoded frames.
  void blast() {
    if (events_left_ == 0) {
      // Stay connected: the client decides when the connection ends.
      keep_ = shared_from_this();
      return;
    }
    batch_.clear();
    uint64_t n = std::min<uint64_t>(events_left_, 512);
    for (uint64_t i = 0; i < n; ++i) appendFrame(batch_, eventPayload(next_++));
    events_left_ -= n;
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(batch_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->blast();
                     });
  }

  websocket::stream<tcp::socket> ws_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer buf_;
  std::string target_;
  std::deque<std::string> out_;
  std::string batch_;
  uint64_t events_left_ = 0;
  uint64_t next_ = 1;
  bool blast_pending_ = false;
  std::shared_ptr<Session> keep_;  // a deliberate cycle: lives until the process ends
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
  const int groups = argc > 1 ? std::max(0, std::atoi(argv[1])) : 0;
  const int members = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  for (int g = 0; g < groups; ++g) g_lists.emplace(700000 + g, encodeList(g, members));
  net::io_context ioc(1);
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  accept(acc);
  std::thread watchdog([&ioc] {
    // Ends with the parent: its end of our standard input closes.
    while (std::getchar() != EOF) {
    }
    ioc.stop();
  });
  ioc.run();
  watchdog.join();
  return 0;
}

// The WebSocket connection against a scripted peer: the fake service, or a
// plain socket server that writes raw frames.
#include "sdk/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/testing_log.h"
#include "sdk/testing_service.h"
#include "sdk/ws_frame.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::WaitUntil;

// Each case makes one handler throw on the I/O thread and expects one counted exception and one
// log line naming the task, with the process still running. The message case throws on "hello";
// the end case lets "hello" through and throws when the peer drops the link.
TEST(ConnectionTest, ThrowingHandlersAreCountedAndLogged) {
  struct Case {
    std::string name;
    bool message_throws;
    // Text the log line must carry; it tells which of the two handlers the exception came from.
    std::string task;
  };
  for (const Case& c : {Case{"message handler", true, "task=sdk-connection-read"},
                        Case{"end handler", false, "task=sdk-connection-end"}}) {
    FakeService svc(nullptr);
    base::testing::LogCapture lines;
    DialOptions o;
    o.log = lines.logger(base::LogLevel::Info);
    auto conn = Connection::Dial(base::Background(), svc.url(), o, nullptr);
    ASSERT_TRUE(conn) << conn.error().message();
    // Taken after the dial, and just the growth from here is compared, so exceptions counted by an
    // earlier case or test do not matter.
    uint64_t before = base::GuardedPanicCount();
    std::atomic<int> ends{0};
    (*conn)->StartReading(
        [&](std::string_view) -> bool {
          if (c.message_throws) throw std::runtime_error("handler bug");
          return true;
        },
        [&](const base::Error&) {
          // Counted before the throw, so the end case still shows one run.
          ++ends;
          if (!c.message_throws) throw std::runtime_error("handler bug");
        });
    // Once the service has read a message, its side of the upgrade is done
    // and what it sends goes out.
    ASSERT_TRUE((*conn)->Write("hi"));
    ASSERT_TRUE(WaitUntil([&] { return !svc.received().empty(); }));
    svc.lastPeer()->send("hello");
    // The drop makes the reading fail, which is what calls the end handler. The message case needs
    // no drop, because its handler throws on "hello".
    if (!c.message_throws) svc.lastPeer()->drop();
    ASSERT_TRUE(WaitUntil([&] { return base::GuardedPanicCount() - before == 1; })) << c.name;
    (*conn)->Shutdown();
    // Checked again after Shutdown has waited for the I/O thread: a second exception during the
    // shutdown would show here, and the log text read below is complete.
    EXPECT_EQ(base::GuardedPanicCount() - before, 1u) << c.name;
    // A message handler that threw stops the reading without the end handler.
    EXPECT_EQ(ends.load(), c.message_throws ? 0 : 1) << c.name;
    std::string log = lines.text();
    EXPECT_NE(log.find("后台任务异常"), std::string::npos) << log;
    EXPECT_NE(log.find(c.task), std::string::npos) << log;
    EXPECT_NE(log.find("panic=\"handler bug\""), std::string::npos) << log;
  }
}

// One client at a time on 127.0.0.1: answers the upgrade, then writes the
// bytes a test gives and reads the client's frames.
class RawServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back for
  // url(). Listening starts here, so a client may connect before accept() is called; the
  // connection waits in the backlog.
  RawServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?x=1"; }

  // Accepts a client and reads its upgrade request; answer(key) is written
  // back (with first_bytes right behind it, in the same write).
  std::string accept(const std::function<std::string(const std::string& key)>& answer,
                     const std::string& first_bytes = "") {
    // Blocks with no time limit until a client connects, and the client's Dial in turn waits for
    // the answer sent below. The two must therefore run on different threads.
    fd_ = ::accept(lfd_, nullptr, nullptr);
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!fill(req)) return req;
    }
    std::string key;
    auto k = req.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
    // line. Without the header the key stays empty and the answer is built from that.
    if (k != std::string::npos) key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
    send(answer(key) + first_bytes);
    return req;
  }
  static std::string Accepted(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws::AcceptFor(key) + "\r\n\r\n";
  }

  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed socket into an error instead of a signal that would kill the test process; the
      // error ends the call silently, which a test that closes in mid-burst relies on.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Ends the server's sending side alone; frames from the client can still be read.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next frame from the client, unmasked: opcode and payload; nullopt on
  // end of stream, an unmasked frame or 10 s of silence.
  std::optional<std::pair<int, std::string>> readFrame() {
    while (true) {
      // in_ may hold part of a frame or several frames. A whole one is cut off the front and the
      // rest kept for the next call; otherwise more bytes are read and the header is parsed again
      // from the start.
      if (in_.size() >= 2) {
        auto u = reinterpret_cast<const unsigned char*>(in_.data());
        if ((u[1] & 0x80) == 0) return std::nullopt;
        size_t len = u[1] & 0x7f, header = 2;
        // 126 and 127 announce a longer length field of 2 or 8 bytes. If that field has not fully
        // arrived, len keeps its marker value and the size check below fails: with 3 bytes in
        // hand, 4 + 4 + 126 = 134 are asked for, so the loop reads on.
        if (len == 126) {
          header = 4;
          if (in_.size() >= 4) len = static_cast<size_t>(u[2] << 8 | u[3]);
        } else if (len == 127) {
          header = 10;
          if (in_.size() >= 10) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | u[i];
          }
        }
        if (in_.size() >= header + 4 + len) {
          std::string payload(len, '\0');
          // The four mask bytes follow the header and repeat over the payload. For 70000 bytes the
          // header is 10, so the mask is at 10 to 13 and the payload starts at 14.
          for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(u[header + 4 + i] ^ u[header + i % 4]);
          int op = u[0] & 0x0f;
          in_.erase(0, header + 4 + len);
          return std::make_pair(op, payload);
        }
      }
      if (!fill(in_)) return std::nullopt;
    }
  }

 private:
  // Appends what one read gives, up to 64 KiB. The 10 s limit applies to each wait, not to a whole
  // frame; a timeout, an error and the end of the stream all return false alike.
  bool fill(std::string& into) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  int lfd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string in_;
};

// Builds an unmasked frame, as a server must send it. first holds the final-frame bit and the
// opcode: 0x81 text, 0x88 close, 0x89 ping. The payload may be at most 65535 bytes, since there is
// no 8-byte length form here; 200 bytes give the length bytes 126, 0, 200.
std::string ServerFrame(uint8_t first, const std::string& payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + payload;
}

// A dialed connection whose messages and end text are recorded.
struct Recorder {
  std::shared_ptr<Connection> conn;
  std::mutex mu;
  std::vector<std::string> messages;
  std::optional<std::string> end;
  // Gets the number of messages so far, this one included, and its result decides whether the
  // reading goes on. Set it before start(): the I/O thread reads it without the lock.
  std::function<bool(size_t)> on_message = [](size_t) { return true; };

  // The handlers keep a pointer to this recorder, so it must stay in place until the reading has
  // ended.
  void start() {
    conn->StartReading(
        [this](std::string_view m) {
          size_t n;
          {
            std::lock_guard lk(mu);
            messages.emplace_back(m);
            n = messages.size();
          }
          // Called after the lock is released, so the callback may use count() or close the
          // connection without a deadlock on mu.
          return on_message(n);
        },
        [this](const base::Error& e) {
          std::lock_guard lk(mu);
          end = e.message();
        });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
  std::optional<std::string> ended() {
    std::lock_guard lk(mu);
    return end;
  }
};

std::shared_ptr<Connection> DialRaw(RawServer& srv, const std::string& first_bytes = "",
                                    std::string* request = nullptr) {
  // Dial returns once the upgrade is answered, so it runs on a second thread while this one plays
  // the server. A failed dial is reported here and gives null, which callers check.
  auto dialed =
      std::async(std::launch::async, [&] { return Connection::Dial(base::Background(), srv.url(), {}, nullptr); });
  std::string req = srv.accept(RawServer::Accepted, first_bytes);
  if (request != nullptr) *request = req;
  auto conn = dialed.get();
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? *conn : nullptr;
}

TEST(ConnectionTest, UpgradeRequestAndAnswerChecks) {
  RawServer srv;
  std::string req;
  auto conn = DialRaw(srv, "", &req);
  ASSERT_TRUE(conn);
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /ws?x=1 HTTP/1.1");
  for (const char* h :
       {"Host: 127.0.0.1:", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "Sec-WebSocket-Version: 13\r\n"}) {
    EXPECT_NE(req.find(h), std::string::npos) << h << " in " << req;
  }
  EXPECT_EQ(req.find("Sec-WebSocket-Extensions"), std::string::npos);
  conn->Shutdown();

  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
    int status;
  };
  const Case cases[] = {
      {"wrong accept",
       [](const std::string&) {
         // An answer of the right form, but computed for a key other than the one the client sent.
         return RawServer::Accepted("c29tZSBvdGhlciBrZXkgISE=");
       },
       "websocket handshake: The WebSocket handshake Sec-WebSocket-Accept field is invalid", 0},
      {"no upgrade token",
       [](const std::string& key) {
         std::string a = RawServer::Accepted(key);
         // 18 is the length of "Upgrade: websocket"; the rest of the answer stays correct, so just
         // this header can cause the refusal.
         return a.replace(a.find("Upgrade: websocket"), 18, "Upgrade: h2c");
       },
       "websocket handshake: The WebSocket handshake Upgrade field is missing the websocket token", 0},
      {"declined",
       [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno"); },
       "websocket handshake: The WebSocket handshake was declined by the remote peer", 403},
  };
  for (const Case& c : cases) {
    RawServer bad;
    // Starts at a value no case expects, so a 0 shows that Dial wrote it.
    int status = -1;
    auto dialed =
        std::async(std::launch::async, [&] { return Connection::Dial(base::Background(), bad.url(), {}, &status); });
    bad.accept(c.answer);
    auto got = dialed.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(ConnectionTest, BurstArrivesWholeAndInOrderAndPingsAreAnswered) {
  RawServer srv;
  // The first frames ride in the same packet as the upgrade answer.
  std::string burst;
  const int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    // Payloads run from 2 to 305 bytes, so both length forms of ServerFrame occur and frame
    // borders fall at shifting places in the client's reads.
    burst += ServerFrame(0x81, "m" + std::to_string(i) + std::string(static_cast<size_t>(i % 300), '.'));
    if (i == 5000) burst += ServerFrame(0x89, "ping-1");
  }
  // These 100 bytes are exactly the frames m0 to m10 (85 bytes for the first ten, 15 for m10).
  // They can reach the client before StartReading and must be kept for it.
  auto conn = DialRaw(srv, burst.substr(0, 100));
  ASSERT_TRUE(conn);
  Recorder rec;
  rec.conn = conn;
  rec.start();
  srv.send(burst.substr(100));
  // The client has written no message yet, so its first frame must be the pong, with the ping's
  // payload returned.
  auto pong = srv.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, ws::kPong);
  EXPECT_EQ(pong->second, "ping-1");
  // 20000 messages take seconds to hand out under a sanitizer.
  ASSERT_TRUE(WaitUntil([&] { return rec.count() == kCount; }, 30s)) << rec.count();
  {
    std::lock_guard lk(rec.mu);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(rec.messages[static_cast<size_t>(i)],
                "m" + std::to_string(i) + std::string(static_cast<size_t>(i % 300), '.'));
    }
  }
  // Writes go out masked, in order.
  ASSERT_TRUE(conn->Write("one"));
  // Over 65535 bytes, so the client has to use the 8-byte length form.
  conn->WriteNoWait(std::string(70000, 'w'));
  auto a = srv.readFrame(), b = srv.readFrame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->second, "one");
  EXPECT_EQ(b->second, std::string(70000, 'w'));
  conn->Shutdown();
  // Shutdown returns after the end handler has run, so no wait is needed before this check.
  EXPECT_EQ(rec.ended(), "Operation canceled");
}

TEST(ConnectionTest, PeerCloseAndProtocolErrorsEndTheReading) {
  struct Case {
    std::string name;
    std::string wire;
    std::string end;
    std::optional<std::string> answer;  // the client's close payload
  };
  // Close payloads start with a two-byte code: 03 e9 is 1001, 03 ea 1002, 03 ef 1007, 03 f1 1009.
  // A peer's close is answered with its code but not its reason. "bye" is a literal of its own
  // because its b would be read as one more hex digit of \xe9. The masked frame needs its explicit
  // length of 7, as it contains zero bytes.
  const Case cases[] = {
      {"close with reason",
       ServerFrame(0x88,
                   "\x03\xe9"
                   "bye"),
       "websocket: close 1001 bye", std::string("\x03\xe9")},
      {"empty close", ServerFrame(0x88, ""), "websocket: close 0", std::string()},
      {"masked frame", std::string("\x81\x81\0\0\0\0x", 7), "The WebSocket frame was masked", std::string("\x03\xea")},
      {"invalid utf8", ServerFrame(0x81, "\xc3\x28"), "The WebSocket frame payload was not valid utf8",
       std::string("\x03\xef")},
      {"over the limit", ServerFrame(0x81, std::string(200, 'x')),
       "The WebSocket message exceeded the locally configured limit", std::string("\x03\xf1")},
      {"end of stream", "", "End of file", std::nullopt},
  };
  for (const Case& c : cases) {
    RawServer srv;
    auto dialed = std::async(std::launch::async, [&] {
      DialOptions o;
      // Well above the 6 bytes of "before" and below the 200 of the oversized message.
      o.read_limit = 100;
      return Connection::Dial(base::Background(), srv.url(), o, nullptr);
    });
    srv.accept(RawServer::Accepted);
    auto conn = dialed.get();
    ASSERT_TRUE(conn) << c.name;
    Recorder rec;
    rec.conn = *conn;
    rec.start();
    // The good message and the failing bytes go out together: the message must still be delivered,
    // and nothing after it, so the count below is 1.
    srv.send(ServerFrame(0x81, "before") + c.wire);
    if (c.wire.empty()) srv.shutdownWrite();
    auto frame = srv.readFrame();
    if (c.answer) {
      ASSERT_TRUE(frame) << c.name;
      EXPECT_EQ(frame->first, ws::kClose) << c.name;
      EXPECT_EQ(frame->second, *c.answer) << c.name;
    }
    // After its close frame, the client closes the socket.
    EXPECT_FALSE(srv.readFrame()) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return rec.ended().has_value(); })) << c.name;
    EXPECT_EQ(rec.ended(), c.end) << c.name;
    EXPECT_EQ(rec.count(), 1u) << c.name;
    // A write after the end must return an error rather than wait.
    EXPECT_FALSE((*conn)->Write("late")) << c.name;
  }
}

TEST(ConnectionTest, WriteCloseWaitsForThePeersCloseFrame) {
  RawServer srv;
  auto conn = DialRaw(srv);
  ASSERT_TRUE(conn);
  Recorder rec;
  rec.conn = conn;
  rec.start();
  // WriteClose blocks until the handshake is over, so it runs on its own thread while the test
  // plays the peer.
  auto closing =
      std::async(std::launch::async, [&] { return conn->WriteClose(1000, "shutdown", std::chrono::seconds(10)); });
  auto frame = srv.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, ws::kClose);
  EXPECT_EQ(frame->second, "\x03\xe8" "shutdown");
  // Messages still arrive until the peer's close frame; no pong follows our close frame.
  srv.send(ServerFrame(0x81, "still here") + ServerFrame(0x89, "p"));
  // Shows that the client still reads after sending its own close frame.
  ASSERT_TRUE(WaitUntil([&] { return rec.count() == 1; }));
  // Read past our close frame; 50 ms more for a close wrongly ended by it.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  srv.send(ServerFrame(0x88, "\x03\xe8"));
  auto closed = closing.get();
  EXPECT_TRUE(closed) << closed.error().message();
  // A pong for "p" or a second close frame would be returned here, so an empty result shows that
  // neither was sent.
  EXPECT_FALSE(srv.readFrame());
  // The reading ends on the connection's thread just after WriteClose returns.
  ASSERT_TRUE(WaitUntil([&] { return rec.ended().has_value(); }));
  EXPECT_EQ(rec.ended(), "websocket: close 1000");
  EXPECT_EQ(rec.count(), 1u);
  conn->Shutdown();
}

TEST(ConnectionTest, CloseDuringABurstStopsTheReading) {
  RawServer srv;
  auto conn = DialRaw(srv);
  ASSERT_TRUE(conn);
  Recorder rec;
  rec.conn = conn;
  rec.on_message = [&](size_t n) {
    // Runs on the I/O thread, where Close is allowed but Shutdown is not. The callback still
    // returns true, so it is Close that stops the reading and the end handler gets to run.
    if (n == 10) conn->Close();
    return true;
  };
  rec.start();
  std::string burst;
  for (int i = 0; i < 50000; ++i) burst += ServerFrame(0x81, "x");
  srv.send(burst);
  ASSERT_TRUE(WaitUntil([&] { return rec.ended().has_value(); }));
  EXPECT_EQ(rec.ended(), "Operation canceled");
  // The close waits at most for the messages of one turn.
  EXPECT_LT(rec.count(), 10u + 64u);
  conn->Shutdown();
}

}  // namespace
}  // namespace sdk

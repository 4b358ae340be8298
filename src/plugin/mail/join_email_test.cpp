/*
 * Tests the mail side of the join and leave notices, from text building up to a real SMTP
 * dialogue. Message tests build a mail with a fixed time and compare it line by line;
 * configuration tests write settings and secrets into temporary stores and read back the merged
 * result or the error. The SMTP tests start a scripted server with a test CA, send to it and then
 * read the protocol steps from the server's log. The lane tests drive the bounded job queue with
 * promises and atomics. The process time zone must be set before a Date header is compared, and
 * the CA variable before a TLS connection is made.
 */
#include "plugin/mail/join_email.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/text.h"
#include "datastore/store.h"
#include "httpclient/smtp.h"
#include "secretstore/store.h"
#include "suite/join_email.h"

// TestCA only; the HTTP test server itself is not used here.
#define ZV_TEST_SERVER_PY ""
#include "httpclient/testing_server.h"

extern char** environ;

namespace plugin::mail {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Pins the process to UTC+8, because the expected Date header ends in +0800 whatever zone the
// machine has. POSIX zone strings count the offset westwards, so CST-8 lies eight hours ahead of
// UTC.
struct ZoneEnv : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    // setenv alone changes just the environment; tzset makes the C library's time functions take
    // the new zone.
    tzset();
  }
};
// Registration happens during static initialisation, before the tests run, and the variable exists
// for that side effect. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnv);

// 2027-01-13 10:00:00 +0800, a Wednesday.
const base::SystemTime kNow = base::FromUnixSeconds(1'799'805'600);

joinEmailSettings settings() {
  joinEmailSettings s;
  s.Host = "127.0.0.1";
  s.Port = 587;
  s.Sender = "ops@example.com";
  s.SenderName = "Quorlin群管";
  s.Password = "s3cret-Pw";
  return s;
}

// Splits on CRLF, so a line break at the end of a message would change the line counts the tests
// assert.
std::vector<std::string> lines(const std::string& s) { return base::Split(s, "\r\n"); }

// Decodes "=?UTF-8?q?...?=" words separated by blanks.
std::string decodeWords(const std::string& header) {
  // The blanks between words are separators and add nothing to the result; a blank of the text
  // itself arrives as an underscore or as an escape.
  std::string out;
  for (const auto& word : base::Split(header, " ")) {
    // 75 characters is the RFC 2047 limit for one encoded word, delimiters included.
    EXPECT_LE(word.size(), 75u) << word;
    const std::string open = "=?UTF-8?q?";
    EXPECT_EQ(word.rfind(open, 0), 0u) << word;
    // Cuts the 10 characters of the opening and the 2 of the closing "?=". A word of 16 characters
    // such as "=?UTF-8?q?a=E7?=" leaves the 4 characters "a=E7".
    std::string body = word.substr(open.size(), word.size() - open.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '_') {
        out += ' ';
      } else if (body[i] == '=') {
        // Two hex digits give one byte, so "=E7" becomes 0xE7. Bytes are joined across words,
        // which lets a multi-byte character come together again. The skip of 2 and the loop's own
        // step pass the three characters.
        out += char(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += body[i];
      }
    }
  }
  return out;
}

TEST(JoinEmailMessageTest, HeadersAndBody) {
  auto s = settings();
  std::string html(102, 'a');  // 136 base64 characters
  std::string msg = buildJoinEmailMessage("Quorlin群管通知 - 入群通知", html, s, kNow);
  auto l = lines(msg);
  // Seven headers, the blank line and two body lines make ten.
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[0], "From: =?UTF-8?q?Quorlin=E7=BE=A4=E7=AE=A1?= <ops@example.com>");
  EXPECT_EQ(l[1], "To: ops@example.com");
  // "Subject: " is 9 characters long, hence the substr(9) on the next check.
  ASSERT_EQ(l[2].rfind("Subject: ", 0), 0u);
  EXPECT_EQ(decodeWords(l[2].substr(9)), "Quorlin群管通知 - 入群通知");
  EXPECT_EQ(l[3], "Date: Wed, 13 Jan 2027 10:00:00 +0800");
  EXPECT_EQ(l[4], "MIME-Version: 1.0");
  EXPECT_EQ(l[5], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(l[6], "Content-Transfer-Encoding: base64");
  EXPECT_EQ(l[7], "");
  // The body is wrapped at 76 characters, the MIME limit: 136 characters give one line of 76 and
  // one of 60.
  EXPECT_EQ(l[8].size(), 76u);
  EXPECT_EQ(l[9].size(), 60u);
  EXPECT_EQ(l[8].substr(0, 8), "YWFhYWFh");

  // 114 bytes are 38 groups of three, so 152 characters, exactly two full lines. This is the edge
  // where a wrapper could add an empty third line.
  msg = buildJoinEmailMessage("plain subject", std::string(114, 'b'), s, kNow);  // 152 characters
  l = lines(msg);
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[2], "Subject: plain subject");
  EXPECT_EQ(l[8].size(), 76u);
  EXPECT_EQ(l[9].size(), 76u);
  // The message ends with its last body line; the SMTP test further down relies on this when it
  // adds one line break itself.
  EXPECT_NE(msg.substr(msg.size() - 2), "\r\n");

  // Padding and a page of one character.
  l = lines(buildJoinEmailMessage("x", "A", s, kNow));
  EXPECT_EQ(l.back(), "QQ==");
}

// The sender name has three written forms: bare when it is simple, quoted with backslash escapes
// when it holds special characters, and an encoded word when it holds control characters, so that
// CR and LF become =0D=0A.
TEST(JoinEmailMessageTest, SenderNames) {
  auto s = settings();
  struct Case {
    std::string name, from;
  } cases[] = {
      {"Ops Team", "From: Ops Team <ops@example.com>"},
      {"Ops, Inc. \"HQ\"", "From: \"Ops, Inc. \\\"HQ\\\"\" <ops@example.com>"},
      {"evil\r\nBcc: x@y.z", "From: =?UTF-8?q?evil=0D=0ABcc=3A_x=40y=2Ez?= <ops@example.com>"},
  };
  for (const auto& c : cases) {
    s.SenderName = c.name;
    auto l = lines(buildJoinEmailMessage("s", "<p>", s, kNow));
    ASSERT_EQ(l.size(), 9u) << c.name;  // a CR/LF in the name adds no header
    EXPECT_EQ(l[0], c.from);
  }
  // Long subjects are split into words of at most 75 characters.
  std::string subject;
  // Three UTF-8 bytes per character make 120 bytes, or 360 characters once escaped. A word has
  // room for 75 - 12 = 63 of them, so at least six words are needed.
  for (int i = 0; i < 40; ++i) subject += "群";
  // Taking the single line at index 2 also checks that the words stand on one header line,
  // separated by blanks; a folded header would lose its rest here and fail the comparison below.
  std::string header = lines(buildJoinEmailMessage(subject, "x", s, kNow))[2].substr(9);
  EXPECT_GT(base::Split(header, " ").size(), 1u);
  EXPECT_EQ(decodeWords(header), subject);
}

// A display name and angle brackets are stripped and outer blanks trimmed, while a line break, an
// inner blank, a doubled dot or unbalanced or repeated brackets refuse the whole input.
TEST(JoinEmailConfigTest, Addresses) {
  struct Case {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {" ops@example.com ", "ops@example.com"},
      {"运维 <ops@example.com>", "ops@example.com"},
      {"\"Ops, Team\" <ops@example.com>", "ops@example.com"},
      {"<ops@example.com>", "ops@example.com"},
      {"first.last+tag@mail.example.com", "first.last+tag@mail.example.com"},
      {"", ""},
      {"ops", ""},
      {"@example.com", ""},
      {"ops@", ""},
      {"ops@example.com\r\nBcc: x@y.z", ""},
      {"ops@exa\nmple.com", ""},
      {"o ps@example.com", ""},
      {"ops..x@example.com", ""},
      {"<ops@example.com", ""},
      {"a <b> <ops@example.com>", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeEmailAddress(c.in);
    if (c.want.empty()) {
      // A fatal check, because error() on the next line needs a failed result.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "邮箱格式无效");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // A name of blanks counts as missing and gives the default; any other name is trimmed.
  EXPECT_EQ(joinEmailSenderName(json{{"sender_name", "  "}}), "Quorlin群管");
  EXPECT_EQ(joinEmailSenderName(json::object()), "Quorlin群管");
  EXPECT_EQ(joinEmailSenderName(json{{"sender_name", " 值班 "}}), "值班");
}

// Gives a test its own settings and secret stores in a temporary directory. tmp_ is declared first
// and so destroyed last, after the fixture has let go of both stores.
class JoinEmailConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(st);
    store_ = *st;
    auto sec = secretstore::Store::OpenWithProtector(
        tmp_.path() / "secrets.json", std::make_shared<secretstore::KeyFileProtector>(tmp_.path() / "key"));
    ASSERT_TRUE(sec) << sec.error().message();
    secrets_ = *sec;
  }
  // Returns an empty string on success, so a configuration that is unexpectedly accepted fails the
  // comparison with the message. The default bot has no settings of its own until the end of the
  // test that uses it.
  std::string configError(std::string_view bot = "10001") {
    auto got = joinEmailConfig(store_.get(), secrets_.get(), bot);
    return got ? "" : got.error().message();
  }
  base::testing::TempDir tmp_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
};

// The order is settings store, sender, host, port, secret store, password. Each stage repairs the
// previous fault and expects the next message, so moving a check in joinEmailConfig shows up here.
TEST_F(JoinEmailConfigStoreTest, ChecksInOrder) {
  EXPECT_EQ(joinEmailConfig(nullptr, secrets_.get(), "1").error().message(), "邮件配置存储不可用");
  EXPECT_EQ(configError(), "发件邮箱尚未配置或格式无效");
  // Sender and host are both bad, and the sender's message must win.
  ASSERT_TRUE(store_->UpdateSettings("join-email", {{"sender", "bad"}, {"smtp_host", "a/b"}}));
  EXPECT_EQ(configError(), "发件邮箱尚未配置或格式无效");
  ASSERT_TRUE(store_->UpdateSettings("join-email", {{"sender", "ops@example.com"}, {"smtp_host", "a/b"}}));
  EXPECT_EQ(configError(), "SMTP 地址尚未配置或格式无效");
  for (const char* host : {"smtp.example.com:465", "a b", "a\\b", ""}) {
    ASSERT_TRUE(store_->UpdateSettings("join-email", {{"sender", "ops@example.com"}, {"smtp_host", host}}));
    EXPECT_EQ(configError(), "SMTP 地址尚未配置或格式无效") << host;
  }
  // Numbers out of range are refused, but a text that is no number passes the port check, so the
  // error comes from the missing password instead.
  for (json port : {json(65536), json(-1), json("abc1")}) {
    ASSERT_TRUE(store_->UpdateSettings(
        "join-email", {{"sender", "ops@example.com"}, {"smtp_host", "smtp.example.com"}, {"smtp_port", port}}));
    EXPECT_EQ(configError(), port == json("abc1") ? "邮箱授权码尚未配置" : "SMTP 端口必须在 1-65535 之间") << port;
  }
  EXPECT_EQ(joinEmailConfig(store_.get(), nullptr, "1").error().message(), "邮箱授权码安全存储不可用");
  EXPECT_EQ(configError(), "邮箱授权码尚未配置");

  // Global settings and password; the bot's own keys laid over them.
  ASSERT_TRUE(store_->UpdateSettings("join-email", {{"sender", "ops@example.com"},
                                                    {"smtp_host", " smtp.example.com "},
                                                    {"sender_name", "值班"},
                                                    {"groups", "1, 2;3"}}));
  ASSERT_TRUE(secrets_->Set("join-email/password/global", "global-pw"));
  // The bot number is trimmed before use. It has no password of its own yet, so the global one is
  // taken.
  auto got = joinEmailConfig(store_.get(), secrets_.get(), " 10001 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Host, "smtp.example.com");
  // The update above names no port, and the result is 465.
  EXPECT_EQ(got->Port, 465);
  EXPECT_EQ(got->Sender, "ops@example.com");
  EXPECT_EQ(got->SenderName, "值班");
  EXPECT_EQ(got->Password, "global-pw");
  // Commas, semicolons and blanks around them all separate groups: "1, 2;3" gives three entries.
  EXPECT_EQ(got->Groups, (std::vector<std::string>{"1", "2", "3"}));

  // The account row holds just two keys. Those replace the global values, and the host, absent
  // here, still comes from the global settings.
  ASSERT_TRUE(
      store_->UpdateSettings("join-email-account/10001", {{"sender", "Me <me@example.com>"}, {"smtp_port", 587}}));
  ASSERT_TRUE(secrets_->Set("join-email/password/10001", "own-pw"));
  got = joinEmailConfig(store_.get(), secrets_.get(), "10001");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, "me@example.com");
  EXPECT_EQ(got->Port, 587);
  EXPECT_EQ(got->Host, "smtp.example.com");
  EXPECT_EQ(got->Password, "own-pw");
  // Another bot must see none of the values stored for 10001.
  got = joinEmailConfig(store_.get(), secrets_.get(), "20002");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, "ops@example.com");
  EXPECT_EQ(got->Password, "global-pw");
}

// The aiosmtpd server of testdata/smtp_server.py.
class SmtpServer {
 public:
  SmtpServer(const std::string& mode, const httpclient::testing::TestCA& ca, const std::filesystem::path& log,
             std::vector<std::string> extra = {})
      : process_(arguments(mode, ca, log, std::move(extra))) {}
  int port() const { return process_.port(); }

 private:
  // Static because it runs in the constructor's initialiser list, before process_ exists.
  static std::vector<std::string> arguments(const std::string& mode, const httpclient::testing::TestCA& ca,
                                            const std::filesystem::path& log, std::vector<std::string> extra) {
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "smtp_server.py").string();
    // The user and password must equal those of settings(), or the login of the tests that expect
    // a delivery fails.
    std::vector<std::string> args = {script,      "--mode", mode,         "--cert", ca.cert_file,      "--key",
                                     ca.key_file, "--log",  log.string(), "--user", "ops@example.com", "--password",
                                     "s3cret-Pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  httpclient::testing::ScriptProcess process_;
};

// The directory and the CA are made once and shared by the suite; the log file belongs to a single
// test, so steps of one test do not show in another.
class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir("zv-smtp");
    ca_ = new httpclient::testing::TestCA(httpclient::testing::TestCA::Make(dir_->path()));
    // OpenSSL reads its default CA file from this variable, which lets the client accept the test
    // server's certificate.
    setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The CA goes before the directory in which it was made.
    delete ca_;
    delete dir_;
  }
  // Reads the server's log afresh on each call, one JSON object per line. A log that does not
  // exist yet gives an empty list.
  std::vector<json> steps() {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> stepNames() {
    std::vector<std::string> out;
    for (const auto& s : steps()) out.push_back(s["step"]);
    return out;
  }
  // The deadline counts from this call, so a dialogue that hangs ends in an error instead of
  // blocking the test run.
  base::ContextPtr ctx(std::chrono::seconds d = 30s) {
    auto [c, cancel] = base::WithDeadline(base::Background(), std::chrono::steady_clock::now() + d);
    cancels_.push_back(cancel);
    return c;
  }
  inline static base::testing::TempDir* dir_ = nullptr;
  inline static httpclient::testing::TestCA* ca_ = nullptr;
  base::testing::TempDir tmp_;
  // Built from tmp_, which must therefore stay declared above it.
  std::filesystem::path log_ = tmp_.path() / "smtp.log";
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(SmtpTest, StartTLSDelivers) {
  SmtpServer server("starttls", *ca_, log_);
  auto s = settings();
  s.Port = server.port();
  std::string page = suite::RenderJoinEmailHTML("新成员 10086 加入了群 123");
  auto sent = sendJoinEmail(ctx(), "Quorlin群管通知 - 入群通知", page, s, kNow);
  ASSERT_TRUE(sent) << sent.error().message();
  auto st = steps();
  ASSERT_GE(st.size(), 5u);
  EXPECT_EQ(st[0]["step"], "EHLO");
  EXPECT_EQ(st[0]["name"], "localhost");
  EXPECT_EQ(st[0]["tls"], false);
  EXPECT_EQ(st[1]["step"], "EHLO");  // again after STARTTLS
  EXPECT_EQ(st[1]["tls"], true);
  // The login is logged with tls true, which shows that the password was sent after the upgrade to
  // TLS.
  EXPECT_EQ(st[2]["step"], "AUTH");
  EXPECT_EQ(st[2]["mechanism"], "PLAIN");
  EXPECT_EQ(st[2]["ok"], true);
  EXPECT_EQ(st[2]["tls"], true);
  EXPECT_EQ(st[3], json({{"step", "MAIL"}, {"address", "ops@example.com"}}));
  EXPECT_EQ(st[4], json({{"step", "RCPT"}, {"address", "ops@example.com"}}));
  ASSERT_EQ(st[5]["step"], "DATA");
  std::string content = st[5]["content"];
  std::string want = buildJoinEmailMessage("Quorlin群管通知 - 入群通知", page, s, kNow);
  // Line endings are made equal on both sides. The extra line break is the one SMTP puts before
  // the final dot, since the message itself ends without one.
  EXPECT_EQ(base::ReplaceAll(content, "\r\n", "\n"), base::ReplaceAll(want, "\r\n", "\n") + "\n");
}

// With a server that offers no STARTTLS, the send must stop before the login. The log is checked
// as well as the error, since the error alone would not prove that no password was sent.
TEST_F(SmtpTest, NoStartTLSNoAuth) {
  SmtpServer server("plain", *ca_, log_);
  auto s = settings();
  s.Port = server.port();
  auto sent = sendJoinEmail(ctx(), "t", "p", s, kNow);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "连接 SMTP 服务: SMTP 服务未提供 STARTTLS，已拒绝明文发送授权码");
  auto names = stepNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "AUTH"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "MAIL"), 0);
}

TEST_F(SmtpTest, TLSOnConnect) {
  SmtpServer server("tls", *ca_, log_);
  httpclient::MailRequest req;
  // The smtps scheme starts TLS at connect, so the steps below hold one EHLO instead of two. The
  // path of the URL is the name given in EHLO, as the last check confirms.
  req.url = "smtps://127.0.0.1:" + std::to_string(server.port()) + "/localhost";
  req.username = req.mail_from = "ops@example.com";
  req.password = "s3cret-Pw";
  req.rcpt = {"ops@example.com"};
  req.message = buildJoinEmailMessage("t", "p", settings(), kNow);
  auto sent = httpclient::SendMail(ctx(), req);
  ASSERT_TRUE(sent) << sent.error().message();
  auto names = stepNames();
  // Drops what the server logs after DATA. If fewer steps were logged, the list is padded with
  // empty names and the comparison fails.
  names.resize(5);
  EXPECT_EQ(names, (std::vector<std::string>{"EHLO", "AUTH", "MAIL", "RCPT", "DATA"}));
  EXPECT_EQ(steps()[0]["name"], "localhost");
}

// The start of the error text tells at which step the dialogue broke. Servers run in their own
// blocks, while s is carried from one block to the next.
TEST_F(SmtpTest, FailuresCarryTheirStep) {
  auto s = settings();
  {
    SmtpServer server("starttls", *ca_, log_);
    s.Port = server.port();
    s.Password = "wrong-password";
    auto sent = sendJoinEmail(ctx(), "t", "p", s, kNow);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message().rfind("SMTP 身份验证失败: ", 0), 0u) << sent.error().message();
    // The error text must not repeat the password, as it may end up in a log.
    EXPECT_EQ(sent.error().message().find("wrong-password"), std::string::npos);
  }
  {
    SmtpServer server("starttls", *ca_, log_, {"--refuse-rcpt"});
    // Restores the accepted password after the block above; the port has to be set afterwards,
    // because settings() resets it to 587.
    s = settings();
    s.Port = server.port();
    auto sent = sendJoinEmail(ctx(), "t", "p", s, kNow);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message().rfind("设置收件人: ", 0), 0u) << sent.error().message();
  }
  {
    // A refused QUIT after the message was accepted: sent.
    SmtpServer server("starttls", *ca_, log_, {"--refuse-quit"});
    s.Port = server.port();
    auto sent = sendJoinEmail(ctx(), "t", "p", s, kNow);
    EXPECT_TRUE(sent) << sent.error().message();
  }
  {
    // Nothing listens: a connection error.
    s.Port = 1;
    auto sent = sendJoinEmail(ctx(), "t", "p", s, kNow);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message().rfind("连接 SMTP 服务: ", 0), 0u) << sent.error().message();
  }
}

// The capacity of 2 counts waiting jobs, not the running one: the first job runs, two wait, and
// the fourth offer is refused at once and logged.
TEST(JoinEmailLaneTest, BoundedQueue) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  JoinEmailLane lane(log, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> started;
  ASSERT_TRUE(lane.Offer([&] {
    started.set_value();
    gate.wait();
    ++ran;
  }));
  // Without this wait the first job could still occupy one of the two slots, and the third offer
  // would be refused.
  started.get_future().wait();  // the sender is busy with the first job
  EXPECT_TRUE(lane.Offer([&] { ++ran; }));
  EXPECT_TRUE(lane.Offer([&] { ++ran; }));
  EXPECT_FALSE(lane.Offer([&] { ++ran; }));
  {
    const auto logged = logs.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("群事件邮件发送失败"), std::string::npos);
  }
  release.set_value();
  base::testing::Eventually([&] { return ran >= 3; });
  // Exactly three: the refused job must not have run.
  EXPECT_EQ(ran, 3);
  lane.Stop();
  EXPECT_FALSE(lane.Offer([] {}));
}

TEST(JoinEmailLaneTest, AJobThrowingAnythingIsContainedAndTheLaneGoesOn) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  JoinEmailLane lane(log, 4);
  std::atomic<int> ran{0};
  // An int can be caught just by a catch-all handler, so this job covers the path that logs
  // "unknown exception"; the next one covers the path that logs what().
  ASSERT_TRUE(lane.Offer([] { throw 42; }));  // not a std::exception
  ASSERT_TRUE(lane.Offer([] { throw std::runtime_error("坏信"); }));
  ASSERT_TRUE(lane.Offer([&] { ++ran; }));
  // Once the third job has run, the two before it have failed without ending the sender.
  EXPECT_TRUE(base::testing::Eventually([&] { return ran == 1; }));
  lane.Stop();
  const auto logged = logs.lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("task=邮件任务"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("unknown exception"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("坏信"), std::string::npos) << logged[1];
}

}  // namespace
}  // namespace plugin::mail

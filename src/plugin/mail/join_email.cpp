/*
 * Resolves a bot account's mail settings, builds an HTML message from them and passes it to the
 * SMTP client, with the sender address doubling as the recipient. joinEmailConfig checks the
 * stored values and fetches the password; sendJoinEmail takes that result, has
 * buildJoinEmailMessage format the mail and turns a transport failure into an error naming the
 * SMTP step. JoinEmailLane knows nothing about mail: it runs queued callables one at a time on its
 * own thread, with a mutex over the queue and the stop flag. Settings should come from
 * joinEmailConfig, because sending does not check host, port or address again.
 */
#include "plugin/mail/join_email.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/text.h"
#include "datastore/store.h"
#include "httpclient/smtp.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "secretstore/store.h"

namespace plugin::mail {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Bytes from 0x80 up count as atom characters, so UTF-8 local parts and domains pass. The dot is
// left out because validDotAtom judges its position.
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

bool validDotAtom(std::string_view s) {
  // Dots may only separate non-empty parts: a.b passes, while .a, a. and a..b fail. The empty test
  // comes first because front() and back() need a character to read.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (c != '.' && !isAtext(c)) return false;
  }
  return true;
}

bool validAddrSpec(std::string_view addr) {
  // The last @ is the split point, since a quoted local part may contain one itself.
  auto at = addr.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = addr.substr(0, at), domain = addr.substr(at + 1);
  bool local_ok = validDotAtom(local);
  // The length test keeps a lone quote from serving as both the opening and the closing one. An
  // inner quote is refused even when a backslash precedes it.
  if (!local_ok && local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    local_ok = true;
    for (unsigned char c : local.substr(1, local.size() - 2)) {
      if (c < 0x20 || c == 0x7f || c == '"') local_ok = false;
    }
  }
  bool domain_ok = validDotAtom(domain);
  if (!domain_ok && domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    domain_ok = domain.find_first_of(" []\\", 1) == domain.size() - 1;
  }
  return local_ok && domain_ok;
}

bool printableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Encoded words of at most 75 characters, split between characters.
std::string encodeWords(std::string_view text, bool phrase) {
  const std::string open = "=?UTF-8?q?";
  // The opening marker takes 10 characters and the closing ?= takes 2, which leaves 63 for
  // content.
  const size_t max_content = 75 - open.size() - 2;
  std::string out = open, word;
  // Space, =, ? and _ have their own meaning in Q encoding and cannot stand for themselves. A
  // phrase, here a display name in front of an address, permits fewer signs than a subject does.
  auto literal = [&](unsigned char b) {
    if (b == ' ' || b == '=' || b == '?' || b == '_') return false;
    if (phrase) {
      return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
             std::string_view("!*+-/").find(char(b)) != std::string_view::npos;
    }
    return b >= '!' && b <= '~';
  };
  size_t i = 0;
  while (i < text.size()) {
    // One UTF-8 character (a stray byte counts alone).
    size_t n = 1;
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xE4 means 3 bytes, so E4 B8 AD becomes =E4=B8=AD
    // and those nine characters stay in one word.
    if (lead >= 0xC0) n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A sequence cut short by the end of the text shrinks to the bytes that remain, which keeps
    // the loop below in bounds.
    n = std::min(n, text.size() - i);
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      if (b == ' ') {
        enc += '_';
      } else if (literal(b)) {
        enc += char(b);
      } else {
        enc += '=';
        enc += kUpperHex[b >> 4];
        enc += kUpperHex[b & 0x0f];
      }
    }
    // Seven three-byte characters fill the 63 exactly, and an eighth opens a new word. The space
    // between two encoded words is dropped by decoders, so it adds nothing to the visible text.
    if (!word.empty() && word.size() + enc.size() > max_content) {
      out += word + "?= " + open;
      word.clear();
    }
    word += enc;
    i += n;
  }
  return out + word + "?=";
}

// Picks the lightest form that can carry the name: the address alone, encoded words, bare words,
// or a quoted string. The comma in A, B is not an atom character, so that name is written as "A,
// B" in quotes.
std::string mailbox(std::string_view name, std::string_view addr) {
  std::string tail = "<" + std::string(addr) + ">";
  if (name.empty()) return tail;
  // Control characters take this path too, so a line break in the name comes out as =0D or =0A
  // instead of ending the From header.
  if (!printableASCII(name)) return encodeWords(name, true) + " " + tail;
  bool plain = true;
  for (unsigned char c : name) {
    if (c != ' ' && !isAtext(c)) plain = false;
  }
  if (plain && name.front() != ' ' && name.back() != ' ') return std::string(name) + " " + tail;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" " + tail;
}

std::string rfc5322Date(base::SystemTime now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = base::LocalTime(now);
  // tm_gmtoff counts seconds east of UTC. The sign is taken before labs so that hours and minutes
  // print as positive numbers: -12600 seconds becomes -210 minutes and then -0330.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each byte passes through uint8_t first; a negative char would sign-extend and overwrite its
    // neighbours' bits in v.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two leftover bytes are zero-filled on the right and padded to four characters: M gives
  // TQ== and Ma gives TWE=.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string joinEmailSenderName(const nlohmann::json& settings) {
  std::string name = str(settings, "sender_name");
  return name.empty() ? std::string(kJoinEmailDefaultSender) : name;
}

base::Result<std::string> normalizeEmailAddress(std::string_view text) {
  auto invalid = [] { return base::Fail("邮箱格式无效"); };
  text = base::TrimSpace(text);
  // The address is later written unchanged into the From and To headers, where a line break would
  // start another header.
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return invalid();
  std::string_view addr = text;
  if (text.back() == '>') {
    auto open = text.rfind('<');
    if (open == std::string_view::npos) return invalid();
    std::string_view name = base::TrimSpace(text.substr(0, open));
    // A quoted display name must be closed; an unquoted one may not hold
    // the characters that end or start an address.
    if (!name.empty() && name.front() == '"') {
      if (name.size() < 2 || name.back() != '"') return invalid();
    } else if (name.find_first_of("<>@\"") != std::string_view::npos) {
      return invalid();
    }
    addr = text.substr(open + 1, text.size() - open - 2);
  }
  if (!validAddrSpec(addr)) return invalid();
  return std::string(addr);
}

base::Result<joinEmailSettings> joinEmailConfig(const datastore::Store* store, const secretstore::Store* secrets,
                                                std::string_view bot) {
  if (store == nullptr) return base::Fail("邮件配置存储不可用");
  std::string self(base::TrimSpace(bot));
  nlohmann::json settings = store->Settings(kJoinEmailSettingsKey);
  // A stored value of another type counts as empty, because setting a key on an array or a string
  // in the merge below would throw.
  if (!settings.is_object()) settings = nlohmann::json::object();
  nlohmann::json account = store->Settings(std::string(kJoinEmailAccountPrefix) + self);
  if (account.is_object()) {
    // The account replaces single keys, so one that sets just smtp_port still inherits the global
    // host and sender. A nested value such as groups is replaced whole.
    for (const auto& [k, v] : account.items()) settings[k] = v;
  }
  joinEmailSettings out;
  out.Host = str(settings, "smtp_host");
  // Fractions are cut off before the checks: 587.9 becomes 587, and 0.5 becomes 0 and so takes the
  // 465 default.
  double port = std::trunc(num(settings, "smtp_port"));
  auto sender = normalizeEmailAddress(str(settings, "sender"));
  if (!sender) return base::Fail("发件邮箱尚未配置或格式无效");
  out.Sender = *sender;
  if (out.Host.empty() || out.Host.find_first_of("/\\: \t\r\n") != std::string::npos)
    return base::Fail("SMTP 地址尚未配置或格式无效");
  if (port == 0) port = 465;
  // The negated form also refuses NaN, for which both comparisons are false and whose conversion
  // to int would be undefined.
  if (!(port >= 1 && port <= 65535)) return base::Fail("SMTP 端口必须在 1-65535 之间");
  out.Port = int(port);
  if (secrets == nullptr) return base::Fail("邮箱授权码安全存储不可用");
  std::string key = std::string(kJoinEmailPasswordPrefix) + (self.empty() ? "global" : self);
  // The shared password is used when the account has no entry of its own. If an entry exists but
  // cannot be read, Get fails and the error is returned without trying the shared one.
  if (!secrets->Has(key)) key = std::string(kJoinEmailPasswordPrefix) + "global";
  auto password = secrets->Get(key);
  if (!password) return base::Fail("邮箱授权码尚未配置");
  out.Password = std::move(*password);
  out.SenderName = joinEmailSenderName(settings);
  auto groups = settings.find("groups");
  // Without a list Groups stays empty, which sendQueuedJoinEmailNotice takes as no restriction by
  // group.
  if (groups != settings.end()) out.Groups = stringsAny(*groups);
  return out;
}

base::Result<joinEmailSettings> joinEmailConfig(Manager& m, std::string_view bot) {
  return joinEmailConfig(m.suiteStore().get(), m.secrets().get(), bot);
}

std::string encodeHeaderWords(std::string_view text) {
  for (unsigned char c : text) {
    // A tab passes as plain text. Another control or non-ASCII byte, line breaks included, sends
    // the whole text through the encoder, so a subject cannot spill into a second header line.
    if ((c < ' ' || c > '~') && c != '\t') return encodeWords(text, false);
  }
  return std::string(text);
}

std::string buildJoinEmailMessage(std::string_view subject, std::string_view html, const joinEmailSettings& s,
                                  base::SystemTime now) {
  std::string msg;
  msg += "From: " + mailbox(s.SenderName, s.Sender) + "\r\n";
  msg += "To: " + s.Sender + "\r\n";
  msg += "Subject: " + encodeHeaderWords(subject) + "\r\n";
  msg += "Date: " + rfc5322Date(now) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  std::string body = base64(html);
  // The separator goes in front of the second and later lines, so none trails the last: 100
  // characters give one line of 76 and one of 24.
  for (size_t i = 0; i < body.size(); i += 76) {
    if (i) msg += "\r\n";
    msg.append(body, i, 76);
  }
  return msg;
}

base::Status sendJoinEmail(const base::ContextPtr& ctx, std::string_view subject, std::string_view html,
                           const joinEmailSettings& s, base::SystemTime now) {
  httpclient::MailRequest req;
  req.message = buildJoinEmailMessage(subject, html, s, now);
  std::string address = s.Host + ":" + std::to_string(s.Port);
  // The URL path is the name the client greets with.
  req.url = (s.Port == 465 ? "smtps://" : "smtp://") + address + "/localhost";
  req.username = s.Sender;
  req.password = s.Password;
  req.mail_from = s.Sender;
  req.rcpt = {s.Sender};
  auto sent = httpclient::SendMail(ctx, req);
  if (sent) return base::Ok();
  const base::Error& err = sent.error();
  const auto* d = err.As<httpclient::MailTransportDetail>();
  // Without transport details there is no curl code or upload count to tell the steps apart, so
  // the error is reported as a connection failure.
  if (d == nullptr) return base::Fail(base::Error::Wrap("连接 SMTP 服务", err));
  const std::string& text = err.message();
  // The step is taken from the curl code first, then from how the message text begins, and last
  // from the number of bytes uploaded.
  auto step = [&]() -> std::string_view {
    switch (d->curl_code) {
      case CURLE_USE_SSL_FAILED:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return "连接 SMTP 服务";
      case CURLE_LOGIN_DENIED:
      case CURLE_AUTH_ERROR:
        return "SMTP 身份验证失败";
      default:
        break;
    }
    if (base::StartsWith(text, "MAIL failed")) return "设置发件人";
    if (base::StartsWith(text, "RCPT failed")) return "设置收件人";
    if (base::StartsWith(text, "DATA failed")) return "创建邮件正文";
    // This must precede the test for a partial upload, which would match as well. For a message of
    // 2000 bytes, 2000 uploaded means the failure came after the body, 500 means during it, and 0
    // falls back to the connection step.
    if (d->uploaded >= req.message.size() && !req.message.empty()) return "提交邮件正文";
    if (d->uploaded > 0) return "发送邮件正文";
    return "连接 SMTP 服务";
  }();
  // The client's message is replaced by one saying that the password was withheld for lack of
  // STARTTLS; the error kind is kept for callers that test it.
  if (d->curl_code == CURLE_USE_SSL_FAILED) {
    return base::Fail(base::Error::Wrap(step, base::Error(std::string(kJoinEmailNoStartTLS), err.kind())));
  }
  return base::Fail(base::Error::Wrap(step, err));
}

// The thread starts during construction. That works because sender_ is declared last: members are
// built in declaration order, so the mutex, queue and flag exist before run() uses them.
JoinEmailLane::JoinEmailLane(base::LoggerPtr log, size_t capacity)
    : log_(std::move(log)), capacity_(capacity), sender_([this] { run(); }) {}

// Destroying a std::thread that is still joinable terminates the process, so the join has to
// happen even when the owner did not call Stop.
JoinEmailLane::~JoinEmailLane() { Stop(); }

// Refuses instead of waiting for room. The running job has already left the queue, so a capacity
// of 64 allows 65 unfinished jobs. The warning is written after the lock is released, so logging
// does not hold up the sender.
bool JoinEmailLane::Offer(Job job) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  if (log_) log_->Warn(kJoinEmailFailed, {{"error", "邮件发送队列已满"}});
  return false;
}

void JoinEmailLane::Stop() {
  {
    std::lock_guard lk(mu_);
    // The flag changes under the lock, so the sender cannot miss it between testing its condition
    // and going to sleep.
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A job may call Stop on the sender thread itself, where a join would wait for its own end.
  // After a completed join joinable() is false, so a repeated call passes through.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

size_t JoinEmailLane::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void JoinEmailLane::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      // The flag is tested before the queue is read, so a stop wins over jobs still waiting.
      if (stopped_) return;
      // The job is moved out and the lock released before it runs; otherwise Offer and Pending
      // would block for a whole SMTP dialogue.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Whatever a job throws stays in the job: the lane serves the next one.
    base::RunGuarded("邮件任务", job, log_.get());
  }
}

}  // namespace plugin::mail

// Join and leave e-mail: the effective mail settings of a bot account, the
// message put together for DATA, the SMTP dialogue, and the one sender lane
// the notices queue on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "plugin/fwd.h"

namespace datastore {
class Store;
}
namespace secretstore {
class Store;
}

namespace plugin::mail {

inline constexpr std::string_view kJoinEmailSettingsKey = "join-email";
inline constexpr std::string_view kJoinEmailAccountPrefix = "join-email-account/";
inline constexpr std::string_view kJoinEmailPasswordPrefix = "join-email/password/";
inline constexpr std::string_view kJoinEmailDefaultSender = "Quorlin群管";
inline constexpr std::string_view kJoinEmailNoStartTLS = "SMTP 服务未提供 STARTTLS，已拒绝明文发送授权码";
inline constexpr std::string_view kJoinEmailFailed = "群事件邮件发送失败";

// The effective mail settings of one bot account. Password is the mailbox
// secret: it goes to the SMTP server and nowhere else.
struct joinEmailSettings {
  std::string Host;
  int Port = 465;
  std::string Sender;
  std::string SenderName;
  std::string Password;
  std::vector<std::string> Groups;
};

// `sender_name` trimmed, or the default name when that is empty.
std::string joinEmailSenderName(const nlohmann::json& settings);
// The bare address of one RFC 5322 address (a display name and angle
// brackets are dropped); "邮箱格式无效" for anything else, CR or LF included.
base::Result<std::string> normalizeEmailAddress(std::string_view text);
// The global settings with the bot's own laid over them, checked in order.
base::Result<joinEmailSettings> joinEmailConfig(const datastore::Store* store, const secretstore::Store* secrets,
                                                std::string_view bot);
base::Result<joinEmailSettings> joinEmailConfig(Manager& m, std::string_view bot);

// RFC 2047 encoded words (Q encoding, UTF-8) for a header text that is not
// printable ASCII; the text itself otherwise.
std::string encodeHeaderWords(std::string_view text);
// The message after DATA: headers, an empty line and the page in base64 lines
// of 76 characters, joined by CRLF without a final one.
std::string buildJoinEmailMessage(std::string_view subject, std::string_view html, const joinEmailSettings& s,
                                  base::SystemTime now);
// One SMTP dialogue (smtps:// on 465, else STARTTLS required) from the
// sender to the sender. Errors carry the step that failed.
base::Status sendJoinEmail(const base::ContextPtr& ctx, std::string_view subject, std::string_view html,
                           const joinEmailSettings& s, base::SystemTime now);

// The mail lane: one sender thread and a bounded queue, so notices never
// wait for SMTP and a burst cannot start unbounded connections.
class JoinEmailLane {
 public:
  using Job = std::function<void()>;
  explicit JoinEmailLane(base::LoggerPtr log, size_t capacity = 64);
  ~JoinEmailLane();
  JoinEmailLane(const JoinEmailLane&) = delete;
  JoinEmailLane& operator=(const JoinEmailLane&) = delete;
  // False (and the warning "群事件邮件发送失败") when the queue is full or the
  // lane stopped.
  bool Offer(Job job);
  // Ends the sender after the job it runs; queued jobs are dropped.
  void Stop();
  size_t Pending() const;

 private:
  void run();
  base::LoggerPtr log_;
  const size_t capacity_;
  mutable std::mutex mu_;  // guards the three fields below
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopped_ = false;
  std::thread sender_;
};

}  // namespace plugin::mail

// The client's reading task: every frame the framework sends, decoded on the
// connection's I/O thread; events parsed and queued, answers handed to the
// waiting requests.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/json.h"
#include "base/text.h"
#include "sdk/client_internal.h"
#include "sdk/event.h"

namespace sdk {

namespace {

constexpr size_t kNoticeLogLimit = 4096;

// ToLower with a fast path for the ASCII text that event kinds nearly always are.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToLower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// lower: text already lower-cased.
bool containsDepartureIdentity(std::string_view lower) {
  static constexpr std::string_view kWords[] = {"decrease", "leave",     "quit",      "exit", "kick",
                                                "remove",   "removed",   "expel",     "member_out",
                                                "group_out", "退群",     "离群",      "踢",   "移出"};
  for (auto w : kWords) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool Client::Impl::readLoopGuarded(ConnState& st, std::string_view text) {
  try {
    readFrame(st, text);
    return true;
  } catch (...) {
    std::string what = exceptionText(std::current_exception());
    log->Error("SDK 读取协程异常，连接将自动重建", {{"panic", what}});
    st.offerConnErr(base::Error(fmt::format("SDK 读取协程异常: {}", what), base::ErrorKind::Unavailable));
    return false;
  }
}

void Client::Impl::readEnded(ConnState& st, const base::Error& err) {
  st.read_ended.store(true);
  failPending(err);
  st.offerConnErr(base::Error::Wrap("SDK 连接中断", err));
}

void Client::Impl::readFrame(ConnState& st, std::string_view text) {
  last_frame.store(nowNanos(), std::memory_order_relaxed);
  if (!text.empty()) metrics->recordReceivedBytes(text.size());
  // Event frames of the usual shape are read in one pass; the rest, and any
  // frame that pass refuses, through the frame decoder.
  std::string_view data;
  if (auto ev = ParseEventFrame(text, text.size() + kFramePadding, &data, &st.frame.data_post_type)) {
    events_received.fetch_add(1, std::memory_order_relaxed);
    handleEvent(st, *ev, data, st.frame.data_post_type);
    return;
  }
  IncomingFrame& f = st.frame;
  if (auto d = st.decoder.Decode(text, /*padded=*/true, f); !d) {
    log->Warn("忽略无法解析的 SDK 消息", {{"error", d.error()}});
    return;
  }
  const std::string& type = f.type;
  if (type == "event") {
    handleEventFrame(st, f);
  } else if (type == "action_result") {
    handleActionResult(f);
  } else if (type == "ping") {
    std::string pong = EncodeTypeFrame("pong");
    size_t n = pong.size();
    st.conn->WriteNoWait(std::move(pong), [this, n](bool ok) {
      if (ok) metrics->recordSentBytes(n);
    });
  } else if (type == "pong") {
    // nothing: lastFrame is already refreshed
  } else if (type == "auth_ok") {
    st.offerAuth(std::nullopt);
  } else if (type == "auth_failed") {
    st.offerAuth(base::Error(fmt::format("SDK 认证失败: {}", f.message), base::ErrorKind::Unavailable));
  } else {
    log->Debug("收到未知 SDK 消息", {{"type", type}});
  }
}

namespace {

// Whether an answer's data decodes. Checked here, before the request leaves
// the pending table: an answer handed on and then found unreadable could no
// longer let a later answer for the same id through. simdjson only
// validates (no tree, about a microsecond per kilobyte); what it refuses is
// asked of the decoder the caller uses, which accepts a little more.
bool dataDecodes(std::string_view data) {
  if (base::JSONNestingExceeds(data)) return false;  // simdjson allows 1024 levels
  thread_local simdjson::dom::parser parser;
  if (!parser.parse(data.data(), data.size(), true).error()) return true;
  return nlohmann::json::accept(data);
}

}  // namespace

void Client::Impl::handleActionResult(const IncomingFrame& f) {
  if (f.has_data && !dataDecodes(f.data)) {
    if (auto data = base::ParseJSON(f.data); !data) {
      log->Warn("忽略无法解析的 SDK 消息", {{"error", data.error()}});
      return;
    }
  }
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(f.id);
    if (it == pending.end()) return;  // nobody waits for this id any more
    call = std::move(it->second);
    pending.erase(it);
  }
  ActionResult r;
  r.ok = f.ok;
  r.error = f.error;
  r.has_data = f.has_data;
  if (f.has_data) {
    // Room after the text lets the caller's reader parse it in place.
    r.data.reserve(f.data.size() + kFramePadding);
    r.data.assign(f.data);
  }
  (void)call->Offer(std::move(r));
}

void Client::Impl::handleEventFrame(ConnState& st, const IncomingFrame& f) {
  events_received.fetch_add(1, std::memory_order_relaxed);
  static constexpr char kEmpty[kFramePadding + 3] = "{}";
  std::string_view payload = f.data_is_object ? f.data : std::string_view(kEmpty, 2);
  size_t readable = f.data_is_object ? f.data_readable : sizeof(kEmpty);
  auto parsed = ParseEvent(payload, readable);
  if (!parsed) parsed = ParseEvent(std::string_view(kEmpty, 2), sizeof(kEmpty));
  if (!parsed) parsed = Event{};
  static const std::string kNone;
  handleEvent(st, *parsed, payload, f.data_is_object ? f.data_post_type : kNone);
}

void Client::Impl::handleEvent(ConnState& st, Event& ev, std::string_view payload, const std::string& raw_post_type) {
  if (ev.PostType == "group_notice") logGroupNotice(ev, payload);
  std::string classification;
  classification.reserve(ev.NoticeType.size() + ev.SubType.size() + raw_post_type.size() + 2);
  classification.append(ev.NoticeType).append(" ").append(ev.SubType).append(" ").append(raw_post_type);
  classification = lowerText(classification);
  bool join = classification.find("increase") != std::string::npos || classification.find("join") != std::string::npos;
  if (join) logMemberEvent("收到群成员入群事件", ev, raw_post_type);
  if (containsDepartureIdentity(classification)) logMemberEvent("收到群成员离群事件", ev, raw_post_type);
  if (ev.PostType == "group_message" || ev.PostType == "friend_message") metrics->recordActivity(true);

  if (!st.queues) return;
  if (st.queues->enqueue(std::move(ev))) return;
  // Refused: ev is left as it was. A flood may run to thousands a second:
  // a line a second per group, every drop counted.
  drop_log.Record(conversationKey(ev), [&] {
    return base::KeyedLogThrottle::Attrs{
        {"post_type", ev.PostType}, {"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", ev.UserID}};
  });
  // Counted once its warning is decided: whoever waits on the count finds
  // the warning written or held back with its timer armed.
  events_dropped.fetch_add(1, std::memory_order_relaxed);
}

void Client::Impl::logGroupNotice(const Event& ev, std::string_view payload) {
  if (!log->Enabled(base::LogLevel::Info)) return;
  std::string raw;
  if (auto doc = base::ParseJSON(payload)) {
    if (auto text = base::WriteJSON(*doc)) raw = std::move(*text);
  }
  if (raw.size() > kNoticeLogLimit) {
    raw.resize(kNoticeLogLimit);
    raw += "...[truncated]";
  }
  log->Info("收到群通知事件", {{"notice_type", ev.NoticeType},
                               {"sub_type", ev.SubType},
                               {"self_id", ev.SelfID},
                               {"group_id", ev.GroupID},
                               {"user_id", ev.UserID},
                               {"operator_id", ev.OperatorID},
                               {"raw", raw}});
}

void Client::Impl::logMemberEvent(std::string_view msg, const Event& ev, const std::string& raw_post_type) {
  log->Info(msg, {{"raw_post_type", raw_post_type},
                  {"post_type", ev.PostType},
                  {"notice_type", ev.NoticeType},
                  {"sub_type", ev.SubType},
                  {"self_id", ev.SelfID},
                  {"group_id", ev.GroupID},
                  {"user_id", ev.UserID},
                  {"operator_id", ev.OperatorID}});
}

}  // namespace sdk

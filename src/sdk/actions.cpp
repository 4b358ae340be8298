/*
 * Carries out the typed actions as one pipeline: convert the id texts, check the arguments, build
 * the JSON parameters, hand them to Call and convert the answer. Failures travel as returned
 * errors, and each check comes before Call, so a bad argument leaves the framework untouched.
 * Group sends meet in sendGroupMessage, uploads in uploadSegment and answers to join requests in
 * groupApply; the remaining operations call the framework directly and pass the answer through
 * parsed or discard. An upload and the message that uses it are two separate actions, linked by
 * the returned Segment.
 */
#include "sdk/actions.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace sdk {
namespace {

using json = nlohmann::json;
using base::ContextPtr;
using base::Result;
using base::Status;

// Marks mistakes in the caller's arguments with the InvalidArgument kind. Complaints about a
// framework answer are raised from a plain text instead, so the two can be told apart.
base::Error invalid(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::InvalidArgument);
}

json segmentsJSON(const std::vector<Segment>& segments) {
  // Starts as an explicit array: a default json is null, and an empty segment list would then go
  // out as null instead of [].
  json list = json::array();
  for (const Segment& s : segments) {
    // A segment without data still gets "data": {}, so each entry carries both keys.
    list.push_back(json{{"type", s.Type}, {"data", s.Data.present() ? s.Data.json() : json::object()}});
  }
  return list;
}

// The text "hi" becomes [{"type":"text","data":{"text":"hi"}}]. json::array forces the outer list,
// while the inner brace lists turn into objects because their entries are pairs that start with a
// string.
json textMessage(std::string_view text) {
  return json::array({json{{"type", "text"}, {"data", json{{"text", std::string(text)}}}}});
}

// Keeps just the success or the error of an answer; its content is not looked at.
Status discard(const Result<json>& r) {
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

// Go's fmt.Sprint of a decoded value, as far as the upload check needs it:
// a text as it is, a number by its digits.
std::string printed(const json& v) {
  // Taken directly because dump would put quotes around a string, and the comparison with the
  // segment kind would fail.
  if (v.is_string()) return v.get<std::string>();
  // Null counts as blank, which makes the callers' checks reject it.
  if (v.is_null()) return "";
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The framework numbers of the texts, checked in the order given; the first
// one that is not a valid id fails the action before anything is sent.
template <size_t N>
Result<std::array<uint64_t, N>> numericIDs(const std::string_view (&texts)[N]) {
  // N is deduced from the braced list at the call: {self, group} gives an array of two, which
  // callers unpack by position. The order of the names there must match the order of the texts
  // here.
  std::array<uint64_t, N> ids{};
  for (size_t i = 0; i < N; ++i) {
    auto id = NumericID(texts[i]);
    if (!id) return tl::unexpected(id.error());
    ids[i] = *id;
  }
  return ids;
}

// An action's answer converted by parse, or the action's error.
template <class Parse>
auto parsed(const Result<json>& r, Parse parse) -> Result<decltype(parse(*r))> {
  // parse runs on a successful answer only, and its return type decides the Result type, so
  // ParseBots gives a list of bots. Callers pass the answer as a temporary, so whatever parse
  // returns must not refer into it.
  if (!r) return tl::unexpected(r.error());
  return parse(*r);
}

}  // namespace

// Decides in which JSON type the framework gets its own value back. Traced through the steps: the
// text "12" leaves as the number 12, "abc" stays a text, 2.5 and -3 leave as they came, and a
// value without scalar text yields nullopt, which makes groupApply omit the key.
std::optional<json> groupApplyRequestExtra(const SharedJson& extra) {
  if (!extra.present()) return std::nullopt;
  const json& v = extra.json();
  std::string s = scalar(v);
  if (s.empty()) return std::nullopt;
  // scalar truncates a decoded fraction; the framework must get it back as
  // it sent it.
  if (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>())) return v;
  uint64_t n = 0;
  // Has to come before the string test below, or a decimal text would go back as a text instead of
  // a number.
  if (ParseUint64(s, &n)) return json(n);
  // Sends s and not v, so the text goes back in the form scalar gave it.
  if (v.is_string()) return json(s);
  // Reached by values that are neither text nor an unsigned number, such as -3.
  return v;
}

// A ref that cannot be recalled is still written with both keys, each as 0.
void to_json(json& j, const MessageRef& ref) {
  j = json{{"msg_seq", ref.MsgSeq}, {"msg_random", ref.MsgRandom}};
}

MessageRef parseMessageRef(const json& data) {
  const json& obj = object(data);
  MessageRef ref{firstUint(obj, {"msg_seq", "seq"}), firstUint(obj, {"msg_random", "random"})};
  // Half a handle is dropped entirely: msg_seq 7 with msg_random 0 becomes 0 and 0. A ref is thus
  // either usable or equal to MessageRef{}.
  if (!ref.Recallable()) return MessageRef{};
  return ref;
}

// Accepts the framework's answer leniently in form but strictly in content: type and file_id may
// be texts or numbers with blanks around them, yet a missing key, a foreign type or a blank
// file_id gives nullopt.
std::optional<Segment> parseUploadedSegment(const json& data, std::string_view kind) {
  const json& obj = object(data);
  auto type_it = obj.find("type");
  if (type_it == obj.end()) return std::nullopt;
  if (base::TrimSpace(printed(*type_it)) != kind) return std::nullopt;
  auto data_it = obj.find("data");
  // The object test has to precede the search for file_id, because the whole of data is handed on
  // as the segment's data.
  if (data_it == obj.end() || !data_it->is_object()) return std::nullopt;
  auto file_it = data_it->find("file_id");
  if (file_it == data_it->end() || file_it->is_null()) return std::nullopt;
  // Used for the check alone. A numeric file_id such as 123 passes as "123" but stays a number in
  // the segment.
  if (base::TrimSpace(printed(*file_it)).empty()) return std::nullopt;
  // Copies all of data, not just file_id, so further fields of the answer return to the framework
  // with the next message. The type is set to the requested kind, without any blanks the answer
  // had.
  return Segment(std::string(kind), *data_it);
}

namespace {

// Sends an upload action with the trimmed path as file_path and returns the
// segment of the given kind that the framework answers with.
Result<Segment> uploadSegment(TypedActions& actions, const ContextPtr& ctx, std::string_view action,
                              std::string_view kind, json params, std::string_view path,
                              std::string blank_path_error, std::string missing_file_error) {
  std::string_view trimmed = base::TrimSpace(path);
  // The callers have converted their ids by now, so with both a bad id and a blank path the id
  // error is the one reported.
  if (trimmed.empty()) return base::Fail(invalid(std::move(blank_path_error)));
  params["file_path"] = std::string(trimmed);
  auto r = actions.Call(ctx, action, params);
  if (!r) return tl::unexpected(r.error());
  auto seg = parseUploadedSegment(*r, kind);
  // An upload without a file_id is a failure even though the framework accepted it, since there is
  // nothing to put into a message. Group sends treat a missing handle the other way round and
  // succeed.
  if (!seg) return base::Fail(std::move(missing_file_error));
  return std::move(*seg);
}

}  // namespace

Result<std::vector<Bot>> TypedActions::Bots(const ContextPtr& ctx) {
  // Takes no ids. json::object() sends {} where a default json would send null.
  return parsed(Call(ctx, "get_bot_list", json::object()), ParseBots);
}

Result<Bot> TypedActions::BotInfo(const ContextPtr& ctx, std::string_view self) {
  // Trimmed once up front because the same text is compared with the answer's SelfID and used in
  // the error message.
  std::string_view trimmed = base::TrimSpace(self);
  auto id = NumericID(trimmed);
  if (!id) return tl::unexpected(id.error());
  auto r = Call(ctx, "get_bot_info", json{{"self_id", *id}});
  if (!r) return tl::unexpected(r.error());
  // Wraps the single object in a list of one so that ParseBots can be reused for it.
  auto bots = ParseBots(json::array({*r}));
  // The size test guards the access to bots[0]. The ids are compared as texts, not as numbers.
  if (bots.size() != 1 || bots[0].SelfID != trimmed) {
    return base::Fail(fmt::format("框架 get_bot_info 未返回机器人 QQ {}", trimmed));
  }
  Bot bot = std::move(bots[0]);
  if (bot.OnlineTime.empty()) bot.OnlineTime = bot.LoginTime;
  return bot;
}

// Returns the framework's answer as raw JSON, as OfflineAccount does; interpreting it is left to
// the caller.
Result<json> TypedActions::LoginAccount(const ContextPtr& ctx, std::string_view self) {
  auto id = NumericID(self);
  if (!id) return tl::unexpected(id.error());
  return Call(ctx, "login_account", json{{"self_id", *id}});
}

Result<json> TypedActions::OfflineAccount(const ContextPtr& ctx, std::string_view self) {
  auto id = NumericID(self);
  if (!id) return tl::unexpected(id.error());
  return Call(ctx, "offline_account", json{{"self_id", *id}});
}

Result<std::vector<Member>> TypedActions::Members(const ContextPtr& ctx, std::string_view self,
                                                  std::string_view group) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  // Goes through the virtual CallMembers instead of Call, so a derived class that reads large
  // lists its own way is used here too.
  return CallMembers(ctx, json{{"self_id", self_id}, {"group_id", group_id}});
}

Result<std::vector<Member>> TypedActions::CallMembers(const ContextPtr& ctx, const json& params) {
  return parsed(Call(ctx, "get_group_member_list", params), ParseMembers);
}

Result<std::vector<Group>> TypedActions::Groups(const ContextPtr& ctx, std::string_view self) {
  auto id = NumericID(self);
  if (!id) return tl::unexpected(id.error());
  return parsed(Call(ctx, "get_group_list", json{{"self_id", *id}}), ParseGroups);
}

Result<std::vector<GroupNotification>> TypedActions::GroupNotifications(const ContextPtr& ctx,
                                                                        std::string_view self) {
  auto id = NumericID(self);
  if (!id) return tl::unexpected(id.error());
  return parsed(Call(ctx, "get_group_system_notifications", json{{"self_id", *id}}), ParseGroupNotifications);
}

// Shared end of every group send. The ids are converted before the message is moved into the
// parameters, and the answer is reduced to a recall handle.
Result<MessageRef> TypedActions::sendGroupMessage(const ContextPtr& ctx, std::string_view self,
                                                  std::string_view group, json message) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  auto r = Call(ctx, "send_group_msg",
                json{{"self_id", self_id}, {"group_id", group_id}, {"message", std::move(message)}});
  if (!r) return tl::unexpected(r.error());
  MessageRef ref = parseMessageRef(*r);
  if (!ref.Recallable()) {
    // The framework has sent the message: reporting a failure here would
    // invite a second copy, so the send succeeds without a recall handle.
    if (base::Logger* log = actionsLogger()) {
      log->Warn("框架发送成功但未返回 msg_seq/msg_random",
                {{"self_id", self_id}, {"group_id", group_id}});
    }
  }
  return ref;
}

Result<MessageRef> TypedActions::SendGroupWithRef(const ContextPtr& ctx, std::string_view self,
                                                  std::string_view group, std::string_view text) {
  return sendGroupMessage(ctx, self, group, textMessage(text));
}

Result<MessageRef> TypedActions::SendGroupSegmentsWithRef(const ContextPtr& ctx, std::string_view self,
                                                          std::string_view group,
                                                          const std::vector<Segment>& segments) {
  return sendGroupMessage(ctx, self, group, segmentsJSON(segments));
}

// Kept apart from uploadGroupMedia because its error texts are worded for voice; the upload itself
// runs through the same uploadSegment.
Result<Segment> TypedActions::UploadGroupVoice(const ContextPtr& ctx, std::string_view self,
                                               std::string_view group, std::string_view path) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  return uploadSegment(*this, ctx, "upload_group_voice", "voice",
                       json{{"self_id", self_id}, {"group_id", group_id}}, path, "语音资源路径不能为空",
                       "框架上传语音成功但未返回 voice/file_id");
}

// Two actions in a row: the file is uploaded, then a message with just that segment is sent. A
// failed upload sends no message. When the send fails the upload has already happened, and calling
// again uploads the file once more.
Result<MessageRef> TypedActions::SendGroupVoice(const ContextPtr& ctx, std::string_view self,
                                                std::string_view group, std::string_view path) {
  auto seg = UploadGroupVoice(ctx, self, group, path);
  if (!seg) return tl::unexpected(seg.error());
  return SendGroupSegmentsWithRef(ctx, self, group, {std::move(*seg)});
}

// kind serves twice: it is the type the answer must carry, and it is put into both error texts, so
// "image" yields "image资源路径不能为空".
Result<Segment> TypedActions::uploadGroupMedia(const ContextPtr& ctx, std::string_view action,
                                               std::string_view kind, std::string_view self,
                                               std::string_view group, std::string_view path) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  return uploadSegment(*this, ctx, action, kind, json{{"self_id", self_id}, {"group_id", group_id}}, path,
                       fmt::format("{}资源路径不能为空", kind),
                       fmt::format("框架上传成功但未返回 {}/file_id", kind));
}

Result<Segment> TypedActions::UploadGroupImage(const ContextPtr& ctx, std::string_view self,
                                               std::string_view group, std::string_view path) {
  return uploadGroupMedia(ctx, "upload_group_image", "image", self, group, path);
}

Status TypedActions::SendFriend(const ContextPtr& ctx, std::string_view self, std::string_view user,
                                std::string_view text) {
  // Even an empty text makes one segment, so it passes the check for an empty list in
  // SendFriendSegments.
  return SendFriendSegments(ctx, self, user, {Segment("text", json{{"text", std::string(text)}})});
}

Status TypedActions::SendFriendSegments(const ContextPtr& ctx, std::string_view self,
                                        std::string_view user, const std::vector<Segment>& segments) {
  auto ids = numericIDs({self, user});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, user_id] = *ids;
  // Checked after the ids, so a bad number is reported before an empty message.
  if (segments.empty()) return base::Fail(invalid("好友消息段不能为空"));
  // The answer is dropped, so unlike a group send this gives no handle for a recall.
  return discard(Call(ctx, "send_friend_msg",
                      json{{"self_id", self_id}, {"user_id", user_id}, {"message", segmentsJSON(segments)}}));
}

Result<Segment> TypedActions::UploadFriendImage(const ContextPtr& ctx, std::string_view self,
                                                std::string_view user, std::string_view path) {
  auto ids = numericIDs({self, user});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, user_id] = *ids;
  // Same path as the group uploads, except that the receiver goes out as user_id in place of
  // group_id.
  return uploadSegment(*this, ctx, "upload_friend_image", "image",
                       json{{"self_id", self_id}, {"user_id", user_id}}, path, "图片资源路径不能为空",
                       "框架上传成功但未返回 image/file_id");
}

Result<json> TypedActions::SummaryCard(const ContextPtr& ctx, std::string_view self,
                                       std::string_view target) {
  auto self_id = NumericID(self);
  if (!self_id) return tl::unexpected(self_id.error());
  json params{{"self_id", *self_id}};
  // A blank target leaves target_uin out, and the framework then answers for the bot itself. A
  // target that is not blank but no valid id is an error and does not fall back to the bot's own
  // card.
  if (!base::TrimSpace(target).empty()) {
    auto target_id = NumericID(target);
    if (!target_id) return tl::unexpected(target_id.error());
    params["target_uin"] = *target_id;
  }
  auto r = Call(ctx, "get_summary_card", params);
  if (!r) return tl::unexpected(r.error());
  // A list, a text, null or {} is no usable card, so the caller gets an error and can rely on an
  // object with at least one key.
  if (!r->is_object() || r->empty()) return base::Fail("框架返回的 QQ 名片为空");
  return std::move(*r);
}

Status TypedActions::LikeSummaryCard(const ContextPtr& ctx, std::string_view self,
                                     std::string_view target, int64_t count) {
  auto ids = numericIDs({self, target});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, target_id] = *ids;
  // Both ends are allowed: 1 and 20 pass, 0 and 21 are refused without a call.
  if (count < 1 || count > 20) return base::Fail(invalid("名片点赞次数必须在 1 到 20 之间"));
  return discard(Call(ctx, "like_summary_card",
                      json{{"self_id", self_id}, {"target_uin", target_id}, {"like_count", count}}));
}

Status TypedActions::KickGroupMember(const ContextPtr& ctx, std::string_view self, std::string_view group,
                                     std::string_view user, bool reject_add_request) {
  auto ids = numericIDs({self, group, user});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id, user_id] = *ids;
  // The member is named by user_id here and in set_group_special_title, but by target_uin in the
  // mute and admin actions. The keys are part of each action's parameters and cannot be unified on
  // this side.
  return discard(Call(ctx, "kick_group_member",
                      json{{"self_id", self_id},
                           {"group_id", group_id},
                           {"user_id", user_id},
                           {"reject_add_request", reject_add_request}}));
}

Status TypedActions::SetGroupSpecialTitle(const ContextPtr& ctx, std::string_view self,
                                          std::string_view group, std::string_view user,
                                          std::string_view title) {
  auto ids = numericIDs({self, group, user});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id, user_id] = *ids;
  return discard(Call(ctx, "set_group_special_title",
                      json{{"self_id", self_id},
                           {"group_id", group_id},
                           {"user_id", user_id},
                           {"title", std::string(title)}}));
}

Status TypedActions::SetGroupMute(const ContextPtr& ctx, std::string_view self, std::string_view group,
                                  std::string_view target, int64_t seconds) {
  auto ids = numericIDs({self, group, target});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id, target_id] = *ids;
  // seconds goes out as given in duration_sec; any limit on it is up to the framework.
  return discard(Call(ctx, "set_group_mute",
                      json{{"self_id", self_id},
                           {"group_id", group_id},
                           {"target_uin", target_id},
                           {"duration_sec", seconds}}));
}

// One action covers both directions: mute true silences the group and false lifts it.
// SetGroupAdmin uses set_admin in the same way.
Status TypedActions::SetGroupMuteAll(const ContextPtr& ctx, std::string_view self, std::string_view group,
                                     bool mute) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  return discard(
      Call(ctx, "set_group_mute_all", json{{"self_id", self_id}, {"group_id", group_id}, {"mute", mute}}));
}

Status TypedActions::SetGroupAdmin(const ContextPtr& ctx, std::string_view self, std::string_view group,
                                   std::string_view target, bool set_admin) {
  auto ids = numericIDs({self, group, target});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id, target_id] = *ids;
  return discard(Call(ctx, "set_group_admin",
                      json{{"self_id", self_id},
                           {"group_id", group_id},
                           {"target_uin", target_id},
                           {"set_admin", set_admin}}));
}

// Takes the two halves of the MessageRef that the send returned. They are passed on without a test
// for zero, so Recallable() is the caller's check to make first.
Status TypedActions::RecallGroupMessage(const ContextPtr& ctx, std::string_view self,
                                        std::string_view group, uint64_t msg_seq, uint64_t msg_random) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  return discard(Call(ctx, "recall_group_msg",
                      json{{"self_id", self_id},
                           {"group_id", group_id},
                           {"msg_seq", msg_seq},
                           {"msg_random", msg_random}}));
}

Status TypedActions::GroupSign(const ContextPtr& ctx, std::string_view self, std::string_view group) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  return discard(Call(ctx, "group_sign", json{{"self_id", self_id}, {"group_id", group_id}}));
}

// Shared by approval and rejection, which differ in the action name and the reason. A null reason
// leaves the key out, while a pointer to an empty string sends "reason": "".
Status TypedActions::groupApply(const ContextPtr& ctx, std::string_view action, const Event& event,
                                const std::string* reason) {
  auto ids = numericIDs({event.SelfID, event.GroupID});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  auto request_id = NumericID(event.RequestID);
  // The wrapped text names the field that failed, as both request numbers come from the same event
  // and the inner error alone would not tell which was wrong.
  if (!request_id) return base::FailWrap("无效入群申请 request_id", request_id.error());
  auto request_type = NumericID(event.RequestType);
  if (!request_type) return base::FailWrap("无效入群申请 request_type", request_type.error());
  json params{{"self_id", self_id},
              {"group_id", group_id},
              {"request_id", *request_id},
              {"request_type", *request_type}};
  // The key is added only when there is a value to hand back; an absent extra is not sent as null.
  if (auto extra = groupApplyRequestExtra(event.RequestExtra)) params["request_extra"] = std::move(*extra);
  if (reason != nullptr) params["reason"] = *reason;
  return discard(Call(ctx, action, params));
}

Status TypedActions::ApproveGroupApply(const ContextPtr& ctx, const Event& event) {
  return groupApply(ctx, "approve_group_apply", event, nullptr);
}

Status TypedActions::RejectGroupApply(const ContextPtr& ctx, std::string_view reason, const Event& event) {
  // groupApply takes a pointer to a std::string, so the view is copied into a local that lives
  // until the call returns.
  std::string text(reason);
  return groupApply(ctx, "reject_group_apply", event, &text);
}

Status TypedActions::ApproveGroupInvite(const ContextPtr& ctx, std::string_view self,
                                        std::string_view group, uint64_t msg_seq) {
  auto ids = numericIDs({self, group});
  if (!ids) return tl::unexpected(ids.error());
  auto [self_id, group_id] = *ids;
  json params{{"self_id", self_id}, {"group_id", group_id}};
  // This action spells the key msgseq, without the underscore that recall_group_msg uses.
  if (msg_seq != 0) params["msgseq"] = msg_seq;
  return discard(Call(ctx, "approve_group_invite", params));
}

}  // namespace sdk

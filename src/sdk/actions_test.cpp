/*
 * Checks the typed actions by swapping the transport for a fake that records each call and replays
 * scripted answers. A test queues answers, runs an operation, then compares the returned value or
 * error text with the recorded action names and parameters. Answers are consumed in the order they
 * were queued, so a test whose operation makes two calls must queue them in that order. Most tests
 * are tables of small cases, with a fresh fake per case so that no recorded call or leftover
 * answer leaks into the next. Input that fails a local check must leave the record of sent actions
 * empty.
 */
#include "sdk/actions.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "sdk/client.h"

namespace sdk {
namespace {

using json = nlohmann::json;

// One recorded call: the action name and a copy of its parameters, so tests can inspect them after
// the operation has returned.
struct SentAction {
  std::string action;
  json params;
};

// Records every action and answers from a script (null data when it runs out).
class FakeFramework : public TypedActions {
 public:
  // Recording comes before answering, so a refused call still counts as sent. That is how tests
  // tell a local check, which leaves sent empty, from an error returned by the framework.
  base::Result<json> Call(const base::ContextPtr&, std::string_view action, const json& params) override {
    sent.push_back({std::string(action), params});
    // Null data is a successful answer, not an error. Tests that look just at the outgoing frame
    // can therefore skip scripting, while an operation that needs data will report its own error
    // about the answer.
    if (answers.empty()) return json();
    // The answer is moved out before pop_front destroys the queue's element; each answer serves
    // one call.
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Queues a successful result for the next unanswered call.
  void Answer(json data) { answers.push_back(std::move(data)); }
  // Queues a failed result in the same line as the successes, so a script can mix both.
  void Refuse(base::Error err) { answers.push_back(tl::unexpected(std::move(err))); }

  std::vector<SentAction> sent;
  std::deque<base::Result<json>> answers;
  // Must stay declared above log_: members are initialised in declaration order, and log_ takes
  // its logger from this capture.
  base::testing::LogCapture logged;

 protected:
  // Sends the operations' warnings into logged, where tests count and search the lines. The
  // pointer is borrowed; log_ keeps the logger alive as long as the fake.
  base::Logger* actionsLogger() const override { return log_.get(); }

 private:
  base::LoggerPtr log_ = logged.logger();
};

// Shared by all calls in these tests. The fake ignores the context, so no deadline or cancellation
// is involved.
const base::ContextPtr kCtx = base::Background();

// Turns success into the text "ok" so that a table can compare outcomes as plain strings, whatever
// the operation returns. The template below does the same for operations that return a value.
std::string errorText(const base::Status& s) { return s ? std::string("ok") : s.error().message(); }
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Every id argument of every operation goes through NumericID before anything
// is sent. Each row runs one operation with the given id placed in one slot.
struct IdCase {
  // Names the operation in failure messages and is also the key by which BadSecondIdSendsNothing
  // skips the single-id operations.
  const char* name;
  // Takes the bot's own id first and the group, friend or target id second, and returns errorText
  // of the outcome. Operations without a second id ignore it.
  std::function<std::string(FakeFramework&, const std::string& self, const std::string& other)> run;
};

// The remaining arguments are all valid (a path that is not blank, 5 likes within 1 to 20, user
// "10003"), so the one error a row can give before sending comes from the id under test. A new
// operation that takes ids needs a row here to be covered by both id tests.
std::vector<IdCase> idCases() {
  // Holds one segment because SendFriendSegments refuses an empty list with a message of its own.
  // The lambdas capture it by value, since they outlive this function.
  auto seg = std::vector<Segment>{Segment("text", json{{"text", "x"}})};
  return {
      {"BotInfo", [](FakeFramework& f, auto& s, auto&) { return errorText(f.BotInfo(kCtx, s)); }},
      {"LoginAccount", [](FakeFramework& f, auto& s, auto&) { return errorText(f.LoginAccount(kCtx, s)); }},
      {"OfflineAccount", [](FakeFramework& f, auto& s, auto&) { return errorText(f.OfflineAccount(kCtx, s)); }},
      {"Members", [](FakeFramework& f, auto& s, auto& o) { return errorText(f.Members(kCtx, s, o)); }},
      {"Groups", [](FakeFramework& f, auto& s, auto&) { return errorText(f.Groups(kCtx, s)); }},
      {"GroupNotifications",
       [](FakeFramework& f, auto& s, auto&) { return errorText(f.GroupNotifications(kCtx, s)); }},
      {"SendGroupWithRef",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SendGroupWithRef(kCtx, s, o, "hi")); }},
      {"SendGroupSegmentsWithRef",
       [seg](FakeFramework& f, auto& s, auto& o) { return errorText(f.SendGroupSegmentsWithRef(kCtx, s, o, seg)); }},
      {"UploadGroupVoice",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.UploadGroupVoice(kCtx, s, o, "/a.silk")); }},
      {"SendGroupVoice",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SendGroupVoice(kCtx, s, o, "/a.silk")); }},
      {"UploadGroupImage",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.UploadGroupImage(kCtx, s, o, "/a.png")); }},
      {"SendFriend", [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SendFriend(kCtx, s, o, "hi")); }},
      {"SendFriendSegments",
       [seg](FakeFramework& f, auto& s, auto& o) { return errorText(f.SendFriendSegments(kCtx, s, o, seg)); }},
      {"UploadFriendImage",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.UploadFriendImage(kCtx, s, o, "/a.png")); }},
      {"SummaryCard", [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SummaryCard(kCtx, s, o)); }},
      {"LikeSummaryCard",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.LikeSummaryCard(kCtx, s, o, 5)); }},
      {"KickGroupMember",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.KickGroupMember(kCtx, s, o, "10003", false)); }},
      {"SetGroupSpecialTitle",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SetGroupSpecialTitle(kCtx, s, o, "10003", "t")); }},
      {"SetGroupMute",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SetGroupMute(kCtx, s, o, "10003", 60)); }},
      {"SetGroupMuteAll",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SetGroupMuteAll(kCtx, s, o, true)); }},
      {"SetGroupAdmin",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.SetGroupAdmin(kCtx, s, o, "10003", true)); }},
      {"RecallGroupMessage",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.RecallGroupMessage(kCtx, s, o, 1, 2)); }},
      {"GroupSign", [](FakeFramework& f, auto& s, auto& o) { return errorText(f.GroupSign(kCtx, s, o)); }},
      {"ApproveGroupApply",
       [](FakeFramework& f, auto& s, auto& o) {
         // Group applications take their ids from an event, so both slots go into its fields. The
         // request id and type are valid numbers, which keeps their own checks from hiding the
         // error about SelfID or GroupID.
         Event e;
         e.SelfID = s;
         e.GroupID = o;
         e.RequestID = "7";
         e.RequestType = "1";
         return errorText(f.ApproveGroupApply(kCtx, e));
       }},
      {"RejectGroupApply",
       [](FakeFramework& f, auto& s, auto& o) {
         // Same valid request fields as for the approval, so a failure here points to one of the
         // two ids.
         Event e;
         e.SelfID = s;
         e.GroupID = o;
         e.RequestID = "7";
         e.RequestType = "1";
         return errorText(f.RejectGroupApply(kCtx, "no", e));
       }},
      {"ApproveGroupInvite",
       [](FakeFramework& f, auto& s, auto& o) { return errorText(f.ApproveGroupInvite(kCtx, s, o, 0)); }},
  };
}

// Runs every row with each bad own id while the second id stays valid. The message echoes the id
// after trimming: " -5 " is reported as "-5", and blanks leave nothing after the colon.
TEST(TypedActions, BadSelfSendsNothing) {
  // Covers zero, blank, letters, a sign and overflow. The last value is 2^64, one more than an
  // unsigned 64-bit number can hold, so it must be refused and not wrap round to 0.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0", "无效 QQ/群号: 0"},
      {"   ", "无效 QQ/群号: "},
      {"abc", "无效 QQ/群号: abc"},
      {" -5 ", "无效 QQ/群号: -5"},
      {"18446744073709551616", "无效 QQ/群号: 18446744073709551616"},
  };
  for (const auto& c : idCases()) {
    for (const auto& [self, want] : bad) {
      // A new fake for each pair keeps sent empty at the start, so the check below speaks for this
      // call alone.
      FakeFramework f;
      EXPECT_EQ(c.run(f, self, "20001"), want) << c.name << " self=" << self;
      EXPECT_TRUE(f.sent.empty()) << c.name;
    }
  }
}

// The own id is valid here, so the error must come from the second slot.
TEST(TypedActions, BadSecondIdSendsNothing) {
  for (const auto& c : idCases()) {
    FakeFramework f;
    std::string got = c.run(f, "10001", "x1");
    // The single-id operations ignore the second slot; SummaryCard's target
    // is checked only when it is not blank.
    static const std::set<std::string> single = {"BotInfo", "LoginAccount", "OfflineAccount", "Groups",
                                                 "GroupNotifications"};
    // These rows ran with a valid own id and legitimately sent their action, so neither
    // expectation below applies to them.
    if (single.count(c.name)) continue;
    EXPECT_EQ(got, "无效 QQ/群号: x1") << c.name;
    EXPECT_TRUE(f.sent.empty()) << c.name;
  }
}

// The tables fix the third id at "10003", so this covers the user slot. "10003x" begins with a
// valid number, which shows that the whole text must be numeric and not just its start.
TEST(TypedActions, KickWithBadUserSendsNothing) {
  FakeFramework f;
  auto st = f.KickGroupMember(kCtx, "10001", "20001", "10003x", true);
  EXPECT_EQ(errorText(st), "无效 QQ/群号: 10003x");
  // Callers can tell bad input from a failed call by this kind, without reading the message.
  EXPECT_EQ(st.error().kind(), base::ErrorKind::InvalidArgument);
  EXPECT_TRUE(f.sent.empty());
}

// The action name and the exact parameter object of every operation; ids go
// out as unsigned numbers, also when given with blanks and leading zeros.
TEST(TypedActions, Frames) {
  using Run = std::function<void(FakeFramework&)>;
  // run scripts the answers and makes the calls; want lists the expected frames in sending order.
  // One case can hold several frames, as with the voice upload followed by the message.
  struct Case {
    Run run;
    std::vector<SentAction> want;
  };
  // The form in which the plain text "hi" must go out: one text segment inside the message array.
  const json textSeg = {{"type", "text"}, {"data", {{"text", "hi"}}}};
  // A complete upload answer, so that the image uploads end in success.
  const json upload_image = {{"type", "image"}, {"data", {{"file_id", "F1"}}}};
  // Used twice: as the upload's answer and as the segment expected in the group message.
  // SendGroupVoice must pass on what the upload returned, unchanged.
  const json upload_voice = {{"type", "voice"}, {"data", {{"file_id", "V1"}}}};
  // Holds both parts of a message handle, so the group sends take the normal path without a
  // warning.
  const json ref = {{"msg_seq", 5}, {"msg_random", 9}};
  Event apply;
  apply.SelfID = "10001";
  apply.GroupID = "20001";
  apply.RequestID = "300";
  apply.RequestType = "2";
  // Numeric text with blanks must leave as the number 123 in both the approval and the rejection.
  apply.RequestExtra = SharedJson::FromValue(json(" 123 "));

  // Results are dropped because just the frames count here. Titles and reject reasons keep their
  // blanks (" 头衔 "), while file paths are trimmed. A mute of -1 passes through as it is, and an
  // invite with message number 0 leaves msgseq out, whereas 42 is sent.
  std::vector<Case> cases = {
      {[](auto& f) { (void)f.Bots(kCtx); }, {{"get_bot_list", json::object()}}},
      {[](auto& f) { (void)f.LoginAccount(kCtx, " 0010001 "); }, {{"login_account", {{"self_id", 10001u}}}}},
      {[](auto& f) { (void)f.OfflineAccount(kCtx, "10001"); }, {{"offline_account", {{"self_id", 10001u}}}}},
      {[](auto& f) { (void)f.Members(kCtx, "10001", " 20001 "); },
       {{"get_group_member_list", {{"self_id", 10001u}, {"group_id", 20001u}}}}},
      {[](auto& f) { (void)f.Groups(kCtx, "10001"); }, {{"get_group_list", {{"self_id", 10001u}}}}},
      {[](auto& f) { (void)f.GroupNotifications(kCtx, "10001"); },
       {{"get_group_system_notifications", {{"self_id", 10001u}}}}},
      {[&](auto& f) {
         f.Answer(ref);
         (void)f.SendGroupWithRef(kCtx, "10001", "20001", "hi");
       },
       {{"send_group_msg", {{"self_id", 10001u}, {"group_id", 20001u}, {"message", json::array({textSeg})}}}}},
      {[&](auto& f) {
         // Empty text is still sent, as one text segment with an empty string; it does not turn
         // into an empty message array.
         f.Answer(ref);
         (void)f.SendGroupWithRef(kCtx, "10001", "20001", "");
       },
       {{"send_group_msg",
         {{"self_id", 10001u},
          {"group_id", 20001u},
          {"message", json::array({{{"type", "text"}, {"data", {{"text", ""}}}}})}}}}},
      {[&](auto& f) {
         // An empty segment list is allowed for groups and goes out as an empty array. The friend
         // version refuses it before sending, as OwnChecksFailBeforeSending shows.
         f.Answer(ref);
         (void)f.SendGroupSegmentsWithRef(kCtx, "10001", "20001", {});
       },
       {{"send_group_msg", {{"self_id", 10001u}, {"group_id", 20001u}, {"message", json::array()}}}}},
      {[&](auto& f) {
         // The blanks around the path must be gone in the expected file_path.
         f.Answer(upload_voice);
         (void)f.UploadGroupVoice(kCtx, "10001", "20001", "  /v/a.silk ");
       },
       {{"upload_group_voice", {{"self_id", 10001u}, {"group_id", 20001u}, {"file_path", "/v/a.silk"}}}}},
      {[&](auto& f) {
         // Queued first because the upload is the first call; the handle queued next answers the
         // message. Swapped, the upload would get an answer without a voice segment and the
         // message would not be sent.
         f.Answer(upload_voice);
         f.Answer(ref);
         (void)f.SendGroupVoice(kCtx, "10001", "20001", "/v/a.silk");
       },
       {{"upload_group_voice", {{"self_id", 10001u}, {"group_id", 20001u}, {"file_path", "/v/a.silk"}}},
        {"send_group_msg",
         {{"self_id", 10001u}, {"group_id", 20001u}, {"message", json::array({upload_voice})}}}}},
      {[&](auto& f) {
         f.Answer(upload_image);
         (void)f.UploadGroupImage(kCtx, "10001", "20001", "/i/a.png");
       },
       {{"upload_group_image", {{"self_id", 10001u}, {"group_id", 20001u}, {"file_path", "/i/a.png"}}}}},
      {[](auto& f) { (void)f.SendFriend(kCtx, "10001", "10002", "hi"); },
       {{"send_friend_msg", {{"self_id", 10001u}, {"user_id", 10002u}, {"message", json::array({textSeg})}}}}},
      {[&](auto& f) {
         // The friend upload trims its path just like the group voice upload.
         f.Answer(upload_image);
         (void)f.UploadFriendImage(kCtx, "10001", "10002", " /i/b.png");
       },
       {{"upload_friend_image", {{"self_id", 10001u}, {"user_id", 10002u}, {"file_path", "/i/b.png"}}}}},
      {[](auto& f) {
         // A blank target is not an error: target_uin is left out of the request altogether. The
         // next case gives a target and expects the key.
         f.Answer(json{{"nick", "x"}});
         (void)f.SummaryCard(kCtx, "10001", "  ");
       },
       {{"get_summary_card", {{"self_id", 10001u}}}}},
      {[](auto& f) {
         f.Answer(json{{"nick", "x"}});
         (void)f.SummaryCard(kCtx, "10001", "10002");
       },
       {{"get_summary_card", {{"self_id", 10001u}, {"target_uin", 10002u}}}}},
      {[](auto& f) {
         (void)f.LikeSummaryCard(kCtx, "10001", "10002", 1);
         (void)f.LikeSummaryCard(kCtx, "10001", "10002", 20);
       },
       {{"like_summary_card", {{"self_id", 10001u}, {"target_uin", 10002u}, {"like_count", 1}}},
        {"like_summary_card", {{"self_id", 10001u}, {"target_uin", 10002u}, {"like_count", 20}}}}},
      {[](auto& f) { (void)f.KickGroupMember(kCtx, "10001", "20001", "10003", true); },
       {{"kick_group_member",
         {{"self_id", 10001u}, {"group_id", 20001u}, {"user_id", 10003u}, {"reject_add_request", true}}}}},
      {[](auto& f) { (void)f.SetGroupSpecialTitle(kCtx, "10001", "20001", "10003", " 头衔 "); },
       {{"set_group_special_title",
         {{"self_id", 10001u}, {"group_id", 20001u}, {"user_id", 10003u}, {"title", " 头衔 "}}}}},
      {[](auto& f) { (void)f.SetGroupMute(kCtx, "10001", "20001", "10003", -1); },
       {{"set_group_mute",
         {{"self_id", 10001u}, {"group_id", 20001u}, {"target_uin", 10003u}, {"duration_sec", -1}}}}},
      {[](auto& f) { (void)f.SetGroupMuteAll(kCtx, "10001", "20001", false); },
       {{"set_group_mute_all", {{"self_id", 10001u}, {"group_id", 20001u}, {"mute", false}}}}},
      {[](auto& f) { (void)f.SetGroupAdmin(kCtx, "10001", "20001", "10003", true); },
       {{"set_group_admin",
         {{"self_id", 10001u}, {"group_id", 20001u}, {"target_uin", 10003u}, {"set_admin", true}}}}},
      {[](auto& f) { (void)f.RecallGroupMessage(kCtx, "10001", "20001", 0, 18446744073709551615ull); },
       {{"recall_group_msg",
         {{"self_id", 10001u},
          {"group_id", 20001u},
          {"msg_seq", 0u},
          {"msg_random", 18446744073709551615ull}}}}},
      {[](auto& f) { (void)f.GroupSign(kCtx, "10001", "20001"); },
       {{"group_sign", {{"self_id", 10001u}, {"group_id", 20001u}}}}},
      {[&](auto& f) { (void)f.ApproveGroupApply(kCtx, apply); },
       {{"approve_group_apply",
         {{"self_id", 10001u},
          {"group_id", 20001u},
          {"request_id", 300u},
          {"request_type", 2u},
          {"request_extra", 123u}}}}},
      {[&](auto& f) { (void)f.RejectGroupApply(kCtx, " 不符合 ", apply); },
       {{"reject_group_apply",
         {{"self_id", 10001u},
          {"group_id", 20001u},
          {"request_id", 300u},
          {"request_type", 2u},
          {"request_extra", 123u},
          {"reason", " 不符合 "}}}}},
      {[](auto& f) { (void)f.ApproveGroupInvite(kCtx, "10001", "20001", 0); },
       {{"approve_group_invite", {{"self_id", 10001u}, {"group_id", 20001u}}}}},
      {[](auto& f) { (void)f.ApproveGroupInvite(kCtx, "10001", "20001", 42); },
       {{"approve_group_invite", {{"self_id", 10001u}, {"group_id", 20001u}, {"msgseq", 42u}}}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    FakeFramework f;
    cases[i].run(f);
    // Stops the test on a different count, since the loop below uses the index of sent to read
    // want.
    ASSERT_EQ(f.sent.size(), cases[i].want.size()) << "case " << i;
    for (size_t j = 0; j < f.sent.size(); ++j) {
      EXPECT_EQ(f.sent[j].action, cases[i].want[j].action) << "case " << i;
      // Compares numbers by value, so a signed 10001 would equal the expected 10001u. The loop
      // below adds the check on the number's type.
      EXPECT_EQ(f.sent[j].params, cases[i].want[j].params) << "case " << i << ": " << f.sent[j].params.dump();
      // like_count and duration_sec are absent from this list because they are not ids; the
      // duration may even be negative.
      for (const char* id : {"self_id", "group_id", "user_id", "target_uin", "request_id", "request_type",
                             "msg_seq", "msg_random", "msgseq"}) {
        // Keys that an action does not use are skipped; the comparison above has already caught a
        // missing one.
        auto it = f.sent[j].params.find(id);
        if (it != f.sent[j].params.end()) {
          EXPECT_TRUE(it->is_number_unsigned()) << "case " << i << " " << id;
        }
      }
    }
  }
}

// Every id but the last row's is valid, so the errors come from the checks on paths, segments and
// like counts. The wording differs between operations and is compared exactly.
TEST(TypedActions, OwnChecksFailBeforeSending) {
  struct Case {
    std::function<std::string(FakeFramework&)> run;
    std::string want;
  };
  // Paths made of spaces or tabs count as empty. The like counts 0 and 21 lie just outside the
  // range whose ends, 1 and 20, are accepted in Frames. The last row trims " x " before reporting
  // it, so a target that is not blank is checked as an id.
  std::vector<Case> cases = {
      {[](auto& f) { return errorText(f.UploadGroupVoice(kCtx, "10001", "20001", " \t ")); }, "语音资源路径不能为空"},
      {[](auto& f) { return errorText(f.SendGroupVoice(kCtx, "10001", "20001", "")); }, "语音资源路径不能为空"},
      {[](auto& f) { return errorText(f.UploadGroupImage(kCtx, "10001", "20001", "  ")); }, "image资源路径不能为空"},
      {[](auto& f) { return errorText(f.UploadFriendImage(kCtx, "10001", "10002", "")); }, "图片资源路径不能为空"},
      {[](auto& f) { return errorText(f.SendFriendSegments(kCtx, "10001", "10002", {})); }, "好友消息段不能为空"},
      {[](auto& f) { return errorText(f.LikeSummaryCard(kCtx, "10001", "10002", 0)); },
       "名片点赞次数必须在 1 到 20 之间"},
      {[](auto& f) { return errorText(f.LikeSummaryCard(kCtx, "10001", "10002", 21)); },
       "名片点赞次数必须在 1 到 20 之间"},
      {[](auto& f) { return errorText(f.SummaryCard(kCtx, "10001", " x ")); }, "无效 QQ/群号: x"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    FakeFramework f;
    EXPECT_EQ(cases[i].run(f), cases[i].want) << "case " << i;
    EXPECT_TRUE(f.sent.empty()) << "case " << i;
  }
}

// Breaks one request field at a time. The ids and the other field stay valid, so the text before
// the colon must name the field at fault.
TEST(TypedActions, GroupApplyChecksRequestFields) {
  Event e;
  e.SelfID = "10001";
  e.GroupID = "20001";
  e.RequestID = "300";
  e.RequestType = "";
  FakeFramework f;
  auto st = f.ApproveGroupApply(kCtx, e);
  EXPECT_EQ(errorText(st), "无效入群申请 request_type: 无效 QQ/群号: ");
  // The inner id error stays reachable as the cause, and the outer message is the field's prefix
  // followed by the cause's text. The null check has to be fatal because the next line
  // dereferences the pointer.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "无效 QQ/群号: ");

  e.RequestType = "abc";
  EXPECT_EQ(errorText(f.RejectGroupApply(kCtx, "r", e)), "无效入群申请 request_type: 无效 QQ/群号: abc");
  // The type is made valid again, so that the error can come from the zero request id alone.
  e.RequestType = "1";
  e.RequestID = "0";
  EXPECT_EQ(errorText(f.ApproveGroupApply(kCtx, e)), "无效入群申请 request_id: 无效 QQ/群号: 0");
  // One fake served all three calls, so this covers each of them.
  EXPECT_TRUE(f.sent.empty());
}

TEST(TypedActions, RequestExtraRule) {
  // An empty want means that the extra yields no value at all, not a JSON null.
  struct Case {
    SharedJson extra;
    std::optional<json> want;
  };
  // Numeric text becomes an unsigned number and other text is trimmed. Absent, empty, boolean,
  // object and null extras give nothing. Numbers keep their sign and fraction (-7, 2.5), but a
  // whole floating value such as 123.0 becomes the unsigned 123.
  std::vector<Case> cases = {
      {SharedJson(), std::nullopt},
      {SharedJson::FromValue(json(" 123 ")), json(123u)},
      {SharedJson::FromValue(json("abc")), json("abc")},
      {SharedJson::FromValue(json("  abc ")), json("abc")},
      {SharedJson::FromValue(json("")), std::nullopt},
      {SharedJson::FromValue(json(true)), std::nullopt},
      {SharedJson::FromValue(json{{"a", 1}}), std::nullopt},
      {SharedJson::FromValue(json(nullptr)), std::nullopt},
      {SharedJson::FromText("456"), json(456u)},
      {SharedJson::FromText("-7"), json(-7)},
      {SharedJson::FromText("2.5"), json(2.5)},
      {SharedJson::FromText("-0.5"), json(-0.5)},
      {SharedJson::FromValue(json(123.0)), json(123u)},  // read back from the spool
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = groupApplyRequestExtra(cases[i].extra);
    // Fatal on a mismatch, because the block below dereferences want whenever got has a value.
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << "case " << i;
    if (got) {
      EXPECT_EQ(*got, *cases[i].want) << "case " << i;
      // Needed besides the value check: 123, 123u and 123.0 compare equal in JSON, and only the
      // type tells them apart.
      EXPECT_EQ(got->type(), cases[i].want->type()) << "case " << i;
    }
  }
}

TEST(TypedActions, GroupSendReference) {
  struct Case {
    json answer;
    MessageRef want;
  };
  // Both handle parts have two accepted key names. In the last row msg_seq "0" does not count as a
  // value, so the lookup moves on to seq and finds 6, while the text " 8 " is trimmed and read as
  // 8.
  std::vector<Case> cases = {
      {{{"msg_seq", 5}, {"msg_random", 9}}, {5, 9}},
      {{{"seq", 5}, {"random", 9}}, {5, 9}},
      {{{"msg_seq", "0"}, {"seq", "6"}, {"msg_random", " 8 "}}, {6, 8}},
  };
  for (const auto& c : cases) {
    FakeFramework f;
    f.Answer(c.answer);
    auto r = f.SendGroupWithRef(kCtx, "10001", "20001", "hi");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.answer.dump();
    EXPECT_TRUE(r->Recallable());
    // A complete handle must not produce the warning that GroupSendWithoutHandleIsDelivered
    // expects.
    EXPECT_EQ(f.logged.size(), 0u);
    // Written back as JSON, the handle uses the msg_ names as numbers, whichever names and types
    // the answer had.
    EXPECT_EQ(json(*r), (json{{"msg_seq", c.want.MsgSeq}, {"msg_random", c.want.MsgRandom}}));
  }
}

// The framework has delivered the message; a missing handle must not look
// like a failure (a caller would send it again).
TEST(TypedActions, GroupSendWithoutHandleIsDelivered) {
  // Each half of the handle alone, no data, and data that is not an object: all four count as
  // delivered.
  for (const json& answer : {json{{"msg_seq", 5}}, json(nullptr), json("ok"), json{{"msg_random", 3}}}) {
    FakeFramework f;
    f.Answer(answer);
    auto r = f.SendGroupSegmentsWithRef(kCtx, "10001", "20001", {Segment("text", json{{"text", "x"}})});
    ASSERT_TRUE(r) << answer.dump();
    EXPECT_FALSE(r->Recallable());
    // A half handle is dropped as a whole: with msg_seq 5 alone the result still equals an empty
    // reference, so no caller sees a sequence number that it cannot use.
    EXPECT_EQ(*r, MessageRef{});
    // The message went out once and was not repeated to obtain a handle.
    EXPECT_EQ(f.sent.size(), 1u);
    // Fatal, because the two lines below read the first log line. The warning has to name the
    // group so that the send can be traced.
    ASSERT_EQ(f.logged.size(), 1u);
    EXPECT_NE(f.logged.lines()[0].find("框架发送成功但未返回 msg_seq/msg_random"), std::string::npos);
    EXPECT_NE(f.logged.lines()[0].find("group_id=20001"), std::string::npos);
  }
}

TEST(TypedActions, UploadedSegment) {
  struct Case {
    json answer;
    bool ok;
  };
  // The type is trimmed but case-sensitive: " image " passes and "Image" fails. data must be an
  // object whose file_id is neither missing, null nor blank; a number such as 77 is accepted.
  std::vector<Case> cases = {
      {{{"type", "image"}, {"data", {{"file_id", "F1"}, {"url", "u"}}}}, true},
      {{{"type", " image "}, {"data", {{"file_id", 77}}}}, true},
      {{{"type", "Image"}, {"data", {{"file_id", "F1"}}}}, false},
      {{{"type", "image"}, {"data", {{"url", "u"}}}}, false},
      {{{"type", "image"}, {"data", {{"file_id", nullptr}}}}, false},
      {{{"type", "image"}, {"data", {{"file_id", "  "}}}}, false},
      {{{"type", "image"}, {"data", "F1"}}, false},
      {{{"data", {{"file_id", "F1"}}}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    FakeFramework f;
    f.Answer(c.answer);
    auto group = f.UploadGroupImage(kCtx, "10001", "20001", "/a.png");
    // The group upload used up the first copy, so the same answer is queued again for the friend
    // upload.
    f.Answer(c.answer);
    auto friend_ = f.UploadFriendImage(kCtx, "10001", "10002", "/a.png");
    if (c.ok) {
      ASSERT_TRUE(group) << c.answer.dump();
      EXPECT_EQ(group->Type, "image");
      // The data is kept whole, with extra keys such as url and the original type of file_id.
      // Reading a constant JSON object with [] needs the key to exist, which holds for the rows
      // marked ok.
      EXPECT_EQ(group->Data.json(), c.answer["data"]);
      EXPECT_TRUE(friend_);
    } else {
      EXPECT_EQ(errorText(group), "框架上传成功但未返回 image/file_id") << c.answer.dump();
      EXPECT_EQ(errorText(friend_), "框架上传成功但未返回 image/file_id") << c.answer.dump();
    }
  }
  // The expected type depends on the operation: a well-formed image segment is no valid answer to
  // a voice upload.
  FakeFramework f;
  f.Answer(json{{"type", "image"}, {"data", {{"file_id", "V"}}}});
  EXPECT_EQ(errorText(f.UploadGroupVoice(kCtx, "10001", "20001", "/a.silk")),
            "框架上传语音成功但未返回 voice/file_id");
}

TEST(TypedActions, SendGroupVoiceStopsAtFirstError) {
  FakeFramework f;
  // The type is right but there is no file_id, so the upload counts as failed although the
  // framework answered.
  f.Answer(json{{"type", "voice"}, {"data", {}}});
  EXPECT_EQ(errorText(f.SendGroupVoice(kCtx, "10001", "20001", "/a.silk")),
            "框架上传语音成功但未返回 voice/file_id");
  // A count of 2 would mean that the message was sent without a usable voice segment.
  EXPECT_EQ(f.sent.size(), 1u);

  FakeFramework g;
  g.Refuse(ActionError::Make("upload_group_voice", "busy"));
  auto r = g.SendGroupVoice(kCtx, "10001", "20001", "/a.silk");
  ASSERT_FALSE(r);
  // The framework's refusal keeps its type through the combined operation, so callers can still
  // tell it from a local error.
  EXPECT_NE(r.error().As<ActionError>(), nullptr);
  EXPECT_EQ(g.sent.size(), 1u);
}

// Covers an operation that returns just a status and one that returns data; neither may rewrap the
// error or lose its type or kind.
TEST(TypedActions, CallErrorsPassUnchanged) {
  FakeFramework f;
  f.Refuse(ActionError::Make("kick_group_member", "no permission"));
  auto st = f.KickGroupMember(kCtx, "10001", "20001", "10003", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SDK action kick_group_member 失败: no permission");
  ASSERT_NE(st.error().As<ActionError>(), nullptr);
  // Message() gives the framework's bare reason, while message() above is the full text with the
  // action name.
  EXPECT_EQ(st.error().As<ActionError>()->Message(), "no permission");

  // A failure of the connection is no ActionError; callers recognise it by its kind. The first
  // refusal has been used up, so this one meets the next call.
  f.Refuse(base::Error("SDK 未连接", base::ErrorKind::Unavailable));
  auto r = f.Members(kCtx, "10001", "20001");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SDK 未连接");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Unavailable));
}

TEST(TypedActions, SummaryCardNeedsNonEmptyObject) {
  // An empty object is treated like data of the wrong type: none of them holds a card to show.
  for (const json& answer : {json::object(), json::array({1}), json("card"), json(nullptr)}) {
    FakeFramework f;
    f.Answer(answer);
    EXPECT_EQ(errorText(f.SummaryCard(kCtx, "10001", "")), "框架返回的 QQ 名片为空") << answer.dump();
  }
  FakeFramework f;
  f.Answer(json{{"nickname", "N"}, {"uin", 10002}});
  auto r = f.SummaryCard(kCtx, "10001", "10002");
  ASSERT_TRUE(r);
  // The card comes back as received, without renaming or converting its fields.
  EXPECT_EQ(*r, (json{{"nickname", "N"}, {"uin", 10002}}));
}

TEST(TypedActions, BotInfo) {
  FakeFramework f;
  f.Answer(json{{"self_id", 10001}, {"nickname", "B"}, {"login_time", "2026-01-01 08:00:00"}});
  auto r = f.BotInfo(kCtx, " 10001 ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SelfID, "10001");
  // The answer has just login_time, and it fills both time fields.
  EXPECT_EQ(r->OnlineTime, "2026-01-01 08:00:00");
  EXPECT_EQ(r->LoginTime, "2026-01-01 08:00:00");
  // Trimmed text goes out as a number, and the returned bot is matched against the trimmed id.
  EXPECT_EQ(f.sent[0].params, (json{{"self_id", 10001u}}));

  struct Case {
    const char* arg;
    json answer;
  };
  // The answer must be a single object for the requested bot. Another bot's id fails, and so do a
  // list and a wrapped list, even when they contain the right one. "010001" is sent as 10001 but
  // compared as text with the answer, so it finds no match.
  std::vector<Case> bad = {
      {"10001", json{{"self_id", 10002}}},
      {"010001", json{{"self_id", 10001}}},  // leading zeros never match
      {"10001", json{{"bots", json::array({json{{"self_id", 10001}}})}}},
      {"10001", json::array({json{{"self_id", 10001}}})},
      {"10001", json(nullptr)},
  };
  for (const auto& c : bad) {
    FakeFramework g;
    g.Answer(c.answer);
    EXPECT_EQ(errorText(g.BotInfo(kCtx, c.arg)), std::string("框架 get_bot_info 未返回机器人 QQ ") + c.arg)
        << c.answer.dump();
  }
}

TEST(TypedActions, ListsComeFromTheParsers) {
  FakeFramework f;
  // The second entry has no user id and is dropped without failing the list, so one member
  // remains. The role "OWNER" is turned into lower case.
  f.Answer(json{{"members", json::array({json{{"user_id", 10002}, {"role", "OWNER"}}, json{{"name", "x"}}})}});
  auto members = f.Members(kCtx, "10001", "20001");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Role, "owner");

  // A bare array works as well as a wrapped one, and bot_id is accepted as the bot's id, with the
  // number turned into text.
  f.Answer(json::array({json{{"bot_id", 10001}}}));
  auto bots = f.Bots(kCtx);
  ASSERT_TRUE(bots);
  ASSERT_EQ(bots->size(), 1u);
  EXPECT_EQ((*bots)[0].SelfID, "10001");
}

}  // namespace
}  // namespace sdk

// Row editing of the table pages: the task forms, the scope tests and the
// item routes against a real data file, a secret store and a fake runtime.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "secretstore/store.h"
#include "webadmin/feature_context.h"
#include "webadmin/items.h"
#include "webadmin/server.h"
#include "webadmin/testing_http.h"
#include "webadmin/testing_runtime.h"

namespace webadmin {
namespace {

using nlohmann::json;
// SetUp hands this constant to Server::New and call() sends the same one in the admin token
// header, so both sides stay in step when it changes.
const std::string kToken = "tok-" + std::string(24, 'b');

using testing::FakeRuntime;

// Two refusals are told apart. Text that does not split into exactly one hour and one minute gets
// the format message; two parts that are no numbers, or are out of range, get the range message.
// So "a:1" is a range error here, while the Interval test below expects a format error for "x:1".
TEST(TaskForms, DailyClock) {
  struct Case {
    const char* in;
    const char* want;  // result or error
  } cases[] = {
      {"8时16分", "08:16"},
      {"8 : 5", "08:05"},
      {"23:59", "23:59"},
      {"7", "执行时间格式应为 8时16分 或 08:16"},
      {"008:16", "08:16"},  // any decimal integer, not one or two digits
      {"+8:16", "08:16"},
      {"24:00", "执行时间必须在 00:00 到 23:59 之间"},
      {"8:60", "执行时间必须在 00:00 到 23:59 之间"},
      {"-1:00", "执行时间必须在 00:00 到 23:59 之间"},
      {"a:1", "执行时间必须在 00:00 到 23:59 之间"},
      {"8点16", "执行时间格式应为 8时16分 或 08:16"},  // the console does not read 点
      {"0816", "执行时间格式应为 8时16分 或 08:16"},
      {"1:2:3", "执行时间格式应为 8时16分 或 08:16"},
  };
  // EXPECT lets the loop run on after a bad row, and the streamed input names the row that failed.
  for (const auto& c : cases) {
    auto r = normalizeWebDailyClock(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

// The length is hours times 3600 plus minutes times 60: "1时30分" gives 3600 + 1800 = 5400. Text
// after the minute mark is dropped, so " 2时0分 以后" is 7200. Minutes past 59, a negative hour and
// the huge hour count that still parses share the "at least 1 minute" message; the twenty-digit
// number does not parse and is a format error.
TEST(TaskForms, Interval) {
  struct Case {
    const char* in;
    int64_t secs;  // -1: error
    const char* err;
  } cases[] = {
      {"1时30分", 5400, ""},
      {"01:30", 5400, ""},
      {"0:1", 60, ""},
      {" 2时0分 以后", 7200, ""},
      {"0:0", -1, "循环间隔至少为 1 分钟"},
      {"1:75", -1, "循环间隔至少为 1 分钟"},
      {"-1:30", -1, "循环间隔至少为 1 分钟"},
      {"90", -1, "循环间隔格式应为 1时30分 或 01:30"},
      {"x:1", -1, "循环间隔格式应为 1时30分 或 01:30"},
      {"99999999999999999999:0", -1, "循环间隔格式应为 1时30分 或 01:30"},
      {"9999999999999:0", -1, "循环间隔至少为 1 分钟"},  // never wrapped
  };
  for (const auto& c : cases) {
    auto r = webIntervalSeconds(c.in);
    if (c.secs < 0) {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not have.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.secs) << c.in;
    }
  }
}

TEST(TaskForms, NamesAndDisplay) {
  // The seconds are cut, not rounded: 90.7 is shown as 90.
  EXPECT_EQ(scheduledWebItemName({{"task_type", "interval"}, {"interval_seconds", 90.7}}), "每 90 秒");
  EXPECT_EQ(scheduledWebItemName({{"task_type", "mute_all"}, {"schedule", " 07:00 "}}), "全体禁言 07:00");
  EXPECT_EQ(scheduledWebItemName({{"task_type", "unmute_all"}, {"schedule", "07:00"}}), "全体解禁 07:00");
  // A task type or schedule that is not a string counts as missing, so odd stored data gives an
  // empty name instead of an exception.
  EXPECT_EQ(scheduledWebItemName({{"task_type", 5}, {"schedule", 7}}), "");
  // Cutting goes toward zero, so -2.9 gives -2 and not -3. Strings and booleans are not converted;
  // they read as 0.
  EXPECT_EQ(intValue(json(-2.9)), -2);
  EXPECT_EQ(intValue(json("5")), 0);
  EXPECT_EQ(intValue(json(true)), 0);

  datastore::Item row;
  row.id = "t1";
  row.module = "scheduled";
  // The values are held through a pointer to const json, so each step below puts in a new object
  // instead of changing the old one.
  row.values = std::make_shared<const json>(
      json{{"task_type", "mute_all"}, {"schedule", "07:00"}, {"scope_status", "quarantined"}, {"content", ""}});
  json shown = normalizeScheduledWebItem(row);
  // An old mute_all row is shown as an ordinary scheduled task whose empty content is replaced by
  // the mark for muting everyone. The quarantine status goes in front of the clock in the name.
  EXPECT_EQ(shown["values"]["task_type"], "scheduled");
  EXPECT_EQ(shown["values"]["content"], "[全体禁言]");
  EXPECT_EQ(shown["values"]["name"], "[旧任务已隔离] 07:00");
  // The shown values are fed back in as if they had been stored. The name must come out the same,
  // or every further pass would add another quarantine prefix.
  row.values = std::make_shared<const json>(shown["values"]);
  EXPECT_EQ(normalizeScheduledWebItem(row)["values"]["name"], "[旧任务已隔离] 07:00");
  row.values = std::make_shared<const json>(json{{"task_type", "scheduled"}, {"name", "x"}});
  // A row already in the scheduled form, without the old type or a quarantine mark, comes back
  // with no field added or rewritten.
  EXPECT_EQ(normalizeScheduledWebItem(row)["values"], *row.values);
}

// The tests differ in strength. listItemMatchesGroup and itemMatchesSelfID read loosely: numbers
// count as their digits and a row without a bot fits the bot asked for.
// strictScopedItemMatchesContext wants a matching bot and groups held as text.
// scopedOrQuarantinedItemMatchesContext also lets through rows whose scope is missing.
TEST(ScopeTests, Table) {
  json text_groups = {{"groups", "123456; 234567"}, {"self_id", "10001"}};
  EXPECT_TRUE(listItemMatchesGroup(text_groups, "123456"));
  EXPECT_TRUE(listItemMatchesGroup(text_groups, "234567"));
  json numbers = {{"groups", json::array({123456, 1234567.0})}, {"self_id", "10001"}};
  EXPECT_TRUE(listItemMatchesGroup(numbers, "123456"));
  EXPECT_TRUE(listItemMatchesGroup(numbers, "1234567"));  // a number stands for its digits
  // The same row passed the loose group test above; the strict one fails it because its groups are
  // numbers and not strings.
  EXPECT_FALSE(strictScopedItemMatchesContext(numbers, "10001", "123456"));
  // An empty group finds nothing, not even an entry that is itself empty, so a request without a
  // group cannot pick up such rows.
  EXPECT_FALSE(listItemMatchesGroup({{"groups", json::array({""})}}, ""));
  json no_bot = {{"groups", json::array({"123456"})}};
  EXPECT_TRUE(itemMatchesSelfID(no_bot, "10001"));
  // Read as the bot reads a row: a number names its bot, a tab parts no
  // groups.
  EXPECT_FALSE(itemMatchesSelfID({{"self_id", 10002}}, "10001"));
  EXPECT_TRUE(itemMatchesSelfID({{"self_id", 10001}}, "10001"));
  EXPECT_FALSE(listItemMatchesGroup({{"groups", "123456\t234567"}}, "234567"));
  // This row passed the loose bot test, but under the strict one a missing bot is a mismatch.
  EXPECT_FALSE(strictScopedItemMatchesContext(no_bot, "10001", "123456"));
  EXPECT_TRUE(strictScopedItemMatchesContext({{"self_id", " 10001 "}, {"groups", json::array({"123456"})}}, "10001",
                                             "123456"));
  json unscoped = {{"name", "x"}};
  // A row with neither bot nor groups fits group 1, and a row that names only bot 10001 fits group
  // 2 of that bot. Naming another bot rules a row out, and with no group asked for even the
  // unscoped row is refused.
  EXPECT_TRUE(scopedOrQuarantinedItemMatchesContext(unscoped, "10001", "1"));
  EXPECT_TRUE(scopedOrQuarantinedItemMatchesContext({{"self_id", "10001"}}, "10001", "2"));
  EXPECT_FALSE(scopedOrQuarantinedItemMatchesContext({{"self_id", "10002"}}, "10001", "2"));
  EXPECT_FALSE(scopedOrQuarantinedItemMatchesContext(unscoped, "10001", ""));
}

// gtest builds a new fixture for each test, so rows, secrets and the fake runtime's state do not
// carry over from one test to the next. Requests go straight into Server::Handle; no port is
// opened.
class ItemRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = datastore::Store::Open(dir_.path() / "suite.json");
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on with a null
    // store_ or server_.
    ASSERT_TRUE(store);
    store_ = *store;
    auto sec = secretstore::Store::OpenWithProtector(
        dir_.path() / "service-secrets.json",
        std::make_shared<secretstore::KeyFileProtector>(dir_.path() / "secret.key"));
    ASSERT_TRUE(sec) << sec.error().message();
    secrets_ = *sec;
    config::Config cfg;
    cfg.WebAdmin.Host = "127.0.0.1";
    // Both bots are in group 20002 and only 10001 is in 20003. The shared group lets the tests
    // prove that rows are kept apart by bot as well as by group; 20003 is a group that exists but
    // has not been set up.
    runtime_->accounts = {json{{"self_id", "10001"}}, json{{"self_id", "10002"}}};
    runtime_->groups["10001"] = {json{{"group_id", "20002"}}, json{{"group_id", "20003"}}};
    runtime_->groups["10002"] = {json{{"group_id", "20002"}}};
    auto s = Server::New(store_, secrets_, runtime_, nullptr, kToken, cfg);
    ASSERT_TRUE(s);
    server_ = *s;
    // 20002 is set up for 10001 (with a mute length override); 20003 is not.
    ASSERT_TRUE(store_->UpsertItem(
        kGroupRecords, "",
        {{"group_id", "20002"},
         {"initialized", true},
         {"account_group_settings",
          {{"10001", {{"enabled", true}, {"modules", {{"advertising", {{"mute_minutes", 3}}}}}}},
           {"10002", {{"enabled", true}}}}}}));
  }

  // Runs one request in the calling thread and returns the status with the parsed body. A null
  // body is sent as no content at all; other values are dumped as they are, so a test can also
  // post JSON that is no object. The response is read only after FinishResumes. A reply that is
  // not JSON makes parse throw, which fails the test.
  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = json()) {
    Request req;
    req.method = method;
    req.target = target;
    req.body = body.is_null() ? "" : body.dump();
    req.headers = {{"X-Velmora-Admin-Token", kToken}, {"Content-Type", "application/json"}};
    req.remote_ip = "10.0.0.1";
    Response resp;
    server_->Handle(req, resp);
    testing::FinishResumes(req, resp);
    return {resp.status, json::parse(resp.body)};
  }
  // (status, message or the stored values).
  std::pair<int, json> post(const std::string& module, const json& body, const std::string& q = kScope) {
    auto [status, reply] = call("POST", "/api/admin/modules/" + module + "/items" + q, body);
    return {status, status == 200 ? reply["data"]["values"] : reply["message"]};
  }
  // Comparing the committed text shows a change to anything the file holds, not only to the rows
  // of one collection.
  std::string fileBytes() { return datastore::testing::committedFileText(*store_); }

  // The default scope of post(): bot 10001 in group 20002, the pair for which SetUp stores a mute
  // length of 3 minutes.
  static inline const std::string kScope = "?self_id=10001&group_id=20002";
  // Members are destroyed in reverse order, so the fixture lets go of the server and both stores
  // before the directory with their files is removed.
  base::testing::TempDir dir_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
  // Created with the fixture and not in SetUp, because SetUp fills in accounts and groups before
  // it passes the runtime to the server.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<Server> server_;
};

TEST_F(ItemRoutes, ListsRules) {
  // The saved entry is cleaned: spaces are trimmed, the list type is lowered and the unknown field
  // is dropped. The QQ stays text, so its leading zeros survive. Bot and group come from the
  // query, not from the body.
  auto [status, v] = post("lists", {{"qq", " 00123 "}, {"list_type", "BLACK"}, {"note", " x "}, {"extra", 1}});
  ASSERT_EQ(status, 200) << v;
  // In a json initializer {"20002"} is an array with one string, so the groups are expected as a
  // list even for a single group.
  EXPECT_EQ(v, (json{{"qq", "00123"}, {"list_type", "black"}, {"note", "x"}, {"self_id", "10001"},
                     {"groups", {"20002"}}}));
  const std::string before = fileBytes();
  // Bad input and an unusable scope answer 400; only the duplicate answers 409. It is found
  // although its type is written "Black", since types are compared after lowering. The body of the
  // last row becomes a JSON string, which is valid JSON but no object.
  struct Case {
    json body;
    std::string query;
    int status;
    std::string message;
  } refused[] = {
      {{{"qq", 123}, {"list_type", "black"}}, kScope, 400, "名单 QQ 必须填写有效的纯数字账号"},
      {{{"qq", "0"}, {"list_type", "black"}}, kScope, 400, "名单 QQ 必须填写有效的纯数字账号"},
      {{{"qq", "-12"}, {"list_type", "black"}}, kScope, 400, "名单 QQ 必须填写有效的纯数字账号"},
      {{{"qq", "12"}, {"list_type", "grey"}}, kScope, 400, "名单类型只能选择黑名单或白名单"},
      {{{"qq", "00123"}, {"list_type", "Black"}}, kScope, 409, "该 QQ 已在当前名单中，请直接编辑原记录"},
      {{{"qq", "5"}, {"list_type", "black"}}, "?self_id=10009&group_id=20002", 400, "当前 QQ 不在框架账号列表中"},
      {{{"qq", "5"}, {"list_type", "black"}}, "?self_id=10001&group_id=29999", 400, "当前 QQ 的框架群列表中不存在该群"},
      {{{"qq", "5"}, {"list_type", "black"}}, "?self_id=10001&group_id=20003", 400,
       "当前群尚未初始化，请先到授权系统配置该群"},
      {"[1]", kScope, 400, "请求格式无效"},
  };
  for (const auto& c : refused) {
    auto [st, msg] = post("lists", c.body, c.query);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(msg, c.message) << c.body;
  }
  // One comparison covers all the refusals above: none of them may have written to the file.
  EXPECT_EQ(fileBytes(), before);
  // The duplicate test compares the list type too, so a blacklisted QQ may also be whitelisted.
  // The post after it keeps the group and changes the bot, which makes it a different list again.
  EXPECT_EQ(post("lists", {{"qq", "00123"}, {"list_type", "white"}}).first, 200);
  // Another group of the same bot is another list.
  EXPECT_EQ(post("lists", {{"qq", "00123"}, {"list_type", "black"}}, "?self_id=10002&group_id=20002").first, 200);
  // The bot's global scope.
  auto [gs, gv] = post("lists", {{"qq", "7"}, {"list_type", "black"}}, "?self_id=10001&group_id=__global__");
  ASSERT_EQ(gs, 200);
  // A global entry names no groups and goes to its own collection, global-lists, so it does not
  // mix with the rows of single groups.
  EXPECT_FALSE(gv.contains("groups"));
  ASSERT_EQ(store_->Items("global-lists").size(), 1u);

  // Edits stay in their scope.
  const std::string id = store_->Items("lists").back().id;
  // Items gives the newest row first, so back() is the first entry saved, the black one of bot
  // 10001. Under bot 10002 it is answered as not found although the id exists.
  auto [es, ev] = call("PUT", "/api/admin/modules/lists/items/" + id + "?self_id=10002&group_id=20002",
                       {{"qq", "9"}, {"list_type", "black"}});
  EXPECT_EQ(es, 404);
  EXPECT_EQ(ev["message"], "当前 QQ 和群没有该名单记录");
  std::tie(es, ev) =
      call("PUT", "/api/admin/modules/lists/items/" + id + kScope, {{"qq", "00123"}, {"list_type", "black"}});
  EXPECT_EQ(es, 200) << ev;  // re-saving itself is no duplicate
}

TEST_F(ItemRoutes, QAAndMonitorWords) {
  EXPECT_EQ(post("qa", {{"question", "Hello"}, {"match_type", "contains"}, {"response", "hi"}}).first, 200);
  EXPECT_EQ(post("qa", {{"question", "hello"}, {"match_type", "contains"}, {"response", "x"}}).second,
            "相同问题和匹配类型已经存在，请直接编辑原规则");
  // Exact questions are compared with their case, so "Hi" and "hi" are two rules, while the
  // contains rules above take "Hello" and "hello" as one. The match type itself may be written in
  // either case.
  EXPECT_EQ(post("qa", {{"question", "Hi"}, {"match_type", "exact"}, {"response", "x"}}).first, 200);
  EXPECT_EQ(post("qa", {{"question", "hi"}, {"match_type", "EXACT"}, {"response", "x"}}).first, 200);
  // A stored rule without a match type counts as "contains".
  ASSERT_TRUE(store_->UpsertItem("qa", "", {{"question", "Old"}, {"response", "r"}, {"self_id", "10001"},
                                            {"groups", {"20002"}}}));
  EXPECT_EQ(post("qa", {{"question", "old"}, {"match_type", "contains"}, {"response", "x"}}).first, 409);
  EXPECT_EQ(post("qa", {{"question", " "}, {"match_type", "exact"}, {"response", "x"}}).second, "问答问题不能为空");
  EXPECT_EQ(post("qa", {{"question", "q"}, {"match_type", "exact"}, {"response", ""}}).second, "问答回复内容不能为空");
  // An empty match type is refused when it is posted, even though a stored rule without one is
  // read as "contains".
  EXPECT_EQ(post("qa", {{"question", "q"}, {"match_type", ""}, {"response", "r"}}).second,
            "匹配类型只能选择精确、正则或包含匹配");
  auto [rs, rv] = post("qa", {{"question", "(abc"}, {"match_type", "regex"}, {"response", "r"}});
  EXPECT_EQ(rs, 400);
  // Only the start of the message is fixed; what follows depends on the pattern, so the rest is
  // not compared.
  EXPECT_TRUE(rv.get<std::string>().starts_with("正则表达式无效：")) << rv;
  // Beyond the matcher's memory bound: refused like any invalid pattern.
  auto [hs, hv] = post("qa", {{"question", R"(^\pL{200}$)"}, {"match_type", "regex"}, {"response", "r"}});
  EXPECT_EQ(hs, 400);
  EXPECT_TRUE(hv.get<std::string>().starts_with("正则表达式无效：")) << hv;
  EXPECT_EQ(post("qa", {{"question", "(?P<n>a+)"}, {"match_type", "regex"}, {"response", "r"}}).first, 200);

  // Monitored words: the group's override gives 3 minutes; the global
  // scope the 10-minute default.
  auto [ws, wv] = post("advertising", {{"pattern", " 广告 "}, {"action", "MUTE"}, {"mute_seconds", 5}});
  ASSERT_EQ(ws, 200) << wv;
  // The posted 5 seconds are ignored: 3 minutes times 60 gives 180. Match type and enabled were
  // not posted either and come from the defaults.
  EXPECT_EQ(wv["mute_seconds"], 180);
  EXPECT_EQ(wv["match_type"], "contains");
  EXPECT_EQ(wv["enabled"], true);
  // 10 minutes times 60 gives 600. A mute length is stored for the warn action as well, not only
  // for mute.
  EXPECT_EQ(post("advertising", {{"pattern", "x"}, {"action", "warn"}}, "?self_id=10001&group_id=__global__")
                .second["mute_seconds"],
            600);
  EXPECT_EQ(post("advertising", {{"pattern", "x"}, {"action", "ban"}}).second, "监控动作只能选择撤回、禁言、踢出或警告");
  EXPECT_EQ(post("advertising", {{"pattern", ""}, {"action", "kick"}}).second, "监控词不能为空");
  // An edit carries the stored mute length.
  ASSERT_TRUE(store_->UpdateItem("advertising", store_->Items("advertising").front().id,
                                 [](const json& v) -> base::Result<std::optional<json>> {
                                   // The callback sees the stored values as const and returns the
                                   // whole new object, so it changes a copy.
                                   json n = v;
                                   // Neither the override (180) nor the default (600) can produce
                                   // 42, so finding it after the edit proves that the stored
                                   // length was carried over and not worked out again.
                                   n["mute_seconds"] = 42;
                                   return std::optional<json>(n);
                                 }));
  const std::string id = store_->Items("advertising").front().id;
  auto [es, ev] =
      call("PUT", "/api/admin/modules/advertising/items/" + id + kScope, {{"pattern", "新"}, {"action", "kick"}});
  ASSERT_EQ(es, 200) << ev;
  EXPECT_EQ(ev["data"]["values"]["mute_seconds"], 42);
  // A global word of another bot is out of reach.
  const std::string gid = store_->Items("global-advertising").front().id;
  // The row belongs to bot 10001. Global rows have no group, so the bot alone decides who may edit
  // them.
  std::tie(es, ev) = call("PUT", "/api/admin/modules/advertising/items/" + gid + "?self_id=10002&group_id=__global__",
                          {{"pattern", "y"}, {"action", "kick"}});
  EXPECT_EQ(es, 404);
  EXPECT_EQ(ev["message"], "当前 QQ 和群没有该监控规则");
}

TEST_F(ItemRoutes, TasksAndGoods) {
  auto [ts, tv] = post("scheduled", {{"task_type", "mute_all"}, {"schedule", "7:00"}, {"name", "ignored"}});
  ASSERT_EQ(ts, 200) << tv;
  // The posted name gives way to the normalized clock, and the old mute_all type is saved as a
  // scheduled task with the mark as its content. Comparing the whole object also catches a field
  // too many.
  EXPECT_EQ(tv, (json{{"task_type", "scheduled"}, {"schedule", "07:00"}, {"content", "[全体禁言]"}, {"name", "07:00"},
                      {"self_id", "10001"}, {"enabled", true}, {"groups", {"20002"}}}));
  auto [is, iv] = post("scheduled", {{"task_type", "interval"}, {"schedule", "1时30分"}, {"content", "喝水"}});
  ASSERT_EQ(is, 200) << iv;
  // 1 hour 30 minutes is 3600 + 1800 = 5400 seconds. Only this number is kept, not the text it
  // came from, and the row goes to the interval collection though it was posted to the scheduled
  // page.
  EXPECT_EQ(iv["interval_seconds"], 5400);
  EXPECT_EQ(iv["name"], "每 5400 秒");
  EXPECT_FALSE(iv.contains("schedule"));
  ASSERT_EQ(store_->Items("interval").size(), 1u);
  EXPECT_EQ(post("scheduled", {{"task_type", "weekly"}}).second, "任务类型只能选择定时或循环");
  // No task type is posted here, yet the error is about the clock: a missing type means a
  // scheduled task.
  EXPECT_EQ(post("scheduled", {{"schedule", "25:00"}}).second, "执行时间必须在 00:00 到 23:59 之间");
  EXPECT_EQ(post("scheduled", {{"schedule", "7:00"}}, "?self_id=10001&group_id=__global__").second,
            "定时任务只能在具体群号下配置");
  const std::string daily = store_->Items("scheduled").front().id;
  // The new interval is valid in itself; the edit is refused because it would change the kind of
  // an existing task.
  auto [es, ev] = call("PUT", "/api/admin/modules/scheduled/items/" + daily + kScope,
                       {{"task_type", "interval"}, {"schedule", "0:30"}});
  EXPECT_EQ(es, 400);
  EXPECT_EQ(ev["message"], "任务类型不能直接修改，请删除后重新创建");
  ASSERT_TRUE(store_->UpsertItem("scheduled", "", {{"task_type", "scheduled"}, {"schedule", "08:00"}}));
  // The newest row comes first, so front() is the task just stored without bot and groups. The
  // page still lists such a task, but it cannot be edited from a scope.
  const std::string loose = store_->Items("scheduled").front().id;
  std::tie(es, ev) = call("PUT", "/api/admin/modules/scheduled/items/" + loose + kScope, {{"schedule", "9:00"}});
  EXPECT_EQ(es, 404);
  EXPECT_EQ(ev["message"], "当前 QQ 和群没有该任务");

  // Goods.
  EXPECT_EQ(post("points-store", {{"name", "卡"}, {"price", 0.5}}).second, "商品金币价格必须大于 0");
  EXPECT_EQ(post("points-store", {{"name", " "}, {"price", 3}}).second, "商品名称不能为空");
  EXPECT_EQ(post("points-store", {{"name", "卡"}, {"price", 3}}, "?self_id=10001&group_id=__global__").second,
            "商店系统只能按具体群号配置");
  auto [gs, gv] = post("points-store", {{"name", " 卡 "}, {"price", 1.9}, {"enabled", false}});
  ASSERT_EQ(gs, 200) << gv;
  // The price keeps its fraction, although 0.5 was refused above as not greater than 0.
  EXPECT_EQ(gv["price"], 1.9);
  // A posted false is not taken over; a new good is saved as enabled.
  EXPECT_EQ(gv["enabled"], true);
  // An old good without bot or groups is claimed by the edit.
  ASSERT_TRUE(store_->UpsertItem("points-store", "", {{"name", "旧"}, {"price", 2}}));
  std::string old_id;
  // The collection already holds the good saved above, so the old one is looked up by its name.
  for (const auto& r : store_->Items("points-store"))
    if (r.Values().value("name", "") == "旧") old_id = r.id;
  std::tie(es, ev) = call("PUT", "/api/admin/modules/points-store/items/" + old_id + "?self_id=10002&group_id=20002",
                          {{"name", "新名"}, {"price", 4}});
  ASSERT_EQ(es, 200) << ev;
  auto claimed = store_->Item("points-store", old_id);
  // The bot comes from the query of the edit. From now on the good belongs to 10002, and the page
  // of bot 10001 no longer lists it.
  EXPECT_EQ(claimed->Values().value("self_id", ""), "10002");
  EXPECT_EQ(claimed->Values().value("name", ""), "新名");
}

TEST_F(ItemRoutes, MenuCommandAndPromptRules) {
  // These pages are posted without a bot or group. An empty id creates a row and any other id
  // edits that row. Success returns the whole data object and not just the values, because an edit
  // below needs the new row's id.
  auto post_global = [&](const std::string& module, const json& body, const std::string& id = "") {
    auto [status, reply] = id.empty() ? call("POST", "/api/admin/modules/" + module + "/items", body)
                                      : call("PUT", "/api/admin/modules/" + module + "/items/" + id, body);
    return std::pair<int, json>{status, status == 200 ? reply["data"] : reply["message"]};
  };
  auto [ms, mv] = post_global("menu-management",
                              {{"name", " 菜单 "}, {"command", " Help "}, {"response", "r"}, {"group_id", "1"}});
  ASSERT_EQ(ms, 200) << mv;
  // The posted group is dropped and the scope is set by the server, so a menu cannot be tied to
  // one group from here.
  EXPECT_EQ(mv["values"], (json{{"name", "菜单"}, {"command", "Help"}, {"response", "r"}, {"scope", "全局"}}));
  // Triggers are compared without regard to case, so "help" clashes with the stored "Help".
  EXPECT_EQ(post_global("menu-management", {{"name", "b"}, {"command", "help"}, {"response", "r"}}).second,
            "菜单触发指令已被其他菜单使用");
  // The edited row is left out of its own duplicate test, so a menu may change the case of its own
  // trigger.
  EXPECT_EQ(post_global("menu-management", {{"name", "b"}, {"command", "HELP"}, {"response", "r2"}},
                        mv["id"].get<std::string>())
                .first,
            200);
  EXPECT_EQ(post_global("menu-management", {{"name", ""}, {"command", "x"}, {"response", "r"}}).second,
            "菜单名称、触发指令和菜单内容都不能为空");

  EXPECT_EQ(post_global("command-customization", {{"original_command", "禁言"}, {"custom_command", ""}}).second,
            "原指令和新指令都不能为空");
  // Only a command with a built-in action behind it can be given a new name.
  EXPECT_EQ(post_global("command-customization", {{"original_command", "不存在的"}, {"custom_command", "x"}}).second,
            "原指令没有对应的内置执行逻辑");
  auto [cs, cv] = post_global("command-customization",
                              {{"original_command", " 禁言 "}, {"custom_command", "闭嘴"}, {"enabled", true}});
  ASSERT_EQ(cs, 200) << cv;
  EXPECT_EQ(cv["values"]["scope"], "全局");
  EXPECT_EQ(post_global("command-customization", {{"original_command", "解禁"}, {"custom_command", "闭嘴"}}).second,
            "新指令已被其他指令使用");
  // Menus and renamed commands share one set of trigger words, and each side checks the other:
  // here a new command meets a menu, and in the next check a new menu meets a command.
  EXPECT_EQ(post_global("command-customization", {{"original_command", "解禁"}, {"custom_command", "HELP"}}).second,
            "新指令与已有菜单触发词重名");
  EXPECT_EQ(post_global("menu-management", {{"name", "c"}, {"command", "闭嘴"}, {"response", "r"}}).second,
            "菜单触发指令与已有群指令重名");
  EXPECT_EQ(post_global("prompt-customization", {{"command", " "}, {"prompt", "p"}}).second, "提示对应的指令不能为空");
  auto [ps, pv] = post_global("prompt-customization", {{"command", "禁言"}, {"prompt", "p"}, {"x", 1}});
  ASSERT_EQ(ps, 200);
  EXPECT_EQ(pv["values"], (json{{"command", "禁言"}, {"prompt", "p"}, {"scope", "全局"}}));

  // Pages not edited here.
  EXPECT_EQ(post_global("variables", json::object()).first, 405);
  EXPECT_EQ(post_global("accounts", json::object()).first, 405);
  EXPECT_EQ(post_global(std::string(kGroupRecords), json::object()).first, 405);
  EXPECT_EQ(post_global("task-executions", json::object()).first, 405);
  // An unknown name gets the missing module message, unlike the known pages above, which answer
  // 405.
  EXPECT_EQ(post_global("nope", json::object()).second, "模块不存在");
}

TEST_F(ItemRoutes, Deletes) {
  ASSERT_EQ(post("lists", {{"qq", "5"}, {"list_type", "black"}}).first, 200);
  const std::string id = store_->Items("lists").front().id;
  auto [s1, r1] = call("DELETE", "/api/admin/modules/lists/items/" + id + "?self_id=10002&group_id=20002");
  EXPECT_EQ(s1, 404);
  EXPECT_EQ(r1["message"], "当前 QQ 和群没有该规则");
  // The delete succeeds under the right scope, which also shows that the refused one above left
  // the row in place.
  EXPECT_EQ(call("DELETE", "/api/admin/modules/lists/items/" + id + kScope).first, 200);
  EXPECT_TRUE(store_->Items("lists").empty());

  ASSERT_EQ(post("lists", {{"qq", "5"}, {"list_type", "black"}}, "?self_id=10001&group_id=__global__").first, 200);
  const std::string gid = store_->Items("global-lists").front().id;
  auto [s2, r2] = call("DELETE", "/api/admin/modules/lists/items/" + gid + "?self_id=10002&group_id=__global__");
  EXPECT_EQ(s2, 404);
  EXPECT_EQ(r2["message"], "当前 QQ 没有该名单记录");
  // Named directly, the collection is deleted by id alone.
  EXPECT_EQ(call("DELETE", "/api/admin/modules/global-lists/items/" + gid).first, 200);

  ASSERT_EQ(post("scheduled", {{"schedule", "7:00"}}).first, 200);
  const std::string tid = store_->Items("scheduled").front().id;
  // A task is tied to its group, so the global scope does not reach it, even for the right bot.
  EXPECT_EQ(call("DELETE", "/api/admin/modules/scheduled/items/" + tid + "?self_id=10001&group_id=__global__")
                .second["message"],
            "当前 QQ 和群没有该任务");
  EXPECT_EQ(call("DELETE", "/api/admin/modules/scheduled/items/" + tid + kScope).first, 200);
  EXPECT_EQ(call("DELETE", "/api/admin/modules/variables/items/x").first, 405);
  EXPECT_EQ(call("DELETE", "/api/admin/modules/task-executions/items/x").first, 405);
  EXPECT_EQ(call("DELETE", "/api/admin/modules/invites/items/nothing").second["message"], "记录不存在");
}

// The order matters: the runtime is paused first, and only then do the row and its secret go. When
// pausing fails, the delete ends with the runtime's message and both stay.
TEST_F(ItemRoutes, DeletingTheCurrentServicePausesFirst) {
  auto row = store_->UpsertItem("services", "", {{"host", "127.0.0.1"}, {"port", 3001}});
  ASSERT_TRUE(row);
  ASSERT_TRUE(store_->SetCurrentService(row->id));
  // The secret is filed under the id of the row, so it has to be removed together with the row.
  ASSERT_TRUE(secrets_->Set(row->id, "secret-token"));
  runtime_->pause_error = "busy";
  auto [s1, r1] = call("DELETE", "/api/admin/modules/services/items/" + row->id);
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1["message"], "busy");
  EXPECT_TRUE(store_->Item("services", row->id));  // the row stays
  EXPECT_TRUE(secrets_->Has(row->id));
  runtime_->pause_error.clear();
  EXPECT_EQ(call("DELETE", "/api/admin/modules/services/items/" + row->id).first, 200);
  // Two calls, because the refused delete also tried to pause.
  EXPECT_EQ(runtime_->pause_calls, 2);
  EXPECT_FALSE(store_->Item("services", row->id));
  EXPECT_FALSE(secrets_->Has(row->id));
  EXPECT_EQ(call("DELETE", "/api/admin/modules/services/items/" + row->id).second["message"], "服务不存在");
}

// Eight operators saving the same list entry at once: one row, seven 409s.
TEST_F(ItemRoutes, EightConcurrentPostsLeaveOneRow) {
  // Guards statuses only. Each post runs before the lock is taken, so the requests themselves can
  // overlap.
  std::mutex mu;
  std::vector<int> statuses;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all eight before
    // statuses is read without the lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        int status = post("lists", {{"qq", "424242"}, {"list_type", "black"}}).first;
        std::lock_guard lk(mu);
        statuses.push_back(status);
      });
    }
  }
  // The order in which the threads finish is not fixed, so the statuses are sorted before they are
  // compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409, 409, 409, 409, 409}));
  EXPECT_EQ(store_->Items("lists").size(), 1u);
}

}  // namespace
}  // namespace webadmin

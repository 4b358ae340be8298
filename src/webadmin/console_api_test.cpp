// Group records, page reads and settings saves against a real data file and
// a scripted framework, called without a network.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/file.h"
#include "base/json.h"
#include "base/testing_support.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/server.h"
#include "webadmin/testing_http.h"
#include "webadmin/testing_runtime.h"

namespace webadmin {
namespace {

using nlohmann::json;
// The same constant goes to Server::New in SetUp and into the token header in call(), so the two
// agree by construction. It comes to 28 characters.
const std::string kToken = "tok-" + std::string(24, 'a');

using testing::FakeRuntime;

// Fixture that puts a server over a real store in a temporary directory and a scripted runtime.
// GoogleTest builds a new fixture object for each test, so saved records, settings and the
// runtime's last action don't carry over from one test to the next.
class ConsoleAPI : public ::testing::Test {
 protected:
  // Bot 10001 sits in groups 20002 and 9999, bot 10002 in 20002 alone. The shared group lets tests
  // save for two bots into one record, and 9999 is the group that sorts first by number although
  // the runtime lists it second. A failed ASSERT here makes GoogleTest skip the test body, so the
  // tests may use store_ and server_ without checking them.
  void SetUp() override {
    auto store = datastore::Store::Open(dir_.path() / "suite.json");
    ASSERT_TRUE(store);
    store_ = *store;
    runtime_->status = json{{"sdk_connected", true}};
    runtime_->accounts = {json{{"self_id", "10001"}, {"nickname", "甲"}}, json{{"self_id", "10002"}}};
    runtime_->groups["10001"] = {json{{"group_id", "20002"}, {"group_name", "二"}, {"member_count", 5}},
                                 json{{"group_id", "9999"}, {"group_name", "短"}}};
    runtime_->groups["10002"] = {json{{"group_id", "20002"}, {"group_name", "二"}}};
    config::Config cfg;
    cfg.WebAdmin.Host = "127.0.0.1";
    auto s = Server::New(store_, nullptr, runtime_, nullptr, kToken, cfg);
    ASSERT_TRUE(s);
    server_ = *s;
  }

  // Hands the request straight to Handle, with no socket, and calls FinishResumes before the
  // status and body are read. The parse throws on a body that isn't JSON, so use this for routes
  // that answer in JSON, not for pages or plain-text refusals.
  std::pair<int, json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.headers = {{"X-Velmora-Admin-Token", kToken}, {"Content-Type", "application/json"}};
    req.remote_ip = "10.0.0.1";
    Response resp;
    server_->Handle(req, resp);
    testing::FinishResumes(req, resp);
    return {resp.status, json::parse(resp.body)};
  }

  // Text of the committed data. Tests take it before and after refused requests: comparing the
  // whole text also catches a change to a record or setting the test didn't think of.
  std::string fileBytes() { return datastore::testing::committedFileText(*store_); }

  // Creates the group's record through the PUT route and not by writing to the store, so the
  // record gets whatever starting configuration the handler adds, which later checks read.
  // ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test
  // carries on.
  void initialise(const std::string& bot, const std::string& group) {
    auto [status, body] = call("PUT", "/api/admin/group-authorizations/" + group + "?self_id=" + bot,
                               R"({"owner_qq":"30003","enabled":true})");
    ASSERT_EQ(status, 200) << body.dump();
  }

  // Builds the index anew from the store on each call and returns a copy of the values. A record
  // fetched before a save therefore stays as it was and can be compared with one fetched after it.
  // The group must already have a record, as the lookup has no fallback.
  json record(const std::string& group) {
    auto index = indexGroupRecords(store_->Items(kGroupRecords));
    return index.at(group).Values();
  }

  // Declared first and so destroyed last: the directory outlives the fixture's own hold on the
  // store and the server that work in it.
  base::testing::TempDir dir_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<Server> server_;
};

TEST(GroupOrder, NumbersFirstShorterFirstLeadingZeroBefore) {
  std::vector<std::string> ids = {"abc", "10001", "9999", "010001"};
  // Ids are ordered by value, so 9999 comes before 10001, and text that isn't a number goes last.
  // 010001 and 10001 have the same value; the input holds them in the opposite order to the wanted
  // one, so a comparison that called them equal would leave them in place under a stable sort and
  // fail the test.
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return groupIDLess(a, b); });
  EXPECT_EQ(ids, (std::vector<std::string>{"9999", "010001", "10001", "abc"}));
}

TEST(DeputyList, NormalisedOrRefused) {
  // Comma, semicolon, space and newline all separate. The second 30004 is dropped as a duplicate
  // and 30003 because it is the owner passed as the second argument, which leaves three of the
  // five numbers.
  auto list = normalizeQQList(json("30004,30004; 30003 30005\n30006"), "30003");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"30004", "30005", "30006"}));
  // Two different refusals: a value that can't be read as a list gets the format message, while a
  // list with one bad entry gets a message that quotes the entry.
  EXPECT_EQ(normalizeQQList(json::object(), "1").error().message(), "副群主 QQ 列表格式无效");
  EXPECT_EQ(normalizeQQList(json::array({"12a45"}), "1").error().message(), "副群主 QQ \"12a45\" 无效");
  // Numbers print in their shortest form; seven digits and more get an
  // exponent and are refused.
  EXPECT_TRUE(normalizeQQList(json::array({30004.0}), "1"));
  EXPECT_FALSE(normalizeQQList(json::array({30000000.0}), "1"));
}

TEST(AccountSwitch, TheBotsReading) {
  // Once a record has per-account settings, a bot without an entry there is off: this record turns
  // 10002 on and leaves 10001 off even though the record-wide switch is on. Without that map the
  // record-wide switch decides. The cases below also show that a record-wide false beats a bot's
  // own true.
  json other_bot = {{"enabled", true}, {"account_group_settings", {{"10002", {{"enabled", true}}}}}};
  const std::vector<std::tuple<json, bool>> cases = {
      {other_bot, false},
      {json{{"owner_qq", "1"}}, true},  // a missing switch is on
      {json{{"enabled", true}}, true},
      {json{{"enabled", "1"}}, true},
      {json{{"enabled", "off"}}, false},
      {json{{"account_group_settings", {{"10001", {{"enabled", "开启"}}}}}}, true},
      {json{{"enabled", false}, {"account_group_settings", {{"10001", {{"enabled", true}}}}}}, false},
      {json(), false},  // no record
  };
  for (const auto& [values, want] : cases) EXPECT_EQ(accountGroupEnabled(values, "10001"), want) << values.dump();
  EXPECT_TRUE(accountGroupEnabled(other_bot, "10002"));
}

// /api/health says what the data file suffers, worst first, with causes
// and never a path.
TEST_F(ConsoleAPI, HealthSaysWhatTheDataFileSuffers) {
  // Sends no token, since this route answers without one. The server is a parameter because the
  // last part of the test asks a second one. The directory check runs on each answer, so it also
  // covers the failing store below, whose files lie under the same directory.
  auto health = [&](Server& s) {
    Request req;
    req.method = "GET";
    req.target = "/api/health";
    req.remote_ip = "10.0.0.1";
    Response resp;
    s.Handle(req, resp);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.find(dir_.path().string()), std::string::npos) << resp.body;
    return json::parse(resp.body)["data"];
  };
  json h = health(*server_);
  EXPECT_EQ(h["status"], "ok");
  // With nothing to report the key is left out altogether, so a reader has to test for its
  // presence before looking inside.
  EXPECT_FALSE(h.contains("data_file"));

  // Damage that cost no change: told, without a loss, and not degraded.
  datastore::RecoveryReport costless;
  costless.found = true;
  costless.cause = "日志头已损坏";
  costless.applied = 3;
  costless.kept_files = {"suite.json.journal.corrupt"};
  // Puts the report in place without damaging a real file. The running server shows it on the next
  // request, so no restart is needed between the steps.
  store_->SetLastRecoveryForTesting(costless);
  h = health(*server_);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["data_file"], (json{{"status", "recovered"},
                                  {"recovery",
                                   {{"losses", false},
                                    {"cause", "日志头已损坏"},
                                    {"applied", 3},
                                    {"kept_aside", 0},
                                    {"kept_files", {"suite.json.journal.corrupt"}}}}}))
      << h.dump();

  // Recovered with losses: told until the next start without new damage.
  datastore::RecoveryReport report;
  report.losses = true;
  // The markup has to come back as it went in. The comparison is made on the parsed value, so it
  // doesn't depend on how the characters are escaped in the response text.
  report.cause = "<b>日志中间的记录已损坏</b>";
  report.applied = 7;
  report.kept_aside = 2;
  report.kept_files = {"suite.json.journal.corrupt", "suite.json.corrupt.1"};
  store_->SetLastRecoveryForTesting(report);
  const json recovery = {{"losses", true},
                         {"cause", "<b>日志中间的记录已损坏</b>"},
                         {"applied", 7},
                         {"kept_aside", 2},
                         {"kept_files", {"suite.json.journal.corrupt", "suite.json.corrupt.1"}}};
  h = health(*server_);
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["data_file"], (json{{"status", "recovered_with_losses"}, {"recovery", recovery}})) << h.dump();

  // A change the journal cannot take (a file-size limit: EFBIG) is refused,
  // and health says so at once, until a change is taken again.
  std::error_code ec;
  // The overload with an error code reports a missing journal through ec where the other one would
  // throw. A limit equal to the present size leaves no room for one more byte.
  const auto journal_size = std::filesystem::file_size(store_->Path().string() + ".journal", ec);
  const rlim_t limit = ec ? 0 : journal_size;  // no journal yet: nothing may be written
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process. Ignoring it makes the oversized write return EFBIG,
  // so it has to happen before the limit is lowered.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Status refused = store_->UpdateRuntimeSettings("k", json{{"n", 1}});
  // The result of the refused change is kept and judged only after the limit and the handler are
  // back. An ASSERT that left the test earlier would leave the whole process, later tests
  // included, unable to grow files.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(refused);
  h = health(*server_);
  EXPECT_EQ(h["status"], "degraded");
  // A reference into h, so h must not be assigned again before the checks on it are done.
  const json& refusal = h["data_file"];
  // The refusal outranks the earlier recovery as the status, but the recovery stays readable
  // beside it. The failures count belongs to the failed whole write tested further down and is
  // absent here.
  EXPECT_EQ(refusal["status"], "changes_refused");
  EXPECT_EQ(refusal["error"], "修改无法写入群管数据日志：文件写入失败");
  EXPECT_EQ(refusal["refusals"], 1);
  EXPECT_TRUE(refusal["refused_since"].is_string());
  EXPECT_FALSE(refusal.contains("failures"));
  EXPECT_EQ(refusal["recovery"], recovery);
  // One accepted change ends the refused state. The status then falls back to the next worst thing
  // still true, the recovery with losses, until an empty report replaces that too.
  ASSERT_TRUE(store_->UpdateRuntimeSettings("k", json{{"n", 2}}));
  EXPECT_EQ(health(*server_)["data_file"]["status"], "recovered_with_losses");
  store_->SetLastRecoveryForTesting({});
  EXPECT_EQ(health(*server_)["status"], "ok");

  // A whole write that fails: the changes wait in the journal.
  auto full = std::make_shared<std::atomic<bool>>(false);
  datastore::StoreOptions o;
  // An hour of quiet or age and 2^40 bytes are out of reach for this test, so no checkpoint starts
  // by itself and the write made by Close is the one that meets the full disk.
  o.checkpoint_quiet = o.checkpoint_age = std::chrono::hours(1);  // Close's write alone
  o.checkpoint_bytes = uint64_t{1} << 40;
  // Stands in for the atomic replace and works normally until the flag is set, so opening the
  // store and the first change succeed. The flag is shared by value, which keeps it alive for as
  // long as the store holds this function. The error carries a full path on purpose: health must
  // give the cause without it.
  o.replace_file = [full](const std::filesystem::path& path, std::string_view text) -> base::Status {
    if (*full) return base::Fail(base::SystemError("write", path.string() + ".tmp", ENOSPC));
    return base::ReplaceFileAtomic(path, text, {});
  };
  auto failing = datastore::Store::Open(dir_.path() / "other" / "suite.json", o);
  ASSERT_TRUE(failing);
  ASSERT_TRUE((*failing)->UpdateRuntimeSettings("k", json{{"n", 1}}));
  *full = true;
  ASSERT_FALSE((*failing)->Close());
  config::Config cfg;
  cfg.WebAdmin.Host = "127.0.0.1";
  // Built on the store after its Close has failed, which shows that health can still read the
  // store's state then.
  auto other = Server::New(*failing, nullptr, runtime_, nullptr, kToken, cfg);
  ASSERT_TRUE(other);
  h = health(**other);
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["data_file"]["status"], "write_failing");
  EXPECT_EQ(h["data_file"]["error"], "群管数据文件写入失败：磁盘空间不足");
  EXPECT_EQ(h["data_file"]["failures"], 1);
  EXPECT_TRUE(h["data_file"]["failing_since"].is_string());
  EXPECT_FALSE(h["data_file"].contains("recovery"));
}

TEST_F(ConsoleAPI, ListingShowsWhatTheBotReads) {
  // Written by hand or an older version: no record-wide switch, a switch
  // word for the bot, and silence from the global settings.
  ASSERT_TRUE(store_->UpsertItem(kGroupRecords, "",
                                 json{{"group_id", "20002"},
                                      {"initialized", true},
                                      {"account_group_settings", {{"10001", {{"enabled", "1"}}}}}}));
  ASSERT_TRUE(store_->UpdateSettings("behavior", json{{"silent", true}}));
  auto [status, body] = call("GET", "/api/admin/group-authorizations?self_id=10001");
  ASSERT_EQ(status, 200) << body.dump();
  // Points into body, so body has to stay unchanged until the last use of row. The null check
  // afterwards also proves the group was listed at all.
  const json* row = nullptr;
  for (const auto& item : body["data"]["items"])
    if (item["values"]["group_id"] == "20002") row = &item;
  ASSERT_NE(row, nullptr);
  // The stored word "1" is listed as a real boolean, and silent, which the record doesn't mention,
  // comes from the global behavior settings.
  EXPECT_EQ((*row)["values"]["enabled"], true);
  EXPECT_EQ((*row)["values"]["silent"], true);
}

TEST_F(ConsoleAPI, ListingSaveAndSecondBot) {
  // An account the framework doesn't know falls back to the first one when reading. A save with an
  // unknown account is refused instead, as the table at the end of this test checks.
  auto [status, body] = call("GET", "/api/admin/group-authorizations?self_id=77777");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["data"]["selected_self_id"], "10001");
  ASSERT_EQ(body["data"]["items"].size(), 2u);
  EXPECT_EQ(body["data"]["items"][0]["values"]["group_id"], "9999");
  // A group the framework reports but which has no record yet is listed as well, with an empty id
  // and year 1 as its creation time.
  EXPECT_EQ(body["data"]["items"][1]["id"], "");
  EXPECT_EQ(body["data"]["items"][1]["created_at"], "0001-01-01T00:00:00Z");

  std::tie(status, body) = call("PUT", "/api/admin/group-authorizations/20002?self_id=10001",
                                R"({"owner_qq":"30003","enabled":true,"silent":true})");
  ASSERT_EQ(status, 200) << body.dump();
  json first = record("20002");
  EXPECT_EQ(first["group_settings"]["modules"]["behavior"]["silent"], true);
  // The switch is kept per bot under account_group_settings. In the shared group settings it would
  // reach the other bots of the group.
  EXPECT_FALSE(first["group_settings"].contains("enabled"));

  // Another bot's save keeps the first bot's entry and the group settings;
  // leaving out silent keeps the stored choice.
  std::tie(status, body) =
      call("PUT", "/api/admin/group-authorizations/20002?self_id=10002", R"({"owner_qq":"30003","enabled":false})");
  ASSERT_EQ(status, 200) << body.dump();
  json both = record("20002");
  EXPECT_EQ(both["account_group_settings"]["10001"], first["account_group_settings"]["10001"]);
  EXPECT_EQ(both["group_settings"], first["group_settings"]);
  EXPECT_EQ(both["account_group_settings"]["10002"]["enabled"], false);
  std::tie(status, body) =
      call("PUT", "/api/admin/group-authorizations/20002?self_id=10001", R"({"owner_qq":"30003"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(record("20002")["account_group_settings"]["10001"]["modules"]["behavior"]["silent"], true);

  // The second bot started from the group's settings, silent included.
  std::tie(status, body) = call("GET", "/api/admin/group-authorizations?self_id=10002");
  // Bot 10002 is in one group, so its row is the first. Enabled is false from its own save, while
  // silent was not in that save and is still true.
  EXPECT_EQ(body["data"]["items"][0]["values"]["enabled"], false);
  EXPECT_EQ(body["data"]["items"][0]["values"]["silent"], true);

  // Refusals change nothing on disk.
  const std::string before = fileBytes();
  // Each row breaks one thing, so the message tells which check answered. 123 is refused as an
  // account number, while 10009 is well formed and fails only against the framework's list; 20003
  // does the same for groups.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"/api/admin/group-authorizations/20002?self_id=123", R"({"owner_qq":"30003"})", "当前 QQ 无效"},
      {"/api/admin/group-authorizations/0200?self_id=10001", R"({"owner_qq":"30003"})", "群号无效"},
      {"/api/admin/group-authorizations/20002?self_id=10009", R"({"owner_qq":"30003"})", "当前 QQ 不在框架账号列表中"},
      {"/api/admin/group-authorizations/20003?self_id=10001", R"({"owner_qq":"30003"})",
       "当前 QQ 的框架群列表中不存在该群"},
      {"/api/admin/group-authorizations/20002?self_id=10001", R"({"owner_qq":"3"})", "群主 QQ 无效"},
      {"/api/admin/group-authorizations/20002?self_id=10001", R"({"owner_qq":"30003","deputy_owner_qq":{}})",
       "副群主 QQ 列表格式无效"},
      {"/api/admin/group-authorizations/20002?self_id=10001", R"({"owner_qq":"30003","extra":1})", "请求格式无效"},
  };
  for (const auto& [target, payload, message] : refused) {
    std::tie(status, body) = call("PUT", target, payload);
    EXPECT_EQ(status, 400) << target;
    EXPECT_EQ(body["message"], message) << target;
  }
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(ConsoleAPI, PerGroupSaveKeepsOtherKeysAndValidatesWithoutGlobal) {
  initialise("10001", "20002");
  // The address is stored in the global settings alone. The group's save is checked by itself, so
  // switching to voice is refused although a global address exists.
  ASSERT_TRUE(store_->UpdateSettings("hourly", json{{"voice_base_url", "https://bot.example.com"}}));
  const std::string base = "/api/admin/modules/";
  auto [status, body] =
      call("PUT", base + "hourly/settings?self_id=10001&group_id=20002", R"({"mode":"voice"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["message"], "语音报时必须填写 http(s) 插件公网地址");

  // Two saves of one field each: the second doesn't name action, and the record must still hold it
  // afterwards beside the new min_level.
  std::tie(status, body) = call("PUT", base + "review/settings?self_id=10001&group_id=20002", R"({"action":"reject"})");
  ASSERT_EQ(status, 200) << body.dump();
  std::tie(status, body) = call("PUT", base + "review/settings?self_id=10001&group_id=20002", R"({"min_level":3})");
  ASSERT_EQ(status, 200) << body.dump();
  json override = record("20002")["account_group_settings"]["10001"]["modules"]["review"];
  EXPECT_EQ(override["action"], "reject");
  EXPECT_EQ(override["min_level"], 3);
  EXPECT_EQ(override["timeout_minutes"], 5);  // from the record's starting configuration, kept

  std::tie(status, body) = call("GET", base + "review?self_id=10001&group_id=20002");
  EXPECT_EQ(body["data"]["settings"]["action"], "reject");
  EXPECT_EQ(body["data"]["feature_context"]["selected_group_id"], "20002");
  // A blank group keeps the resolver's choice (the first group in order).
  std::tie(status, body) = call("GET", base + "review?self_id=10001");
  EXPECT_EQ(body["data"]["feature_context"]["selected_group_id"], "9999");

  // Saving a group without a record is refused.
  std::tie(status, body) = call("PUT", base + "review/settings?self_id=10001&group_id=9999", R"({"min_level":3})");
  EXPECT_EQ(body["message"], "当前群尚未初始化，请先到授权系统配置该群");
}

TEST_F(ConsoleAPI, GlobalSavesAndReads) {
  auto [status, body] = call("PUT", "/api/admin/modules/review/settings?group_id=__global__", R"({"action":"ask"})");
  ASSERT_EQ(status, 200) << body.dump();
  json stored = store_->Settings("review");
  EXPECT_EQ(stored["action"], "ask");
  EXPECT_TRUE(stored.contains("timeout_minutes"));  // the defaults come along

  ASSERT_TRUE(store_->UpdateSettings("media-policy", json{{"recall_image", true}, {"qr_kick", true}}));
  std::tie(status, body) = call("PUT", "/api/admin/modules/media-policy/settings?group_id=__global__",
                                R"({"qr_mute":true})");
  ASSERT_EQ(status, 200) << body.dump();
  // The stored settings had recall_image and qr_kick on. Saving qr_mute turns qr_monitor on, turns
  // qr_kick off and drops recall_image, so this save does not simply merge the body into what was
  // there.
  EXPECT_EQ(store_->Settings("media-policy"), (json{{"qr_mute", true}, {"qr_monitor", true}, {"qr_kick", false}}));

  std::tie(status, body) = call("PUT", "/api/admin/modules/plugin-home/settings", R"({"anything":[1]})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(store_->Settings("plugin-home"), (json{{"anything", {1.0}}}));

  // Written straight to the store because the route refuses a global save for this module. 99 is
  // the marker: the read for a single group further down must not show it.
  ASSERT_TRUE(store_->UpdateSettings("self-recall", json{{"delay_seconds", 99}}));
  std::tie(status, body) = call("GET", "/api/admin/modules/self-recall?group_id=__global__");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["message"], "自身撤回仅支持按群独立配置，请选择具体群号");
  std::tie(status, body) = call("PUT", "/api/admin/modules/self-recall/settings?group_id=__global__",
                                R"({"delay_seconds":5})");
  EXPECT_EQ(body["message"], "自身撤回仅支持按群独立配置，请选择具体群号");
  std::tie(status, body) = call("GET", "/api/admin/modules/self-recall?self_id=10001&group_id=20002");
  EXPECT_NE(body["data"]["settings"]["delay_seconds"], 99);

  std::tie(status, body) = call("GET", "/api/admin/modules/nope");
  EXPECT_EQ(status, 404);
  std::tie(status, body) = call("GET", "/api/admin/modules/accounts");
  EXPECT_EQ(body["message"], "账号列表来自框架实时 API，不支持本地数据表");

  std::tie(status, body) = call("GET", "/api/admin/modules/variables");
  ASSERT_EQ(status, 200);
  ASSERT_FALSE(body["data"]["items"].empty());
  EXPECT_EQ(body["data"]["items"][0]["id"], "variable-001");
  // A set drops duplicates, so equal sizes mean that no two rows share a name.
  std::set<std::string> names;
  for (const auto& row : body["data"]["items"]) names.insert(row["values"]["name"].get<std::string>());
  EXPECT_EQ(names.size(), body["data"]["items"].size());

  std::tie(status, body) = call("GET", "/api/admin/dashboard");
  EXPECT_EQ(body["data"]["sdk_connected"], true);
  EXPECT_TRUE(body["data"].contains("configured_modules"));
}

TEST_F(ConsoleAPI, ScopedRowsAndAdvertisingMuteSeconds) {
  initialise("10001", "20002");
  auto add = [&](const std::string& collection, json values) {
    ASSERT_TRUE(store_->UpsertItem(collection, "", values));
  };
  // The first two rows belong to group 20002, one tied to bot 10001 and one to no bot; the third
  // is the same kind of mute row in another group, and the fourth names no group and belongs to
  // 10002.
  add("advertising", {{"groups", {"20002"}}, {"self_id", "10001"}, {"action", "mute"}, {"mute_seconds", 60}});
  add("advertising", {{"groups", {"20002"}}, {"action", "kick"}});
  add("advertising", {{"groups", {"9999"}}, {"action", "mute"}, {"mute_seconds", 60}});
  add("global-advertising", {{"self_id", "10002"}, {"word", "x"}});
  add("points-store", {{"groups", {"20002"}}, {"self_id", "10001"}, {"name", "card"}, {"price", 1}});

  // Five minutes become 300 seconds in the mute row of this group. The row of group 9999 keeps its
  // 60, and the kick row must not gain a 300 of its own.
  auto [status, body] = call("PUT", "/api/admin/modules/advertising/settings?self_id=10001&group_id=20002",
                             R"({"mute_minutes":5})");
  ASSERT_EQ(status, 200) << body.dump();
  int seen = 0;
  for (const auto& row : store_->Items("advertising")) {
    const json& v = row.Values();
    if (v["groups"][0] == "20002" && v["action"] == "mute") {
      EXPECT_EQ(v["mute_seconds"], 300);
      ++seen;
    } else if (v.contains("mute_seconds")) {
      EXPECT_EQ(v["mute_seconds"], 60);
    }
  }
  // Without this count the loop would pass even if the mute row had vanished.
  EXPECT_EQ(seen, 1);

  std::tie(status, body) = call("GET", "/api/admin/modules/advertising?self_id=10001&group_id=20002");
  // Both rows of the group are listed: the one without a self_id counts for this bot too.
  EXPECT_EQ(body["data"]["items"].size(), 2u);
  std::tie(status, body) = call("GET", "/api/admin/modules/advertising?self_id=10001&group_id=__global__");
  EXPECT_TRUE(body["data"]["items"].empty());  // the global row belongs to 10002
  std::tie(status, body) = call("GET", "/api/admin/modules/points-store?self_id=10001&group_id=__global__");
  // The row names a group, so the global view leaves it out even for the bot it belongs to.
  EXPECT_TRUE(body["data"]["items"].empty());
}

// Bodies nesting deeper than base::kMaxJSONDepth get the bad-request answer
// before anything walks them, however deep they go; nothing is written.
TEST_F(ConsoleAPI, DeeplyNestedBodiesAreRefused) {
  // The fields passed in must end with a comma. A depth of 3 gives the object and two arrays
  // inside it, "x":[[]].
  auto body = [](const std::string& fields, size_t depth) {  // the body object is the first level
    return "{" + fields + R"("x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string lists = "/api/admin/modules/lists/items?self_id=10001&group_id=20002";
  const std::string services = "/api/admin/modules/services/items";
  const std::string list_fields = R"("qq":"30003","list_type":"black",)";
  const std::string service_fields = R"("host":"127.0.0.1","port":3001,"token":"t",)";
  const std::string before = fileBytes();
  // The two large depths would overrun the stack if some step walked the value by recursion; the
  // deeper body has close to 800,000 brackets. The other two are one level past the bound and pin
  // the exact edge.
  for (const auto& [target, fields, depth] :
       {std::tuple{lists, list_fields, size_t(400000)}, std::tuple{services, service_fields, size_t(100000)},
        std::tuple{lists, list_fields, size_t(base::kMaxJSONDepth) + 1},
        std::tuple{services, service_fields, size_t(base::kMaxJSONDepth) + 1}}) {
    auto [status, reply] = call("POST", target, body(fields, depth));
    EXPECT_EQ(status, 400) << target << " " << depth;
    EXPECT_EQ(reply["message"], kBadRequestText) << target << " " << depth;
  }
  EXPECT_EQ(fileBytes(), before);

  // At the bound the body is read and goes on to the handler.
  for (const auto& [target, fields] : {std::pair{lists, list_fields}, std::pair{services, service_fields}}) {
    auto [status, reply] = call("POST", target, body(fields, base::kMaxJSONDepth));
    // What the handler answers is left open, as it may refuse for reasons of its own. What counts
    // is that the body was not turned away for its depth. The printed reply is cut to 200
    // characters because it may be deeply nested.
    EXPECT_NE(reply.value("message", ""), kBadRequestText) << target << " " << reply.dump().substr(0, 200);
  }
}

TEST_F(ConsoleAPI, InactiveMemberActionChecksFiguresScopeAndSwitch) {
  const std::string path = "/api/admin/modules/inactive-members/execute?self_id=10001&group_id=20002";
  // The group has no record yet, and still the bad figures get the range message: figures and
  // action name are checked before the record. The last row has nothing wrong with its figures and
  // so gets as far as the missing record.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"action":"query","days":0,"limit":5})", "查未发言格式：天数 1-3650，人数 1-50"},
      {R"({"action":"query","days":3651,"limit":5})", "查未发言格式：天数 1-3650，人数 1-50"},
      {R"({"action":"query","days":30,"limit":51})", "查未发言格式：天数 1-3650，人数 1-50"},
      {R"({"action":"notify","limit":0})", "通知或清理未发言的人数范围为 1-50"},
      {R"({"action":"dance"})", "不支持的潜水管理操作"},
      {R"({"action":"abnormal"})", "当前群尚未初始化，请先到授权系统配置该群"},
  };
  for (const auto& [payload, message] : refused) {
    auto [status, body] = call("POST", path, payload);
    EXPECT_EQ(status, 400) << payload;
    EXPECT_EQ(body["message"], message) << payload;
  }
  auto [status, body] = call("POST", "/api/admin/modules/inactive-members/execute?group_id=__global__",
                             R"({"action":"abnormal"})");
  EXPECT_EQ(body["message"], "全局配置只能编辑通知内容，请选择具体群号后执行潜水管理操作");

  initialise("10001", "20002");
  std::tie(status, body) = call("POST", path, R"({"action":"abnormal","days":9,"limit":9,"confirmed":true})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"], (json{{"done", true}}));
  // The request sent 9, 9 and true, but the runtime receives 0, 0 and false: this action takes no
  // figures and no confirmation, and the handler clears them before passing it on.
  EXPECT_EQ(runtime_->lastAction,
            (json{{"bot", "10001"}, {"group", "20002"}, {"action", "abnormal"}, {"days", 0}, {"limit", 0},
                  {"confirmed", false}}));

  // Switched off for this bot: refused.
  std::tie(status, body) = call("PUT", "/api/admin/group-authorizations/20002?self_id=10001",
                                R"({"owner_qq":"30003","enabled":false})");
  ASSERT_EQ(status, 200);
  // The limit of 3 is within range and the group has its record, so the bot's switch is what
  // refuses here.
  std::tie(status, body) = call("POST", path, R"({"action":"cleanup","limit":3})");
  EXPECT_EQ(body["message"], "当前群的群管功能尚未启用");
}

}  // namespace
}  // namespace webadmin

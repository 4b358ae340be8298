// Services, accounts, plugin home, audit log and update routes, called
// without a network against a real store and fake runtime parts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing_log.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "secretstore/store.h"
#include "suite/defaults_merge.h"
#include "webadmin/api.h"
#include "webadmin/routes_runtime.h"
#include "webadmin/server.h"
#include "webadmin/testing_http.h"
#include "webadmin/testing_runtime.h"

namespace webadmin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One value plays two parts: Server::New gets it as the console's token, so call() sends it in the
// login header, and the login requests below send it as the password of admin.
const std::string kToken = "tok-" + std::string(24, 'a');

using testing::FakeRuntime;
using testing::FakeStatus;
using testing::request;

// Scripted answers for the update routes. Check and Install go through the same order: sleep for
// delay, fail with error when it is set, return pad when it is set, else a small fixed answer. So
// error wins over pad, and a test that sets neither gets the plain success.
class FakeUpdater : public UpdateController {
 public:
  base::Result<json> Check(const base::ContextPtr&) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!error.empty()) return base::Fail(error);
    if (!pad.empty()) return json{{"pad", pad}};
    return json{{"current_version", "1.01"}, {"checked", true}};
  }
  base::Result<json> Install(const base::ContextPtr& ctx) override {
    // Notes whether the route gave the install a context with a deadline. It is noted before the
    // error check, so a failing install records it as well.
    install_deadline = ctx->Deadline().has_value();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!error.empty()) return base::Fail(error);
    if (!pad.empty()) return json{{"pad", pad}};
    return json{{"installing", true}};
  }
  json Status() override { return {{"current_version", "1.01"}}; }
  base::Result<json> UpdateSettings(const UpdateSettingsInput& in) override {
    // Stored and counted before the refusal below, so a test can read the parsed fields of a call
    // that failed, and a count of 0 proves that a body was turned down before it came here.
    got = in;
    ++settings_calls;
    if (in.manifest_url.empty()) return base::Fail("updates.manifest_url 必须是安全的 HTTPS 地址");
    return json{{"settings", in.manifest_url}};
  }
  std::string error;
  UpdateSettingsInput got;
  int settings_calls = 0;
  bool install_deadline = false;
  std::chrono::milliseconds delay{0};
  std::string pad;  // a large answer, when set
};

// Reads the whole file in binary mode, so the bytes come back unchanged. A file that cannot be
// opened gives an empty text rather than an error.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a data store and a secret store in a directory of its own, plus a fake runtime
// whose answers it can script. Tests build the server with make(), send requests through call(),
// then look at the reply, the stores, the fake's records and the captured log.
class RuntimeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test name does
    // so for the tests within one process.
    dir_ = fs::temp_directory_path() /
           ("zv-console-runtime-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run that ended before TearDown could sit under the same name; rows or secrets
    // from it would upset the tests that start from an empty store.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The background writer never empties the journal during a test: the
    // checks that a secret stays off the disk read its records too.
    datastore::StoreOptions so;
    so.checkpoint_quiet = std::chrono::hours(1);
    auto st = datastore::Store::Open(dir_ / "data.json", so);
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto sec = secretstore::Store::OpenWithProtector(
        dir_ / "service-secrets.json", std::make_shared<secretstore::KeyFileProtector>(dir_ / "secret.key"));
    ASSERT_TRUE(sec) << sec.error().message();
    secrets_ = *sec;
    runtime_->status = {{"sdk_connected", true}, {"version", "9.9"}};
    // The three accounts cover the forms a framework may report: a clean one, one with blanks
    // around the number and a nickname that is not text, and one without a number. The accounts
    // route passes all three on as they are, while the plugin home trims the second and drops the
    // third.
    runtime_->accounts = {json{{"self_id", "10001"}, {"nickname", "bot"}, {"framework_status", "online"}},
                          json{{"self_id", " 20002 "}, {"nickname", 7}}, json{{"self_id", ""}}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The status provider is a parameter because a test may pass one without the optional abilities,
  // such as FakeStatus, to get the 501 answers. The server shares the fixture's stores, so two
  // servers made in one test see the same rows.
  std::shared_ptr<Server> make(std::shared_ptr<StatusProvider> status) {
    config::Config cfg;
    cfg.WebAdmin.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port. This matters just for the tests that call Start,
    // which then ask BoundPort for the real one.
    cfg.WebAdmin.Port = 0;
    log_ = logs_.logger(base::LogLevel::Info);
    auto s = Server::New(store_, secrets_, std::move(status), log_, kToken, cfg);
    EXPECT_TRUE(s);
    return *s;
  }
  // Hands a request straight to the server's handler, with no socket. With login false the token
  // header is left out altogether. arrived is the time the request is taken to have come, from
  // which its framework deadline is counted; tests that do not check deadlines leave it at the
  // default.
  Response call(Server& s, std::string method, std::string target, std::string body = "", bool login = true,
                base::SteadyTime arrived = {}) {
    Request req;
    req.arrived = arrived;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    if (login) req.headers.emplace_back("X-Velmora-Admin-Token", kToken);
    req.headers.emplace_back("Content-Type", "application/json");
    req.remote_ip = "10.0.0.1";
    Response resp;
    s.Handle(req, resp);
    // Has to run before the response is read: the tests take what call() returns as the final
    // answer, also for requests that first wait in line for the framework.
    testing::FinishResumes(req, resp);
    return resp;
  }
  // A body that is not JSON throws here and so fails the test. message() gives an empty text when
  // the object has no message, which then shows up as a mismatch with the expected one.
  static json body(const Response& r) { return json::parse(r.body); }
  static std::string message(const Response& r) { return body(r).value("message", ""); }
  // Taken before and after a group of refused calls; equal texts show that none of them committed
  // a change.
  std::string dataFile() { return datastore::testing::committedFileText(*store_); }
  // Searched for a token's text after a request that carried or used it, to show that the token
  // did not reach the data store's bytes on disk.
  std::string storedBytes() { return datastore::testing::storedBytes(*store_); }
  std::string secretsFile() { return fileText(dir_ / "service-secrets.json"); }
  // Puts a row straight into the store, past the checks of the services route. That allows rows
  // the route would refuse, such as port 0, and leaves the row without a token until the test
  // calls secrets_->Set with its id.
  std::string service(json values) {
    auto row = store_->UpsertItem("services", "", values);
    EXPECT_TRUE(row) << row.error().message();
    return row->id;
  }

  fs::path dir_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  base::testing::LogCapture logs_;
  base::LoggerPtr log_;
};

TEST_F(RuntimeRoutes, EveryRouteNeedsTheLoginAndWritesNothingWithout) {
  auto s = make(runtime_);
  // Without an updater the update routes answer 503, so one is set to make the missing login the
  // sole reason for a refusal.
  s->updater = std::make_shared<FakeUpdater>();
  const std::string id = service({{"host", "127.0.0.1"}, {"port", 3001}});
  ASSERT_TRUE(secrets_->Set(id, "secret-token"));
  // Both texts are taken after the row and its secret are in place, so a deletion or an overwrite
  // would show as well as an addition.
  const std::string data = dataFile(), secrets = secretsFile();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/admin/services/" + id + "/connect"},
      {"POST", "/api/admin/services/pause"},
      {"POST", "/api/admin/modules/services/items"},
      {"PUT", "/api/admin/modules/services/items/" + id},
      {"DELETE", "/api/admin/modules/services/items/" + id},
      {"POST", "/api/admin/modules/lists/items"},
      {"PUT", "/api/admin/modules/menu-management/items/x"},
      {"DELETE", "/api/admin/modules/global-lists/items/x"},
      {"GET", "/api/admin/accounts"},
      {"POST", "/api/admin/accounts/10001/relogin"},
      {"POST", "/api/admin/accounts/10001/offline"},
      {"GET", "/api/admin/modules/menu-management/items/x/default"},
      {"GET", "/api/admin/plugin-home"},
      {"PUT", "/api/admin/plugin-home/10001"},
      {"GET", "/api/admin/logs"},
      {"GET", "/api/admin/update"},
      {"POST", "/api/admin/update/check"},
      {"POST", "/api/admin/update/install"},
      {"PUT", "/api/admin/update/settings"},
  };
  for (const auto& [method, target] : routes) {
    // One body serves all routes: it holds fields of the plugin home, of the update settings and
    // of a service row. The 401 has to come before any of them is judged.
    auto r = call(*s, method, target, R"({"group_invite_action":"approve","enabled":true,"host":"::1","token":"t"})",
                  false);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(message(r), "需要登录") << target;
  }
  EXPECT_EQ(dataFile(), data);
  EXPECT_EQ(secretsFile(), secrets);
  // The stores alone would not show a call that went out to the framework, so the fake's own
  // records are checked too.
  EXPECT_TRUE(runtime_->actions.empty());
  EXPECT_EQ(runtime_->pauses, 0);
  EXPECT_EQ(runtime_->list_calls, 0);
}

// Covers which source the address comes from and how it is normalised, without a server or a
// store.
TEST(ServiceEndpoint, HostAndPortWinOverTheAddress) {
  struct Case {
    json values;
    std::string want;  // URL or error text
  };
  const std::string port_error = "框架端口必须在 1-65535 之间", bad = "框架地址或端口尚未正确配置";
  const std::vector<Case> cases = {
      {{{"host", "127.0.0.1"}, {"port", 3001}}, "ws://127.0.0.1:3001/"},
      {{{"host", "::1"}, {"port", 3001}}, "ws://[::1]:3001/"},
      {{{"host", "127.0.0.1"}, {"port", 3001.9}}, "ws://127.0.0.1:3001/"},
      {{{"host", "127.0.0.1"}, {"port", 0}, {"ws_url", "ws://a.example/"}}, port_error},
      {{{"host", "127.0.0.1"}, {"port", 65536}}, port_error},
      {{{"host", "127.0.0.1"}, {"port", "3001"}}, port_error},
      {{{"host", "127.0.0.1"}}, port_error},
      {{{"host", ""}, {"ws_url", " wss://bot.example:8443/ws/path "}}, "wss://bot.example:8443/ws/path"},
      {{{"host", "ws://x/"}, {"port", 1}, {"ws_url", "WS://bot.example/"}}, "ws://bot.example/"},
      {{{"ws_url", "wss://user:pw@bot.example/"}}, bad},
      {{{"ws_url", "http://bot.example/"}}, bad},
      {{{"ws_url", "ws:///path"}}, bad},
      {{{"host", 12}, {"port", 1}}, bad},
      {json::object(), bad},
  };
  for (const auto& c : cases) {
    auto r = ServiceEndpoint(c.values);
    // URL and error text go into one string, so a case that succeeds where it should fail, or the
    // other way round, is a mismatch too.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.values.dump();
  }
}

TEST_F(RuntimeRoutes, ConnectSwitchesTheClientAndMarksTheRowCurrent) {
  auto s = make(runtime_);
  const std::string good = service({{"host", "127.0.0.1"}, {"port", 3001}});
  // This row gets no secret, so connecting it must stop at the token check. Its status is set here
  // to show later that the refusal left it alone.
  const std::string no_token = service({{"host", "127.0.0.1"}, {"port", 3002}, {"status", "未连接"}});
  const std::string bad_port = service({{"host", "127.0.0.1"}, {"port", 0}});
  ASSERT_TRUE(secrets_->Set(good, "secret-token"));

  auto r = call(*s, "POST", "/api/admin/services/nope/connect");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "服务不存在");
  r = call(*s, "POST", "/api/admin/services/" + bad_port + "/connect");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "框架端口必须在 1-65535 之间");
  r = call(*s, "POST", "/api/admin/services/" + no_token + "/connect");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "框架令牌尚未配置");
  // A request refused before the client is switched does not touch the row. Compare the failed
  // activation below, which does.
  EXPECT_EQ(store_->Item("services", no_token)->Values().value("status", ""), "未连接");

  // Now the address and the token are both there and the runtime itself refuses. The reply carries
  // its text, and the row keeps it as last_error with the status 异常, so the console can still show
  // the reason later.
  runtime_->activate_error = "框架令牌过长";
  r = call(*s, "POST", "/api/admin/services/" + good + "/connect");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "框架令牌过长");
  EXPECT_EQ(store_->Item("services", good)->Values().value("status", ""), "异常");
  EXPECT_EQ(store_->Item("services", good)->Values().value("last_error", ""), "框架令牌过长");

  runtime_->activate_error.clear();
  r = call(*s, "POST", "/api/admin/services/" + good + "/connect");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["data"], true);
  // The URL is built from host and port, and the token comes from the secret store by the row's
  // id; the row itself does not hold it.
  EXPECT_EQ(runtime_->activated_url, "ws://127.0.0.1:3001/");
  EXPECT_EQ(runtime_->activated_token, "secret-token");
  auto current = store_->CurrentService();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id, good);
  // The status is 连接中 and not 已连接: the route reports that the switch was started, not that the
  // framework has accepted it.
  EXPECT_EQ(current->Values().value("status", ""), "连接中");
  // The token went through the handler and the runtime, so this is the point where it could have
  // slipped into the stored data or the log.
  EXPECT_EQ(storedBytes().find("secret-token"), std::string::npos);
  EXPECT_EQ(logs_.text().find("secret-token"), std::string::npos);
}

TEST_F(RuntimeRoutes, MissingCapabilitiesAnswer501) {
  // FakeStatus can report a status but has none of the abilities these routes look for, which is
  // how the server tells that it cannot serve them.
  auto s = make(std::make_shared<FakeStatus>());
  const std::string id = service({{"host", "127.0.0.1"}, {"port", 3001}});
  // The connect row has no token, and the body "{}" has no group_invite_action. The answer is
  // still 501, so the missing ability is reported ahead of those faults in the request.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "/api/admin/services/" + id + "/connect", "运行时不支持切换服务"},
      {"POST", "/api/admin/services/pause", "运行时不支持暂停服务"},
      {"GET", "/api/admin/accounts", "运行时不支持框架账号管理"},
      {"POST", "/api/admin/accounts/10001/relogin", "运行时不支持框架账号管理"},
      {"GET", "/api/admin/plugin-home", "运行时不支持框架账号管理"},
      {"PUT", "/api/admin/plugin-home/10001", "运行时不支持框架账号管理"},
  };
  for (const auto& [method, target, text] : cases) {
    auto r = call(*s, method, target, "{}");
    EXPECT_EQ(r.status, 501) << target;
    EXPECT_EQ(message(r), text) << target;
  }
}

TEST_F(RuntimeRoutes, PauseAndAccounts) {
  auto s = make(runtime_);
  auto r = call(*s, "POST", "/api/admin/services/pause");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(runtime_->pauses, 1);
  // From here the fake refuses to pause. The refusal comes back as 400 with the fake's own text.
  runtime_->pause_error = "暂停失败";
  r = call(*s, "POST", "/api/admin/services/pause");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "暂停失败");

  r = call(*s, "GET", "/api/admin/accounts");
  ASSERT_EQ(r.status, 200);
  // The raw list is passed on: the entry with an empty self_id counts, and the blanks around 20002
  // stay. The plugin home cleans up the same list, this route does not.
  EXPECT_EQ(body(r)["data"]["total"], 3);
  EXPECT_EQ(body(r)["data"]["items"][1]["self_id"], " 20002 ");
  // A list that cannot be fetched is 503, unlike a refused pause or account action, which is 400.
  runtime_->list_error = "框架尚未连接";
  r = call(*s, "GET", "/api/admin/accounts");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(message(r), "框架尚未连接");
}

TEST_F(RuntimeRoutes, AccountActionsCheckTheNumber) {
  auto s = make(runtime_);
  struct Case {
    std::string id;
    bool ok;
  };
  // The id is percent-decoded and trimmed before the check, so "%2010001%20" passes as 10001. Ten
  // digits are the longest accepted. Refused are a leading 0, 11 digits, 4 digits, a letter
  // inside, and a last id made of percent-encoded bytes that are not ASCII digits.
  const std::vector<Case> cases = {{"10001", true},   {"%2010001%20", true}, {"1234567890", true},
                                   {"01234", false},  {"12345678901", false}, {"1234", false},
                                   {"12a45", false}, {"%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95", false}};
  for (const auto& action : {"relogin", "offline"}) {
    for (const auto& c : cases) {
      auto r = call(*s, "POST", "/api/admin/accounts/" + c.id + "/" + action);
      if (c.ok) {
        EXPECT_EQ(r.status, 200) << c.id;
        EXPECT_EQ(body(r)["data"]["action"], action);
        EXPECT_EQ(body(r)["data"]["result"], (json{{"ok", true}}));
      } else {
        EXPECT_EQ(r.status, 400) << c.id;
        EXPECT_EQ(message(r), "账号 QQ 无效") << c.id;
      }
    }
  }
  // Two actions times three accepted ids make six calls, so the refused ids did not reach the
  // runtime. Entry 1 is the second accepted id of relogin, recorded without the blanks it was sent
  // with.
  EXPECT_EQ(runtime_->actions.size(), 6u);
  EXPECT_EQ(runtime_->actions[1], "relogin:10001");
  EXPECT_NE(logs_.text().find("框架账号操作完成"), std::string::npos);
  runtime_->action_error = "账号不在 bot_uins 中";
  auto r = call(*s, "POST", "/api/admin/accounts/10001/relogin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "账号不在 bot_uins 中");
}

TEST_F(RuntimeRoutes, DefaultMenu) {
  auto s = make(runtime_);
  // Fills the new store with the built-in global menus, so that there is a row whose default the
  // route can give. added must be above 0, or rows[0] below would have nothing to stand on.
  auto [added, st] = suite::EnsureDefaultGlobalMenus(*store_);
  ASSERT_TRUE(st);
  ASSERT_GT(added, 0);
  const auto rows = store_->Items("menu-management");
  ASSERT_FALSE(rows.empty());
  auto r = call(*s, "GET", "/api/admin/modules/menu-management/items/" + rows[0].id + "/default");
  EXPECT_EQ(r.status, 200) << r.body;
  // The route has to return the same default as the suite's own function for that row, so the test
  // need not know what the menu contains.
  EXPECT_EQ(body(r)["data"], *suite::DefaultGlobalMenuForItem(*store_, rows[0].id));
  r = call(*s, "GET", "/api/admin/modules/menu-management/items/none/default");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "该菜单没有可恢复的内置默认配置");
}

TEST_F(RuntimeRoutes, PluginHomeReadsProfilesWithDefaults) {
  auto s = make(runtime_);
  // The three profiles cover three cases: 10001 lacks two of the fields, 20002 holds a
  // group_invite_action that the page does not offer, and 99999 belongs to no account in the list.
  ASSERT_TRUE(store_->UpdateSettings(
      "plugin-home", {{"profiles",
                       {{"10001", {{"super_admin_qq", "30003"}}},
                        {"20002", {{"group_invite_action", "reject"}, {"owner_qq", "40004"}}},
                        {"99999", {{"owner_qq", "50005"}}}}}}));
  auto r = call(*s, "GET", "/api/admin/plugin-home");
  ASSERT_EQ(r.status, 200) << r.body;
  const json d = body(r)["data"];
  // Two of the three accounts remain, since the one with an empty self_id is dropped.
  EXPECT_EQ(d["account_count"], 2);
  EXPECT_EQ(d["version"], "9.9");
  EXPECT_EQ(d["accounts"][0], (json{{"self_id", "10001"}, {"nickname", "bot"}, {"device_profile_id", ""},
                                    {"framework_status", "online"}}));
  // Found as 20002 although the framework listed it with blanks, and the nickname 7 becomes an
  // empty text because it is not a string.
  EXPECT_EQ(d["accounts"][1]["self_id"], "20002");
  EXPECT_EQ(d["accounts"][1]["nickname"], "");
  // Missing fields are filled in: empty texts for the numbers and "ignore" for the invitation. The
  // comparison is of the whole object, so an extra field would fail too.
  EXPECT_EQ(d["profiles"]["10001"],
            (json{{"owner_qq", ""}, {"super_admin_qq", "30003"}, {"group_invite_action", "ignore"}}));
  // The unknown "reject" is shown as "ignore", while the rest of that profile stays as stored.
  EXPECT_EQ(d["profiles"]["20002"]["group_invite_action"], "ignore");
  EXPECT_EQ(d["profiles"]["20002"]["owner_qq"], "40004");
  EXPECT_FALSE(d["profiles"].contains("99999"));

  // With no version from the runtime the page shows 1.01. No updater is set in this test, so the
  // number does not come from FakeUpdater.
  runtime_->status = json::object();
  EXPECT_EQ(body(call(*s, "GET", "/api/admin/plugin-home"))["data"]["version"], "1.01");
  runtime_->list_error = "框架尚未连接";
  r = call(*s, "GET", "/api/admin/plugin-home");
  EXPECT_EQ(r.status, 503);
}

TEST_F(RuntimeRoutes, PluginHomeSaveRules) {
  auto s = make(runtime_);
  // The old profile holds a field that is not part of a saved one. The exact comparison after the
  // first good save shows that a save replaces the profile and does not merge into it.
  ASSERT_TRUE(store_->UpdateSettings("plugin-home", {{"profiles", {{"10001", {{"group_reject_reason", "x"}}}}}}));
  const std::string bad = "请求格式无效";
  struct Case {
    std::string target;
    std::string body;
    std::string want;
  };
  // The account in the path has to be a valid number and equal to a listed id as it stands, so
  // 20002 fails although reading the page trims it. The long body is 1048577 bytes: 15 characters
  // of JSON around the digits, one byte over 1 MiB. The invitation values are compared with case,
  // and "reject" cannot be saved.
  const std::vector<Case> refusals = {
      {"01234", R"({"group_invite_action":"approve"})", "当前 QQ 无效"},
      {"30003", R"({"group_invite_action":"approve"})", "当前 QQ 不在框架账号列表中"},
      {"20002", R"({"group_invite_action":"approve"})", "当前 QQ 不在框架账号列表中"},  // listed as " 20002 "
      {"10001", R"({"group_invite_action":)", bad},
      {"10001", R"(["approve"])", bad},
      {"10001", R"({"group_invite_action":"approve","extra":1})", bad},
      {"10001", R"({"owner_qq":10001,"group_invite_action":"approve"})", bad},
      {"10001", "{\"owner_qq\":\"" + std::string(1048577 - 15, '1') + "\"}", bad},
      {"10001", R"({"owner_qq":"0123456","group_invite_action":"approve"})", "主人必须填写有效 QQ 号"},
      {"10001", R"({"super_admin_qq":"12345 abc","group_invite_action":"approve"})",
       "超管必须填写有效 QQ 号，多个 QQ 请用空格分隔"},
      {"10001", R"({"group_invite_action":"Approve"})", "被邀进群处理方式无效"},
      {"10001", R"({"group_invite_action":""})", "被邀进群处理方式无效"},
      {"10001", R"({"group_invite_action":"reject"})", "被邀进群处理方式无效"},
  };
  const std::string data = dataFile();
  for (const auto& c : refusals) {
    auto r = call(*s, "PUT", "/api/admin/plugin-home/" + c.target, c.body);
    // The body is cut to 80 characters in the failure text, since one of the cases is over a
    // megabyte long.
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body.substr(0, 80);
    EXPECT_EQ(message(r), c.want) << c.body.substr(0, 80);
  }
  EXPECT_EQ(dataFile(), data);

  // Shows what a save tolerates and tidies up: the key OWNER_QQ matches in any case,
  // quote_reply_mode is accepted but not stored, and the outer blanks go. The super-admin list is
  // split at the comma, the semicolon and the line break, the second 30003 is dropped, and the
  // rest is joined with single blanks.
  auto r = call(*s, "PUT", "/api/admin/plugin-home/10001",
                R"({"OWNER_QQ":" 10001 ","super_admin_qq":" 30003, 40004;30003\n 50005 ","quote_reply_mode":"x",)"
                R"("group_invite_action":"authorized_approve"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json profile = {{"owner_qq", "10001"}, {"super_admin_qq", "30003 40004 50005"},
                        {"group_invite_action", "authorized_approve"}};
  EXPECT_EQ(body(r)["data"], (json{{"self_id", "10001"}, {"profile", profile}}));
  EXPECT_EQ(store_->Settings("plugin-home")["profiles"]["10001"], profile);

  // Both numbers may be emptied again; the empty texts are stored and overwrite the earlier
  // values.
  r = call(*s, "PUT", "/api/admin/plugin-home/10001",
           R"({"owner_qq":"","super_admin_qq":"","group_invite_action":"ignore"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(store_->Settings("plugin-home")["profiles"]["10001"],
            (json{{"owner_qq", ""}, {"super_admin_qq", ""}, {"group_invite_action", "ignore"}}));
}

// Saves of the page and super-admin commands of other bots running at once:
// every one of them survives.
TEST_F(RuntimeRoutes, PluginHomeSaveKeepsConcurrentCommands) {
  auto s = make(runtime_);
  constexpr int kRounds = 20;
  // Atomic because both threads count their failures in it.
  std::atomic<int> failures{0};
  std::thread page([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = call(*s, "PUT", "/api/admin/plugin-home/10001",
                    R"({"super_admin_qq":")" + std::to_string(30000 + i) + R"(","group_invite_action":"approve"})");
      if (r.status != 200) ++failures;
    }
  });
  std::thread command([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The callback gets the current settings and returns the next ones, so reading and writing
      // are one step for the store. It adds a new key in each round, which makes a lost update
      // visible as a missing key.
      auto r = store_->UpdateSettingsWith("plugin-home", [&](const json& cur) -> base::Result<std::optional<json>> {
        json next = cur;
        next["profiles"]["bot" + std::to_string(i)] = {{"super_admin_qq", std::to_string(40000 + i)}};
        return std::optional<json>(next);
      });
      if (!r) ++failures;
    }
  });
  page.join();
  command.join();
  EXPECT_EQ(failures.load(), 0);
  const json profiles = store_->Settings("plugin-home")["profiles"];
  // If the page wrote back a copy read before a command ran, the bot key of that round would be
  // gone.
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(profiles.contains("bot" + std::to_string(i))) << i;
  // The page's saves run one after another in their thread, so the last one, 30000 + 19 = 30019,
  // has to be the value left.
  EXPECT_EQ(profiles["10001"]["super_admin_qq"], std::to_string(30000 + kRounds - 1));
}

TEST_F(RuntimeRoutes, ServiceRowsKeepTheTokenInTheSecretStore) {
  auto s = make(runtime_);
  const std::string data = dataFile();
  struct Case {
    std::string body;
    std::string want;
  };
  // A new row needs a token, and blanks do not count as one. The host must be a bare address,
  // without scheme or path. The ports 65536 and -1 lie just outside or below the range. A body
  // that is not a JSON object is refused as a whole.
  const std::vector<Case> refusals = {
      {R"({"name":"a","host":"127.0.0.1","port":3001})", "框架令牌不能为空"},
      {R"({"name":"a","host":"127.0.0.1","port":3001,"token":"  "})", "框架令牌不能为空"},
      {R"({"host":"ws://127.0.0.1/","token":"t"})", "框架地址必须是有效的 IP 或域名，不能包含 ws://、路径或端口"},
      {R"({"host":"127.0.0.1","port":65536,"token":"t"})", "框架端口必须在 1-65535 之间"},
      {R"({"host":"127.0.0.1","port":-1,"token":"t"})", "框架端口必须在 1-65535 之间"},
      {R"({"host":)", "请求格式无效"},
      {R"([1])", "请求格式无效"},
  };
  for (const auto& c : refusals) {
    auto r = call(*s, "POST", "/api/admin/modules/services/items", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(message(r), c.want) << c.body;
  }
  // A token the secret store refuses leaves no row behind.
  auto r = call(*s, "POST", "/api/admin/modules/services/items",
                R"({"host":"127.0.0.1","token":")" + std::string(5000, 'x') + R"("})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(store_->Items("services").empty());
  // The row must be gone from the committed file as well, not just from the list the store
  // returns.
  EXPECT_EQ(dataFile().find("\"host\""), std::string::npos);
  (void)data;

  // Sends blanks and brackets around the host, blanks around the token, no port, and fields a
  // client may not decide: ws_url, current and status.
  r = call(*s, "POST", "/api/admin/modules/services/items",
           R"({"name":"主节点","host":" [::1] ","token":" secret-token ","ws_url":"ws://x/","note":"n",)"
           R"("current":true,"status":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json item = body(r)["data"];
  const std::string id = item["id"];
  // The host is stored bare as ::1, the missing port becomes 3001 and ws_url is dropped. A new row
  // starts as not current and 未连接, whatever the request said. The token is replaced by the flag
  // token_configured.
  EXPECT_EQ(item["values"], (json{{"name", "主节点"}, {"host", "::1"}, {"port", 3001}, {"token_configured", true},
                                  {"note", "n"}, {"current", false}, {"status", "未连接"}, {"last_error", ""}}));
  // The secret is stored under the row's id and without the blanks, which is what the connect
  // route later hands to the runtime.
  EXPECT_EQ(*secrets_->Get(id), "secret-token");
  EXPECT_EQ(r.body.find("secret-token"), std::string::npos);
  EXPECT_EQ(storedBytes().find("secret-token"), std::string::npos);
  EXPECT_EQ(logs_.text().find("secret-token"), std::string::npos);

  // An edit may leave the stored token as it is.
  r = call(*s, "PUT", "/api/admin/modules/services/items/" + id, R"({"name":"b","host":"::1","port":3001.0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*secrets_->Get(id), "secret-token");
  // An edit of an unknown id is a 400, whereas the connect route answers 404 for one.
  r = call(*s, "PUT", "/api/admin/modules/services/items/nope", R"({"host":"::1","token":"t"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "记录不存在");
}

TEST_F(RuntimeRoutes, EditingTheCurrentServiceReconnectsOnlyForItsAddressOrToken) {
  auto s = make(runtime_);
  auto r = call(*s, "POST", "/api/admin/modules/services/items", R"({"host":"127.0.0.1","port":3001,"token":"t1"})");
  ASSERT_EQ(r.status, 200);
  const std::string id = body(r)["data"]["id"];
  // The row is made current directly in the store, so the runtime has not been activated yet and
  // the first activation seen below comes from an edit.
  ASSERT_TRUE(store_->SetCurrentService(id));
  ASSERT_TRUE(store_->UpdateServiceStatus(id, "已连接", ""));

  struct Step {
    std::string body;
    bool reconnects;
    std::string url;
  };
  // The steps build on one another, as each edit is compared with the row the previous one left,
  // so their order matters. A new note alone changes nothing for the connection. The last step
  // keeps the address and sends another token, which must reconnect although the URL is the same.
  const std::vector<Step> steps = {
      {R"({"host":"127.0.0.1","port":3001,"note":"只改备注"})", false, ""},
      {R"({"host":"127.0.0.2","port":3001})", true, "ws://127.0.0.2:3001/"},
      {R"({"host":"127.0.0.2","port":3002})", true, "ws://127.0.0.2:3002/"},
      {R"({"host":"127.0.0.2","port":3002,"token":"t2"})", true, "ws://127.0.0.2:3002/"},
  };
  for (const auto& step : steps) {
    // Cleared and set back before each edit, so that neither a URL nor a status left by the step
    // before can pass for the result of this one.
    runtime_->activated_url.clear();
    ASSERT_TRUE(store_->UpdateServiceStatus(id, "已连接", ""));
    r = call(*s, "PUT", "/api/admin/modules/services/items/" + id, step.body);
    ASSERT_EQ(r.status, 200) << step.body << r.body;
    EXPECT_EQ(body(r)["data"]["values"]["current"], true);
    EXPECT_EQ(runtime_->activated_url, step.url) << step.body;
    // A reconnect moves the row to 连接中, while an edit without one has to leave the 已连接 set above.
    EXPECT_EQ(store_->Item("services", id)->Values()["status"], step.reconnects ? "连接中" : "已连接");
  }
  // The steps before sent no token and used the stored t1; the last one has to reach the runtime
  // with the new t2.
  EXPECT_EQ(runtime_->activated_token, "t2");

  // When the runtime refuses the reconnect, the edit answers 400 and the row records the failure,
  // in the same way as a failed connect.
  runtime_->activate_error = "框架拒绝";
  r = call(*s, "PUT", "/api/admin/modules/services/items/" + id, R"({"host":"127.0.0.3","port":3002})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "框架拒绝");
  EXPECT_EQ(store_->Item("services", id)->Values()["status"], "异常");
  EXPECT_EQ(store_->Item("services", id)->Values()["last_error"], "框架拒绝");

  // A second server on the same stores, whose status provider cannot switch services. The row is
  // still the current one, so a changed address asks for a reconnect that this server cannot do.
  auto bare = make(std::make_shared<FakeStatus>());
  r = call(*bare, "PUT", "/api/admin/modules/services/items/" + id, R"({"host":"127.0.0.4","port":3002})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(message(r), "运行时不支持重连当前服务");
}

TEST_F(RuntimeRoutes, LogsNewestFirstAndNullWhenEmpty) {
  auto s = make(runtime_);
  auto r = call(*s, "GET", "/api/admin/logs");
  ASSERT_EQ(r.status, 200);
  // An empty log is answered as null and not as an empty list, so whoever reads it has to allow
  // for both forms.
  EXPECT_TRUE(body(r)["data"].is_null());
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(store_->AppendOperationLog("改动", "m", {{"n", i}}));
  r = call(*s, "GET", "/api/admin/logs");
  const json d = body(r)["data"];
  // Of 250 entries the newest 200 come back. Counting down from 249, the last one is 249 - 199 =
  // 50.
  ASSERT_EQ(d.size(), 200u);
  EXPECT_EQ(d[0]["detail"]["n"], 249);
  EXPECT_EQ(d[199]["detail"]["n"], 50);
  EXPECT_EQ(d[0]["action"], "改动");
  EXPECT_TRUE(d[0].contains("created_at"));
}

TEST_F(RuntimeRoutes, UpdateRoutesMapTheUpdatersAnswers) {
  auto s = make(runtime_);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/update"},
           {"POST", "/api/admin/update/check"},
           {"POST", "/api/admin/update/install"},
           {"PUT", "/api/admin/update/settings"}}) {
    // The body is not JSON, yet the settings route answers 503: the missing updater is noticed
    // before the body matters.
    auto r = call(*s, method, target, "not json");
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(message(r), "在线更新服务未启用");
  }
  auto u = std::make_shared<FakeUpdater>();
  s->updater = u;
  auto r = call(*s, "GET", "/api/admin/update");
  EXPECT_EQ(body(r)["data"], (json{{"current_version", "1.01"}}));
  r = call(*s, "POST", "/api/admin/update/check");
  EXPECT_EQ(body(r)["data"]["checked"], true);
  r = call(*s, "POST", "/api/admin/update/install");
  EXPECT_EQ(r.status, 200);
  // Marks the reply as one whose time limit starts with the reply itself. The last test of the
  // file shows the effect through a real connection.
  EXPECT_TRUE(r.late_reply);
  EXPECT_TRUE(u->install_deadline);
  EXPECT_EQ(body(r)["data"],
            (json{{"status", {{"installing", true}}}, {"message", "更新包校验完成，控制台将自动重启"}}));
  // A failure of the updater is 502 for both check and install. The fake's UpdateSettings does not
  // look at this field, so it can stay set for the rest of the test.
  u->error = "更新任务正在执行";
  for (auto target : {"/api/admin/update/check", "/api/admin/update/install"}) {
    r = call(*s, "POST", target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(message(r), "更新任务正在执行");
  }

  const std::string data = dataFile();
  // Refused are broken JSON, an array, an unknown field, a text for a flag, a fraction for the
  // minutes, and a body of 1048577 bytes: 19 characters of JSON around the address, one over 1
  // MiB.
  for (const std::string& bad : {std::string("{"), std::string("[]"), std::string(R"({"enabled":true,"x":1})"),
                                 std::string(R"({"enabled":"yes"})"), std::string(R"({"check_interval_minutes":1.5})"),
                                 "{\"manifest_url\":\"" + std::string(1048577 - 19, 'a') + "\"}"}) {
    r = call(*s, "PUT", "/api/admin/update/settings", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(message(r), "请求格式无效");
  }
  // All of these were turned down while the body was read, before the updater was asked.
  EXPECT_EQ(u->settings_calls, 0);
  r = call(*s, "PUT", "/api/admin/update/settings", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "updates.manifest_url 必须是安全的 HTTPS 地址");
  // The refused call still shows what the route passed on: enabled as sent, and the left-out
  // fields as 0 and false rather than as some earlier value.
  EXPECT_TRUE(u->got.enabled);
  EXPECT_EQ(u->got.check_interval_minutes, 0);
  EXPECT_FALSE(u->got.auto_install);
  r = call(
      *s, "PUT", "/api/admin/update/settings",
      R"({"enabled":false,"manifest_url":"https://u.example/m.json","check_interval_minutes":30,"auto_install":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(u->got.check_interval_minutes, 30);
  EXPECT_TRUE(u->got.auto_install);
  // Even the accepted settings left the data store as it was: the route hands them to the updater
  // and writes nothing there itself.
  EXPECT_EQ(dataFile(), data);
}

// A framework that takes calls and never answers holds at most half of the
// handler threads: beyond them every route that waits on it waits in line
// without asking it, while the rest of the console answers meanwhile; each
// waiter whose deadline passes is answered as its route answers a call that
// ran out of time, still without asking the framework.
TEST_F(RuntimeRoutes, AHungFrameworkHoldsOnlyItsShare) {
  auto s = make(runtime_);
  // This clock moves only through Advance, so no deadline can pass until the test says so, however
  // slow the machine is.
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  s->clock = clock;
  runtime_->Hang();
  // Given its full size up front, so that each thread writes an element of its own and no lock is
  // needed.
  std::vector<int> held_status(4, 0);
  std::vector<std::thread> held;
  for (int i = 0; i < 4; ++i)
    held.emplace_back([&, i] { held_status[i] = call(*s, "GET", "/api/admin/accounts").status; });
  // All four places have to be taken before the other requests start, or one of those could get a
  // place and reach the framework.
  ASSERT_TRUE(runtime_->WaitHeld(4));
  // The fake notes one deadline per framework call, so the size of that list is the number of
  // calls so far. It is read under the fake's lock because the held threads use the same object.
  size_t asked = 0;
  {
    std::lock_guard lk(runtime_->mu);
    asked = runtime_->deadlines.size();
  }
  struct Case {
    std::string method, target, body;
    int status;  // of a call out of time
  };
  // Twelve requests that need the framework. Most report a call out of time as 503; the two
  // account actions give 400, as they do for other errors of the runtime.
  const std::vector<Case> framework_routes = {
      {"GET", "/api/admin/accounts", "", 503},
      {"POST", "/api/admin/accounts/10001/relogin", "", 400},
      {"POST", "/api/admin/accounts/10001/offline", "", 400},
      {"GET", "/api/admin/plugin-home", "", 503},
      {"PUT", "/api/admin/plugin-home/10001", "{}", 503},
      {"GET", "/api/admin/group-authorizations?self_id=10001", "", 503},
      {"PUT", "/api/admin/group-authorizations/20002?self_id=10001", R"({"enabled":true})", 503},
      {"GET", "/api/admin/modules/advertising?self_id=10001&group_id=20002", "", 503},
      {"PUT", "/api/admin/modules/advertising/settings?self_id=10001&group_id=20002", R"({"mute_minutes":5})", 503},
      {"POST", "/api/admin/modules/inactive-members/execute?self_id=10001&group_id=20002",
       R"({"action":"query","days":30,"limit":5})", 503},
      {"POST", "/api/admin/modules/lists/items?self_id=10001&group_id=20002", R"({"word":"x"})", 503},
      {"DELETE", "/api/admin/modules/lists/items/x?self_id=10001&group_id=20002", "", 503},
  };
  std::vector<Response> waited(framework_routes.size());
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < framework_routes.size(); ++i) {
    waiters.emplace_back([&, i] {
      const Case& c = framework_routes[i];
      waited[i] = call(*s, c.method, c.target, c.body);
    });
  }
  // Waits until all twelve are in line, with a pause of 1 ms per look and about 30 s at the least
  // before giving up. The count is checked afterwards, so giving up is a failure.
  for (int i = 0; i < 30000 && s->FrameworkCounts().waiting < static_cast<int>(framework_routes.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s->FrameworkCounts().waiting, static_cast<int>(framework_routes.size()));
  {
    std::lock_guard lk(runtime_->mu);
    // The count has not moved, so the waiting requests have not asked the framework.
    EXPECT_EQ(runtime_->deadlines.size(), asked);
  }
  // A request without the login is refused as before, not counted as busy.
  EXPECT_EQ(call(*s, "GET", "/api/admin/accounts", "", false).status, 401);
  // These routes do not wait for a place, the pause included, so an operator can still stop a
  // service that hangs. The loop expects 200 itself and does not read the status of 0 given here.
  for (const Case& c : std::vector<Case>{{"GET", "/api/admin/profile", "", 0},
                                         {"GET", "/api/admin/catalog", "", 0},
                                         {"GET", "/api/admin/modules/menu-management", "", 0},
                                         {"POST", "/api/admin/services/pause", "", 0}}) {
    EXPECT_EQ(call(*s, c.method, c.target, c.body).status, 200) << c.target;
  }
  EXPECT_EQ(call(*s, "POST", "/api/admin/login", R"({"username":"admin","password":")" + kToken + "\"}", false).status,
            200);
  EXPECT_EQ(call(*s, "GET", "/api/health", "", false).status, 200);
  EXPECT_EQ(call(*s, "GET", "/", "", false).status, 200);

  // Every waiter's deadline (80 s the longest) passes; the first place
  // given back finds them out of time and wakes them.
  clock->Advance(std::chrono::seconds(80));
  runtime_->Answer();
  for (auto& t : held) t.join();
  for (auto& t : waiters) t.join();
  // The four that held a place had already made their calls, so they get their answers although
  // the clock has moved on.
  EXPECT_EQ(held_status, std::vector<int>(4, 200));
  for (size_t i = 0; i < framework_routes.size(); ++i) {
    const Case& c = framework_routes[i];
    EXPECT_EQ(waited[i].status, c.status) << c.method << " " << c.target << " " << waited[i].body;
    EXPECT_NE(waited[i].body.find("context deadline exceeded"), std::string::npos) << c.target << " " << waited[i].body;
  }
  {
    std::lock_guard lk(runtime_->mu);
    // Still the number from before the waiters came: being out of time, they were answered without
    // a call.
    EXPECT_EQ(runtime_->deadlines.size(), asked);
  }
  EXPECT_EQ(runtime_->most_held, 4);
  // The places came back with the answers.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call(*s, "GET", "/api/admin/accounts").status, 200);
  EXPECT_EQ(s->FrameworkCounts().held + s->FrameworkCounts().waiting, 0);
}

// Each framework call carries the deadline of its route, counted from when
// the request came (here 7 s before its handler runs): 20 s for the lists,
// the longer ones of the account actions and the inactive-member action.
TEST_F(RuntimeRoutes, FrameworkCallsHaveTheirRoutesDeadline) {
  auto s = make(runtime_);
  // The bot is in the group and the group is set up and enabled, so that the group routes get
  // through to 200.
  runtime_->groups["10001"] = {json{{"group_id", "20002"}, {"group_name", "g"}}};
  ASSERT_TRUE(store_->UpsertItem("group-authorizations", "",
                                 {{"group_id", "20002"}, {"initialized", true}, {"enabled", true}}));
  struct Case {
    std::string method, target, body;
    std::chrono::seconds deadline;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/admin/accounts", "", std::chrono::seconds(20)},
      {"GET", "/api/admin/plugin-home", "", std::chrono::seconds(20)},
      {"GET", "/api/admin/group-authorizations?self_id=10001", "", std::chrono::seconds(20)},
      {"GET", "/api/admin/modules/advertising?self_id=10001&group_id=20002", "", std::chrono::seconds(20)},
      {"PUT", "/api/admin/modules/advertising/settings?self_id=10001&group_id=__global__", "{}",
       std::chrono::seconds(20)},
      {"POST", "/api/admin/accounts/10001/relogin", "", std::chrono::seconds(80)},
      {"POST", "/api/admin/accounts/10001/offline", "", std::chrono::seconds(25)},
      {"POST", "/api/admin/modules/inactive-members/execute?self_id=10001&group_id=20002",
       R"({"action":"query","days":30,"limit":5})", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(runtime_->mu);
      // Emptied for each case, so the deadlines checked below belong to this route alone.
      runtime_->deadlines.clear();
    }
    const auto came = std::chrono::seconds(7);
    // The same 7 s are taken off the time before and after the call, which brackets the deadline.
    // For a limit of 20 s it has to lie between before + 20 s and after + 20 s. Counted from the
    // start of the handler it would be about before + 27 s and miss the upper bound.
    const auto before = std::chrono::steady_clock::now() - came;
    auto r = call(*s, c.method, c.target, c.body, true, before);
    const auto after = std::chrono::steady_clock::now() - came;
    EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
    std::lock_guard lk(runtime_->mu);
    ASSERT_FALSE(runtime_->deadlines.empty()) << c.target;
    for (const auto& d : runtime_->deadlines) {
      // A framework call without a deadline is a failure in itself. A route may make more than one
      // call, and all of them are checked.
      ASSERT_TRUE(d) << c.target;
      EXPECT_GE(*d, before + c.deadline) << c.target;
      EXPECT_LE(*d, after + c.deadline) << c.target;
    }
  }
}

// Through the listener: 16 framework calls at once while the framework
// hangs take 4 of the 8 handler threads; the other 12 wait for a place
// without a thread, so a login, the probes and the page are answered
// meanwhile. Once the framework answers, all 16 are answered in turn, never
// more than 4 at a time.
TEST_F(RuntimeRoutes, RequestsWaitingOnTheFrameworkHoldOnlyItsShareOfThreads) {
  {
    auto s = make(runtime_);
    // The clock stands still: no waiter's deadline passes.
    s->clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
    ASSERT_TRUE(s->Start());
    {
      std::lock_guard lk(runtime_->mu);
      // Set back to 0 so that the highest number seen at the end comes from this test's requests.
      runtime_->most_held = 0;
    }
    runtime_->Hang();
    const int port = s->BoundPort();
    // head holds the request line and any extra headers, each ended by a line break, and this adds
    // the common headers and the body. Connection: close asks the server to end the connection
    // after the one answer.
    auto ask = [&](const std::string& head, const std::string& body = "") {
      return testing::request(port, head + "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    const std::string accounts = "GET /api/admin/accounts HTTP/1.1\r\nX-Velmora-Admin-Token: " + kToken + "\r\n";
    // Guards answers, which the sixteen caller threads fill and the test reads while they still
    // run.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> answers;
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] {
        std::string a = ask(accounts);
        std::lock_guard lk(mu);
        answers.push_back(std::move(a));
        cv.notify_all();
      });
    }
    // The first four are inside the framework; the others can then do nothing but queue.
    ASSERT_TRUE(runtime_->WaitHeld(4));
    // Every one of the 12 is in line before the operator asks.
    for (int i = 0; i < 30000 && s->FrameworkCounts().waiting < 12; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s->FrameworkCounts().waiting, 12);
    const std::string login =
        ask("POST /api/admin/login HTTP/1.1\r\n", R"({"username":"admin","password":")" + kToken + "\"}");
    EXPECT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login.substr(0, 200);
    EXPECT_EQ(ask("GET /api/health HTTP/1.1\r\n").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(ask("GET / HTTP/1.1\r\n").rfind("HTTP/1.1 200", 0), 0u);
    {
      // None of the sixteen has an answer yet, so the login, the probe and the page above were
      // served while all of them were pending.
      std::lock_guard lk(mu);
      EXPECT_EQ(answers.size(), 0u);
    }
    runtime_->Answer();
    for (auto& t : callers) t.join();
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& a) { return a.rfind("HTTP/1.1 200", 0) == 0; }),
              16);
    // Four is also the highest number reached while the twelve waiters were let in, not just at
    // the start.
    EXPECT_EQ(runtime_->most_held, 4);
    EXPECT_EQ(s->FrameworkCounts().held + s->FrameworkCounts().waiting, 0);
    ASSERT_TRUE(s->Shutdown(std::chrono::seconds(5)));
  }
}

// The install may outlast the reply limit: its limit starts with the reply.
// Other routes keep the limit from the end of the request's headers, which
// cuts a large answer that comes too late.
TEST_F(RuntimeRoutes, OnlyTheInstallReplyOutlastsTheReplyLimit) {
  auto s = make(runtime_);
  auto u = std::make_shared<FakeUpdater>();
  // The limit is the time left to send 8 MiB on a slow machine; the delay
  // only has to pass it.
  u->delay = std::chrono::milliseconds(3300);
  // 8 MiB, that is 8388608 bytes: large enough that the reply takes more than one write and can be
  // cut short.
  u->pad.assign(8 << 20, 'p');
  s->updater = u;
  s->timeouts.reply = std::chrono::milliseconds(3000);
  ASSERT_TRUE(s->Start());
  auto ask = [&](const std::string& path) {
    return request(s->BoundPort(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Admin-Token: " + kToken +
                                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  const std::string install = ask("/api/admin/update/install");
  EXPECT_EQ(install.rfind("HTTP/1.1 200", 0), 0u) << install.substr(0, 200);
  // Larger than the padding alone, since the headers and the message come on top, so the whole
  // answer arrived.
  EXPECT_GT(install.size(), u->pad.size());
  EXPECT_NE(install.find("更新包校验完成，控制台将自动重启"), std::string::npos);
  // The check's answer is ready at about 3.3 s, when its 3 s are over, so less than the padding
  // comes through.
  EXPECT_LT(ask("/api/admin/update/check").size(), u->pad.size());
  ASSERT_TRUE(s->Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace webadmin

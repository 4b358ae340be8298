/*
 * Checks the endpoint rules from single functions up to the complete choice. The table tests run
 * one function over pairs of input and expected text; ResolveEndpointTest then runs
 * resolveEndpoint against data and secret stores opened on files in a temporary directory. Because
 * the code under test reads the process environment, EndpointTest first clears the managed
 * variables, EnvGuard sets the ones a case needs for one scope, and both put the old values back.
 */
#include "app/endpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/testing_support.h"
#include "datastore/store.h"
#include "secretstore/store.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets (or unsets, with nullopt) environment variables for one test and puts
// the previous values back afterwards.
class EnvGuard {
 public:
  // Copies the old value before changing the variable, since setenv may invalidate the pointer
  // getenv returned. List a name only once: a second entry would save the value the first had just
  // set, and the destructor would leave that behind.
  EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt means the variable was not set, which differs from set to an empty string; the
  // destructor restores either state.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A managed variable missing from this list would leak from the developer's shell into the tests,
// so extend it along with endpoint.cpp.
const std::vector<const char*> kManagedVars = {
    "VELMORA_PLUGIN_ADMIN_HOST", "VELMORA_PLUGIN_ADMIN_PORT", "VELMORA_PLUGIN_ADMIN_TOKEN_FILE",
    "VELMORA_PLUGIN_WS_URL",     "VELMORA_PLUGIN_TOKEN",      "VELMORA_PLUGIN_TOKEN_FILE"};

// Starts a test with no managed variable set, so the values it sees come from its own EnvGuard.
// The originals return in TearDown, after guards local to the test body have been destroyed.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kManagedVars) {
      const char* old = std::getenv(v);
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  fs::path writeFile(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p) << data;
    return p;
  }
  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EndpointTest, ManagedWebSocketURL) {
  struct Case {
    std::string env;
    std::string want;  // empty: the start fails
  };
  // The first four pass: blanks are trimmed, the scheme is lowered while the host keeps its case,
  // and an empty path becomes "/". The rest fail in turn for a wrong scheme, user info, a
  // fragment, an empty host, no scheme and a space in the host.
  const std::vector<Case> cases = {
      {"ws://10.0.0.5:3001", "ws://10.0.0.5:3001/"},
      {"  wss://bot.example.org/sdk?x=1  ", "wss://bot.example.org/sdk?x=1"},
      {"WS://Host.example:3001/a", "ws://Host.example:3001/a"},
      {"ws://[::1]:3001", "ws://[::1]:3001/"},
      {"http://10.0.0.5:3001", ""},
      {"ws://user:pw@10.0.0.5:3001/", ""},
      {"ws://10.0.0.5:3001/#frag", ""},
      {"ws:///path", ""},
      {"10.0.0.5:3001", ""},
      {"ws://bad host/", ""},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each round, so the next case starts with the variable unset again.
    EnvGuard env({{"VELMORA_PLUGIN_WS_URL", c.env}});
    auto got = managedSDKURL("ws://127.0.0.1:3001/");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.env << " gave " << *got;
      EXPECT_EQ(got.error().message(), "Velmora托管 WebSocket 地址无效");
    } else {
      ASSERT_TRUE(got) << c.env << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.env;
    }
  }
  // Blank counts as unset, so the address passed in comes back.
  EnvGuard blank({{"VELMORA_PLUGIN_WS_URL", "   "}});
  EXPECT_EQ(*managedSDKURL("ws://127.0.0.1:3001/"), "ws://127.0.0.1:3001/");
}

TEST_F(EndpointTest, ManagedTokenSources) {
  EXPECT_EQ(*managedRuntimeToken("from-config"), "from-config");

  fs::path empty = writeFile("empty.token", " \n\t");
  {
    EnvGuard env({{"VELMORA_PLUGIN_TOKEN_FILE", empty.string()}});
    EXPECT_EQ(*managedRuntimeToken("earlier"), "earlier");  // an empty file changes nothing
  }
  fs::path good = writeFile("good.token", "\n  file-token \n");
  {
    EnvGuard env({{"VELMORA_PLUGIN_TOKEN_FILE", good.string()}});
    EXPECT_EQ(*managedRuntimeToken("earlier"), "file-token");
  }
  {
    // Both are set: the direct token wins over the file, and it is trimmed too.
    EnvGuard env({{"VELMORA_PLUGIN_TOKEN_FILE", good.string()}, {"VELMORA_PLUGIN_TOKEN", " env-token "}});
    EXPECT_EQ(*managedRuntimeToken("earlier"), "env-token");
  }
  {
    // A file that is named but missing is an error; falling back to "earlier" would hide it.
    EnvGuard env({{"VELMORA_PLUGIN_TOKEN_FILE", (dir_ / "missing").string()}});
    auto got = managedRuntimeToken("earlier");
    ASSERT_FALSE(got);
    // rfind with position 0 tests for a prefix only, so the wording of the wrapped read error
    // after it is left open.
    EXPECT_EQ(got.error().message().rfind("读取Velmora托管令牌文件: ", 0), 0u) << got.error().message();
  }
}

TEST_F(EndpointTest, ManagedWebAdmin) {
  struct Case {
    std::optional<std::string> host, port;
    std::string error;  // empty: accepted
    std::string want_host;
    int64_t want_port;
  };
  // With neither variable the record keeps its default address. One alone is refused, and a host
  // of blanks counts as not given. Brackets around an IPv6 address are removed, and "+18091" is
  // read as 18091. Ports 0 and 65536 lie just outside the range, and "80a" is not wholly a number.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "", "127.0.0.1", 18082},
      {"0.0.0.0", std::nullopt, "Velmora托管后台地址不完整", "", 0},
      {std::nullopt, "18090", "Velmora托管后台地址不完整", "", 0},
      {"  ", "18090", "Velmora托管后台地址不完整", "", 0},
      {" [::1] ", "18090", "", "::1", 18090},
      {"console.local", "+18091", "", "console.local", 18091},
      {"ws://x", "18090", "Velmora托管后台地址: 框架地址必须是有效的 IP 或域名，不能包含 ws://、路径或端口", "", 0},
      {"127.0.0.1", "0", "Velmora托管后台端口无效", "", 0},
      {"127.0.0.1", "65536", "Velmora托管后台端口无效", "", 0},
      {"127.0.0.1", "80a", "Velmora托管后台端口无效", "", 0},
  };
  for (const auto& c : cases) {
    EnvGuard env({{"VELMORA_PLUGIN_ADMIN_HOST", c.host}, {"VELMORA_PLUGIN_ADMIN_PORT", c.port}});
    config::Config cfg;
    // Both start false so that a true at the end can only come from applyManagedWebAdmin.
    cfg.WebAdmin.Enabled = false;
    cfg.WebAdmin.RequireLogin = false;
    auto st = applyManagedWebAdmin(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.host.value_or("-") << " " << c.port.value_or("-");
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(cfg.WebAdmin.Host, c.want_host);
    EXPECT_EQ(cfg.WebAdmin.Port, c.want_port);
    const bool managed = c.host.has_value();
    EXPECT_EQ(cfg.WebAdmin.Enabled, managed);  // both set: the console is switched on
    EXPECT_EQ(cfg.WebAdmin.RequireLogin, managed);
  }
}

TEST(StoredServiceURL, HostPortOrOlderURL) {
  struct Case {
    json values;
    std::string want;  // starts with "!" for an error text
  };
  const std::vector<Case> cases = {
      {{{"host", "10.0.0.2"}, {"port", 3001.0}}, "ws://10.0.0.2:3001/"},
      {{{"host", " [::1] "}, {"port", 3002}}, "ws://[::1]:3002/"},
      {{{"host", "10.0.0.2"}, {"port", 0}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}, {"port", 65536}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}, {"port", " 3001 "}}, "ws://10.0.0.2:3001/"},  // a port kept as text
      {{{"host", "10.0.0.2"}, {"port", "3001x"}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}, {"port", 3001.5}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}, {"port", "65536"}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}, {"port", 1e300}}, "!当前服务的框架端口无效"},
      {{{"host", "10.0.0.2"}}, "!当前服务的框架端口无效"},
      // Unusable host: the older ws_url decides, fragment and path kept as given.
      {{{"host", 12}, {"port", 3001}, {"ws_url", " ws://fw.example:3001/sdk#x "}}, "ws://fw.example:3001/sdk#x"},
      {{{"host", "ws://x"}, {"ws_url", "wss://fw.example"}}, "wss://fw.example"},
      {{{"ws_url", "http://fw.example:3001/"}}, "!当前服务的框架地址无效"},
      {{{"ws_url", "ws://u@fw.example:3001/"}}, "!当前服务的框架地址无效"},
      {{{"ws_url", 5}}, "!当前服务的框架地址无效"},
      {json::object(), "!当前服务的框架地址无效"},
  };
  for (const auto& c : cases) {
    auto got = storedServiceURL(c.values);
    // No want text is empty, so there is a first character to read; substr drops the marker before
    // comparing.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.values.dump() << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.values.dump() << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(EndpointTest, ConfigPathRelativeToWorkingDirOrBesideExecutable) {
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(*resolveConfigPath("conf/./x/../config.json"), cwd / "conf/config.json");
  EXPECT_EQ(*resolveConfigPath("/etc/qq//config.json"), fs::path("/etc/qq/config.json"));
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(*resolveConfigPath(""), exe_dir / "config.json");
  EXPECT_EQ(*resolveConfigPath("  \t"), exe_dir / "config.json");
}

// The whole choice against a real data store and secret store.
class ResolveEndpointTest : public EndpointTest {
 protected:
  void SetUp() override {
    // The base fixture clears the managed variables first. The key file variable is then set, to a
    // path inside the temporary directory, before the secret store is opened below.
    EndpointTest::SetUp();
    // The list type is spelled out because emplace cannot deduce it from braces.
    key_env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"ZEVER_UDIZAVAVER_SECRET_KEY_FILE", (dir_ / "keys" / "secret.key").string()},
        {"APP_TEST_LEGACY_TOKEN", std::nullopt}});
    auto store = datastore::Store::Open(dir_ / "data" / "suite.json");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use store_ and
    // secrets_ without checking them.
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto secrets = secretstore::Store::Open(dir_ / "data" / "service-secrets.json");
    ASSERT_TRUE(secrets) << secrets.error().message();
    secrets_ = *secrets;
  }
  void TearDown() override {
    key_env_.reset();
    EndpointTest::TearDown();
  }
  std::string addService(const json& values) {
    auto row = store_->UpsertItem("services", "", values);
    // EXPECT rather than ASSERT, because ASSERT returns void and would not compile in a function
    // with a result.
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->id : "";
  }
  // Reads the record again from the store, so a test sees what resolveEndpoint wrote there.
  json serviceValues(const std::string& id) {
    auto row = store_->Item("services", id);
    return row ? row->Values() : json();
  }
  // Optional because an EnvGuard acts as soon as it is constructed, and this one has to wait for
  // SetUp.
  std::optional<EnvGuard> key_env_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
};

TEST_F(ResolveEndpointTest, ConfigFileAloneAndWithoutConsole) {
  EnvGuard env({{"VELMORA_PLUGIN_TOKEN", " tok "}});
  config::Config cfg;
  cfg.SDK.Host = "10.1.1.1";
  cfg.SDK.Port = 3005;
  auto ep = resolveEndpoint(cfg, nullptr, nullptr);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->url, "ws://10.1.1.1:3005/");
  EXPECT_EQ(ep->token, "tok");
  ep = resolveEndpoint(cfg, store_.get(), secrets_.get());  // no current service
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->url, "ws://10.1.1.1:3005/");
}

TEST_F(ResolveEndpointTest, UnusableServiceIsMarkedAndConfigFileUsed) {
  // Port 0 makes the stored address unusable. The call must still succeed with the default config
  // address and leave the reason on the record.
  const std::string id = addService({{"host", "10.0.0.9"}, {"port", 0}, {"current", true}});
  config::Config cfg;
  auto ep = resolveEndpoint(cfg, store_.get(), secrets_.get());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->url, "ws://127.0.0.1:3001/");
  const json v = serviceValues(id);
  EXPECT_EQ(v.value("status", ""), "配置错误");
  EXPECT_EQ(v.value("last_error", ""), "当前服务的框架端口无效");
}

TEST_F(ResolveEndpointTest, StoredServiceAndTokenWinThenEnvironmentOverrides) {
  const std::string id = addService({{"host", "10.0.0.9"}, {"port", 3009}, {"current", true}});
  ASSERT_TRUE(secrets_->Set(id, "stored-token"));
  config::Config cfg;
  {
    EnvGuard env({{"VELMORA_PLUGIN_TOKEN", std::nullopt}});
    auto ep = resolveEndpoint(cfg, store_.get(), secrets_.get());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->url, "ws://10.0.0.9:3009/");
    EXPECT_EQ(ep->token, "stored-token");
  }
  {
    EnvGuard env({{"VELMORA_PLUGIN_WS_URL", "ws://10.0.0.5:3001"}, {"VELMORA_PLUGIN_TOKEN", "managed"}});
    auto ep = resolveEndpoint(cfg, store_.get(), secrets_.get());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->url, "ws://10.0.0.5:3001/");
    EXPECT_EQ(ep->token, "managed");
  }
  {
    // A refused override fails the call; the usable stored service is not taken in its place.
    EnvGuard env({{"VELMORA_PLUGIN_WS_URL", "ws://u:p@10.0.0.5:3001"}});
    auto ep = resolveEndpoint(cfg, store_.get(), secrets_.get());
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().message(), "Velmora托管 WebSocket 地址无效");
  }
}

TEST_F(ResolveEndpointTest, LegacyTokenVariableMovesIntoTheSecretStore) {
  const std::string id =
      addService({{"host", "10.0.0.9"}, {"port", 3009}, {"current", true}, {"token_env", "APP_TEST_LEGACY_TOKEN"}});
  config::Config cfg;
  {
    EnvGuard env({{"APP_TEST_LEGACY_TOKEN", "  legacy-token "}});
    auto ep = resolveEndpoint(cfg, store_.get(), secrets_.get());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->token, "legacy-token");
  }
  EXPECT_EQ(*secrets_->Get(id), "legacy-token");
  // The next start no longer needs the variable, even in a fresh process.
  auto reopened = secretstore::Store::Open(dir_ / "data" / "service-secrets.json");
  ASSERT_TRUE(reopened);
  // The variable is unset again and this store was opened from the file, so the token must have
  // been written to disk.
  auto ep = resolveEndpoint(cfg, store_.get(), reopened->get());
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->token, "legacy-token");
}

// A stored token that cannot be read is reported, and the older variable
// serves this run without overwriting it; a failed save is reported too.
TEST_F(ResolveEndpointTest, UnreadableStoredTokenIsLoggedAndKept) {
  const std::string id =
      addService({{"host", "10.0.0.9"}, {"port", 3009}, {"current", true}, {"token_env", "APP_TEST_LEGACY_TOKEN"}});
  const fs::path file = dir_ / "data" / "service-secrets.json";
  // The blank and "!" are outside the base64 alphabet. The file still opens as a store; the damage
  // shows only when this id's token is read.
  const std::string damaged = R"({"version": 1, "tokens": {")" + id + R"(": "not base64!"}})";
  base::testing::writeFile(file, damaged);
  // Opened anew, because the fixture's secrets_ was opened before the file was damaged.
  auto secrets = secretstore::Store::Open(file);
  ASSERT_TRUE(secrets) << secrets.error().message();
  std::string lines;
  base::Logger log(base::LogLevel::Info, [&](std::string_view line) { lines.append(line); });
  config::Config cfg;
  {
    EnvGuard env({{"APP_TEST_LEGACY_TOKEN", "legacy-token"}});
    auto ep = resolveEndpoint(cfg, store_.get(), secrets->get(), &log);
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->token, "legacy-token");
  }
  EXPECT_NE(lines.find("msg=读取当前服务的框架令牌失败 service=" + id + " error=框架令牌存储内容损坏"), std::string::npos)
      << lines;
  // Identical content shows that the older token was not saved over the damaged entry.
  EXPECT_EQ(base::testing::readFile(file), damaged);
  EXPECT_EQ(lines.find("legacy-token"), std::string::npos);

  // Not configured at all: the variable moves in; a save that fails is said.
  ASSERT_TRUE((*secrets)->Delete(id));
  // Emptied so that the searches below see only the second call's lines.
  lines.clear();
  {
    EnvGuard env({{"APP_TEST_LEGACY_TOKEN", std::string(5000, 't')}});  // over the store's limit
    auto ep = resolveEndpoint(cfg, store_.get(), secrets->get(), &log);
    ASSERT_TRUE(ep) << ep.error().message();
  }
  EXPECT_NE(lines.find("msg=保存当前服务的框架令牌失败 service=" + id + " error=框架令牌参数无效"), std::string::npos)
      << lines;
  // After Delete the entry is merely absent, which must not be logged as a read failure.
  EXPECT_EQ(lines.find("读取当前服务的框架令牌失败"), std::string::npos);
  // A run of five t's would mean that part of the rejected token had reached the log.
  EXPECT_EQ(lines.find("ttttt"), std::string::npos);
}

}  // namespace
}  // namespace app

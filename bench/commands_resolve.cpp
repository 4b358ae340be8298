// Resolution of one message text against the 364 default commands: the walk
// over the cached list alone (resolveAgainst), and the whole call a message
// pays (prefix setting, menu rows, cached list) on a store holding the
// default commands and menus.
//
//   bench_commands_resolve [iterations]
//
// Reports CPU ns per text for a few typical texts (a command with
// arguments, a long trigger, ordinary talk that matches nothing).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/services/configured.h"
#include "plugin/services/resolve.h"
#include "plugin/testing_framework.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"

namespace {

double threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

const char* kTexts[] = {"禁言123456 10", "设置入群邮件 欢迎你来", "今天天气不错，大家好", "查看本群问答"};

template <class F>
void measure(const char* label, long iters, F&& fn) {
  for (const char* t : kTexts) {
    std::string text = t;
    bool found = false;
    double start = threadCPUNanos();
    for (long i = 0; i < iters; ++i) found = fn(text);
    double ns = (threadCPUNanos() - start) / static_cast<double>(iters);
    std::printf("%-22s %-34s found=%d %9.0f ns/text\n", label, t, found ? 1 : 0, ns);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long iters = argc > 1 ? std::atol(argv[1]) : 20000;
  auto dir = std::filesystem::temp_directory_path() / ("zv-bench-resolve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = datastore::Store::Open(dir / "suite.json");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().what());
    return 1;
  }
  for (const auto& row : suite::DefaultGlobalCommands())
    (void)(*store)->UpsertItem(datastore::kCommandCollection, "", row);
  for (const auto& row : suite::DefaultGlobalMenus()) (void)(*store)->UpsertItem(datastore::kMenuCollection, "", row);

  auto m = plugin::Manager::NewManager(
      std::static_pointer_cast<plugin::Framework>(std::make_shared<plugin::testing::ScriptedFramework>()),
      std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {}), config::Config{});
  if (!m) return 1;
  (*m)->AttachSuiteStore(*store);
  auto list = plugin::services::configuredCommands(**m);
  std::printf("commands %zu, menus %zu\n", list->size(), (*store)->Items(datastore::kMenuCollection).size());

  std::vector<std::string> menus;
  measure("walk only", iters, [&](const std::string& text) {
    return plugin::services::resolveAgainst(text, false, "", menus, *list).has_value();
  });
  measure("resolveConfigured", iters / 10 + 1,
          [&](const std::string& text) { return plugin::services::resolveConfiguredCommand(**m, text).has_value(); });
  (*m)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

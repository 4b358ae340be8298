// Test helpers for the store's tests: a private temporary directory, file
// helpers and a store whose saves can be made to fail.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/store.h"

namespace suite::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Options whose saves fail while *fail is true.
inline StoreOptions failingSaves(std::shared_ptr<std::atomic<bool>> fail) {
  StoreOptions o;
  o.before_save = [fail]() -> base::Status {
    if (*fail) return base::Fail("磁盘已满");
    return base::Ok();
  };
  return o;
}

inline std::shared_ptr<Store> mustOpen(const fs::path& path, StoreOptions options = {}) {
  auto s = Store::Open(path, std::move(options));
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return *s;
}

// The data file parsed.
inline json fileJSON(const fs::path& path) { return json::parse(readText(path)); }

}  // namespace suite::testing

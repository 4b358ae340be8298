// Opening the data file (with recovery from the previous generation), the
// atomic save, and the routines every store operation shares.
#include <cmath>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "suite/store_internal.h"

namespace suite {

using internal::json;

namespace internal {
constinit thread_local int t_callback_depth = 0;
}  // namespace internal

namespace {

namespace fs = std::filesystem;

// Go's filepath.Clean: "." for nothing, no trailing separator.
fs::path cleanPath(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.empty()) return ".";
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  std::string s = p.string();
  s.append(suffix);
  return s;
}

// Deep copy of a free value; false on a non-finite number.
bool copyValue(const json& in, json& out) {
  switch (in.type()) {
    case json::value_t::number_integer:
      out = static_cast<double>(in.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out = static_cast<double>(in.get<uint64_t>());
      return true;
    case json::value_t::number_float: {
      double d = in.get<double>();
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    case json::value_t::string: {
      const auto& s = in.get_ref<const std::string&>();
      out = base::IsValidUTF8(s) ? s : base::SanitizeUTF8(s);
      return true;
    }
    case json::value_t::array: {
      out = json::array();
      auto& arr = out.get_ref<json::array_t&>();
      arr.reserve(in.size());
      for (const auto& e : in) {
        arr.emplace_back();
        if (!copyValue(e, arr.back())) return false;
      }
      return true;
    }
    case json::value_t::object: {
      out = json::object();
      auto& obj = out.get_ref<json::object_t&>();
      for (const auto& [k, e] : in.items()) {
        json& slot = base::IsValidUTF8(k) ? obj[k] : obj[base::SanitizeUTF8(k)];
        if (!copyValue(e, slot)) return false;
      }
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      out = nullptr;
      return true;
    default:
      out = in;  // null, boolean
      return true;
  }
}

}  // namespace

// ---- shared routines ----

const json& Item::Values() const { return values ? *values : *internal::emptyObject(); }

base::Result<json> cloneMap(const json& values) {
  if (values.is_null()) return json::object();
  if (!values.is_object()) return base::Fail("值必须是 JSON 对象", base::ErrorKind::InvalidArgument);
  json out;
  if (!copyValue(values, out)) return base::Fail(internal::kNonFiniteMessage, base::ErrorKind::InvalidArgument);
  return out;
}

State cloneState(const State& state) { return state; }

base::Result<std::string> randomID() {
  auto bytes = base::CryptoRandomBytes(12);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

// ---- undo records ----

void StoreUndo::Setting(const std::string& key) {
  std::optional<JsonPtr> old;
  if (auto it = state_.settings.find(key); it != state_.settings.end()) old = it->second;
  steps_.push_back([this, key, old = std::move(old)] {
    if (old) {
      state_.settings[key] = *old;
    } else {
      state_.settings.erase(key);
    }
  });
}

void StoreUndo::Collection(const std::string& name) {
  std::optional<std::vector<Item>> old;
  if (auto it = state_.items.find(name); it != state_.items.end()) old = it->second;
  steps_.push_back([this, name, old = std::move(old)] {
    if (old) {
      state_.items[name] = *old;
    } else {
      state_.items.erase(name);
    }
  });
}

void StoreUndo::Appends(const std::string& name) {
  auto it = state_.items.find(name);
  const bool existed = it != state_.items.end();
  const size_t size = existed ? it->second.size() : 0;
  steps_.push_back([this, name, existed, size] {
    if (!existed) {
      state_.items.erase(name);
      return;
    }
    auto& rows = state_.items[name];
    if (rows.size() > size) rows.resize(size);
  });
}

void StoreUndo::Row(const std::string& name, size_t index) {
  Item old = state_.items.at(name).at(index);
  steps_.push_back([this, name, index, old = std::move(old)] { state_.items[name].at(index) = old; });
}

void StoreUndo::EraseRow(const std::string& name, size_t index) {
  auto& rows = state_.items.at(name);
  steps_.push_back([this, name, index, old = rows.at(index)] {
    auto& list = state_.items[name];
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), old);
  });
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
}

void StoreUndo::Logs() {
  steps_.push_back([this, old = state_.logs, was_null = state_.logs_null] {
    state_.logs = old;
    state_.logs_null = was_null;
  });
}

void StoreUndo::Migrations() {
  steps_.push_back([this, old = state_.migrations] { state_.migrations = old; });
}

void StoreUndo::Everything() {
  steps_.push_back([this, old = cloneState(state_)] { state_ = old; });
}

void StoreUndo::Restore() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  steps_.clear();
}

// ---- the store ----

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)), encode_cache_(std::make_unique<internal::EncodeCache>()) {
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.log) options_.log = base::DiscardLogger();
  if (!options_.random_id) options_.random_id = randomID;
}

Store::~Store() = default;

base::SystemTime Store::now() const { return options_.clock->Now(); }

base::Result<std::string> Store::newIDLocked() { return options_.random_id(); }

base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path, StoreOptions options) {
  std::shared_ptr<Store> store(new Store(cleanPath(path), std::move(options)));
  const fs::path& file = store->path_;
  const fs::path bak = withSuffix(file, ".bak");
  base::Logger& log = *store->options_.log;

  auto markRecovered = [&] {
    store->recovered_from_backup_ = true;
    store->recovered_at_ = store->now();
  };

  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  auto data = base::ReadFile(file);
  if (!data) {
    if (!data.error().Is(base::ErrorKind::NotFound)) return base::FailWrap("读取群管数据", data.error());
    auto backup = base::ReadFile(bak);
    State from_backup = store->state_;
    base::Status parsed =
        backup ? internal::decodeState(*backup, from_backup) : base::Status(base::Fail(backup.error()));
    if (!parsed) {
      const bool backup_exists = backup.has_value() || !backup.error().Is(base::ErrorKind::NotFound);
      if (backup_exists) {
        // The next saves would replace the unusable .bak: keep it aside
        // before a fresh document starts.
        if (auto st = base::MoveAside(bak, ".corrupt"); !st) {
          return base::FailWrap("保留损坏的群管数据备份", st.error());
        }
        (void)base::SyncDir(dir);
        log.Error("群管数据缺失且备份无法读取，已保留损坏的备份并新建数据",
                  {{"path", file.string()},
                   {"backup", withSuffix(bak, ".corrupt").string()},
                   {"error", parsed.error()}});
      }
      if (auto st = base::EnsureDir(dir); !st) return base::FailWrap("创建群管数据目录", st.error());
      if (store->options_.normalize) store->options_.normalize(store->state_);
      if (auto st = store->saveLocked(); !st) return base::Fail(st.error());
      return store;
    }
    if (auto st = base::RestoreFromBytes(file, *backup, ".suite-recovery-"); !st) {
      return base::FailWrap("恢复群管数据备份", st.error());
    }
    store->state_ = std::move(from_backup);
    markRecovered();
  } else {
    State loaded = store->state_;
    if (auto st = internal::decodeState(*data, loaded); st) {
      store->state_ = std::move(loaded);
    } else {
      auto backup = base::ReadFile(bak);
      if (!backup) return base::FailWrap("解析群管数据", st.error());
      State from_backup;
      from_backup.version = 0;  // a fresh, empty document
      if (auto bst = internal::decodeState(*backup, from_backup); !bst) {
        log.Error("群管数据和备份都无法解析", {{"path", file.string()}});
        return base::Fail(base::Error("解析群管数据失败且备份也已损坏: 当前=" + st.error().message() +
                                          "，备份=" + bst.error().message(),
                                      base::ErrorKind::Corrupt));
      }
      if (auto rst = base::RestoreFromBytes(file, *backup, ".suite-recovery-"); !rst) {
        return base::FailWrap("恢复群管数据备份", rst.error());
      }
      store->state_ = std::move(from_backup);
      markRecovered();
    }
  }

  if (store->options_.normalize && store->options_.normalize(store->state_)) {
    if (auto st = store->saveLocked(); !st) return base::Fail(st.error());
  }
  return store;
}

base::Status Store::saveLocked() {
  if (options_.before_save) {
    internal::CallbackScope scope;
    if (auto st = options_.before_save(); !st) return st;
  }
  if (auto st = internal::encodeState(state_, encode_cache_.get(), save_buffer_); !st) return st;
  base::AtomicReplaceOptions o;
  o.temp_prefix = ".suite-";
  o.errors.check = "检查旧群管数据";
  o.errors.not_regular = "群管数据路径不是普通文件";
  o.errors.backup = "备份旧群管数据";
  o.errors.replace = "原子保存群管数据";
  if (auto st = base::ReplaceFileAtomic(path_, save_buffer_, o); !st) return st;
  ++revision_;
  return base::Ok();
}

void Store::appendLogLocked(std::string_view action, std::string_view module, JsonPtr detail) {
  OperationLog entry;
  if (auto id = newIDLocked()) entry.id = std::move(*id);
  entry.action = internal::clean(action);
  entry.module = internal::clean(module);
  entry.detail = std::move(detail);
  entry.created_at = now();
  state_.logs.push_back(std::move(entry));
  state_.logs_null = false;
  if (state_.logs.size() > kMaxLogs) {
    state_.logs.erase(state_.logs.begin(),
                      state_.logs.begin() + static_cast<std::ptrdiff_t>(state_.logs.size() - kMaxLogs));
  }
}

RecoveryInfo Store::RecoveryStatus() const {
  SUITE_STORE_ENTRY();
  std::shared_lock lock(mu_);
  return {recovered_from_backup_, recovered_at_};
}

void Store::SetMenuCustomizedRule(MenuCustomizedRule rule) {
  SUITE_STORE_ENTRY();
  std::unique_lock lock(mu_);
  options_.menu_customized = std::move(rule);
}

uint64_t Store::Revision() const {
  SUITE_STORE_ENTRY();
  std::shared_lock lock(mu_);
  return revision_;
}

StoreCounts Store::Counts() const {
  SUITE_STORE_ENTRY();
  std::shared_lock lock(mu_);
  StoreCounts c;
  c.settings = static_cast<int64_t>(state_.settings.size());
  for (const auto& [name, rows] : state_.items) c.items += static_cast<int64_t>(rows.size());
  c.logs = static_cast<int64_t>(state_.logs.size());
  return c;
}

}  // namespace suite

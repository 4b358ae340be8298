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

namespace internal {

Item newRow(std::string id, std::string_view module, JsonPtr values, base::SystemTime moment) {
  Item row;
  row.id = std::move(id);
  row.module = std::string(module);
  row.values = std::move(values);
  row.created_at = moment;
  row.updated_at = moment;
  return row;
}

void putRow(std::vector<Item>& rows, std::string_view module, std::optional<size_t> index, std::string new_id,
            JsonPtr values, base::SystemTime moment) {
  if (index) {
    rows[*index].values = std::move(values);
    rows[*index].updated_at = moment;
    return;
  }
  rows.push_back(newRow(std::move(new_id), module, std::move(values), moment));
}

const std::vector<Item>& rowsOf(const State& state, std::string_view collection) {
  static const std::vector<Item> kNoRows;
  auto it = state.items.find(std::string(collection));
  return it == state.items.end() ? kNoRows : it->second;
}

std::optional<size_t> rowIndex(const std::vector<Item>& rows, std::string_view id) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace internal

// ---- the store ----

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)), encode_cache_(std::make_unique<internal::EncodeCache>()) {
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.log) options_.log = base::DiscardLogger();
  if (!options_.random_id) options_.random_id = base::NewRandomID;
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
  // Nobody else can reach the store yet; the lock is for the Locked helpers.
  std::lock_guard lock(store->write_mu_);
  State state;

  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  auto data = base::ReadFile(file);
  if (!data) {
    if (!data.error().Is(base::ErrorKind::NotFound)) return base::FailWrap("读取群管数据", data.error());
    auto backup = base::ReadFile(bak);
    State from_backup = state;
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
      if (store->options_.normalize) store->options_.normalize(state);
      if (auto st = store->commitLocked(std::move(state)); !st) return base::Fail(st.error());
      return store;
    }
    if (auto st = base::RestoreFromBytes(file, *backup, ".suite-recovery-"); !st) {
      return base::FailWrap("恢复群管数据备份", st.error());
    }
    state = std::move(from_backup);
    markRecovered();
  } else {
    State loaded = state;
    if (auto st = internal::decodeState(*data, loaded); st) {
      state = std::move(loaded);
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
      state = std::move(from_backup);
      markRecovered();
    }
  }

  if (store->options_.normalize && store->options_.normalize(state)) {
    if (auto st = store->commitLocked(std::move(state)); !st) return base::Fail(st.error());
    return store;
  }
  store->publishLocked(std::make_shared<const Committed>(Committed{std::move(state), 0}));
  return store;
}

std::shared_ptr<const Store::Committed> Store::snapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return committed_;
}

base::Status Store::commitLocked(State next) {
  auto c = std::make_shared<const Committed>(Committed{std::move(next), committed_ ? committed_->revision + 1 : 1});
  if (auto st = saveLocked(c->state); !st) return st;
  publishLocked(std::move(c));
  return base::Ok();
}

void Store::publishLocked(std::shared_ptr<const Committed> c) {
  {
    std::lock_guard lock(snapshot_mu_);
    c.swap(committed_);
  }
  // c now holds the replaced document. A reader holding one of these drops
  // its reference but never the last: that stays here until it is alone.
  if (c) retired_.push_back(std::move(c));
  std::erase_if(retired_, [](const std::shared_ptr<const Committed>& old) { return old.use_count() == 1; });
}

base::Status Store::saveLocked(const State& state) {
  if (options_.before_save) {
    internal::CallbackScope scope;
    if (auto st = options_.before_save(); !st) return st;
  }
  if (auto st = internal::encodeState(state, encode_cache_.get(), save_buffer_); !st) return st;
  base::AtomicReplaceOptions o;
  o.temp_prefix = ".suite-";
  o.errors.check = "检查旧群管数据";
  o.errors.not_regular = "群管数据路径不是普通文件";
  o.errors.backup = "备份旧群管数据";
  o.errors.replace = "原子保存群管数据";
  return base::ReplaceFileAtomic(path_, save_buffer_, o);
}

void Store::appendLogLocked(State& state, std::string_view action, std::string_view module, JsonPtr detail) {
  OperationLog entry;
  if (auto id = newIDLocked()) entry.id = std::move(*id);
  entry.action = internal::clean(action);
  entry.module = internal::clean(module);
  entry.detail = std::move(detail);
  entry.created_at = now();
  state.logs.push_back(std::move(entry));
  state.logs_null = false;
  if (state.logs.size() > kMaxLogs) {
    state.logs.erase(state.logs.begin(),
                     state.logs.begin() + static_cast<std::ptrdiff_t>(state.logs.size() - kMaxLogs));
  }
}

RecoveryInfo Store::RecoveryStatus() const {
  SUITE_STORE_ENTRY();
  return {recovered_from_backup_, recovered_at_};
}

void Store::SetMenuCustomizedRule(MenuCustomizedRule rule) {
  SUITE_STORE_ENTRY();
  std::lock_guard lock(write_mu_);
  options_.menu_customized = std::move(rule);
}

uint64_t Store::Revision() const {
  SUITE_STORE_ENTRY();
  return snapshot()->revision;
}

StoreCounts Store::Counts() const {
  SUITE_STORE_ENTRY();
  const auto snap = snapshot();
  const State& state = snap->state;
  StoreCounts c;
  c.settings = static_cast<int64_t>(state.settings.size());
  for (const auto& [name, rows] : state.items) c.items += static_cast<int64_t>(rows.size());
  c.logs = static_cast<int64_t>(state.logs.size());
  return c;
}

}  // namespace suite

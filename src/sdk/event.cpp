#include "sdk/event.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "sdk/markers.h"

namespace sdk {

using nlohmann::json;

// ---------------------------------------------------------------------------
// SharedJson

struct SharedJson::State {
  std::string own;        // the text, when this value holds its own copy
  std::string_view text;  // own, or a view into the block it lives in
  bool has_text = false;
  mutable std::once_flag parse_once;
  mutable std::once_flag text_once;
  mutable nlohmann::json value;
  mutable std::string dumped;
};

SharedJson SharedJson::FromText(std::string text) {
  SharedJson s;
  s.state_ = std::make_shared<State>();
  s.state_->own = std::move(text);
  s.state_->text = s.state_->own;
  s.state_->has_text = true;
  return s;
}

SharedJson SharedJson::FromValue(nlohmann::json value) {
  SharedJson s;
  s.state_ = std::make_shared<State>();
  s.state_->value = std::move(value);
  std::call_once(s.state_->parse_once, [] {});
  return s;
}

// The block's value states and its copy of the text sit right behind it, in
// one allocation sized to what the event needs: unused states would push a
// typical event's block onto malloc's much slower large-chunk path.
struct SharedJsonBlock::Impl {
  std::string_view text;
  SharedJson::State* slots = nullptr;
  size_t count = 0;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (size_t i = 0; i < count; ++i) slots[i].~State();
  }
  SharedJson::State& slot(size_t i) { return slots[i]; }
};

namespace {

// Blocks are made on the reading thread and freed on the shard workers. Given
// back to malloc, every free of one takes the reading thread's arena lock
// while that thread allocates the next, and the waits cost far more than the
// parse. Freed blocks therefore wait in a small pool, by power-of-two size,
// until a parse takes them again. Freeing threads push onto a lock-free
// stack; an allocating thread takes the whole stack at once into a list of
// its own, which leaves no pop that could see a reused node.
class BlockPool {
 public:
  static constexpr size_t kMinClassShift = 9;  // 512 bytes
  static constexpr size_t kClasses = 6;        // up to 16 KiB
  static constexpr size_t kMaxPooledBytes = 2u << 20;

  // The class of a block of n bytes; kClasses when too large to pool.
  static size_t classOf(size_t n) {
    size_t c = 0;
    while (c < kClasses && n > classSize(c)) ++c;
    return c;
  }
  static size_t classSize(size_t c) { return size_t{1} << (kMinClassShift + c); }

  static BlockPool& instance() {
    static BlockPool* pool = new BlockPool();  // never destroyed: threads may free late
    return *pool;
  }

  void* allocate(size_t n) {
    const size_t c = classOf(n);
    if (c == kClasses) return ::operator new(n);
    Local& local = localCache();
    if (local.heads[c] == nullptr) local.heads[c] = shared_[c].exchange(nullptr, std::memory_order_acquire);
    Node* node = local.heads[c];
    if (node == nullptr) return ::operator new(classSize(c));
    local.heads[c] = node->next;
    pooled_.fetch_sub(classSize(c), std::memory_order_relaxed);
    node->~Node();
    return node;
  }

  void deallocate(void* p, size_t n) {
    const size_t c = classOf(n);
    if (c == kClasses) return ::operator delete(p);
    const size_t size = classSize(c);
    if (pooled_.fetch_add(size, std::memory_order_relaxed) + size > kMaxPooledBytes) {
      pooled_.fetch_sub(size, std::memory_order_relaxed);
      return ::operator delete(p);
    }
    Node* node = new (p) Node;
    node->next = shared_[c].load(std::memory_order_relaxed);
    while (!shared_[c].compare_exchange_weak(node->next, node, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
  }

 private:
  struct Node {
    Node* next = nullptr;
  };
  // What one thread took from the shared stacks; freed when the thread ends.
  struct Local {
    std::array<Node*, kClasses> heads{};
    ~Local() {
      BlockPool& pool = instance();
      for (Node*& head : heads) {
        while (head != nullptr) {
          Node* next = head->next;
          pool.pooled_.fetch_sub(classSize(static_cast<size_t>(&head - heads.data())), std::memory_order_relaxed);
          head->~Node();
          ::operator delete(head);
          head = next;
        }
      }
    }
  };
  static Local& localCache() {
    thread_local Local local;
    return local;
  }

  std::array<std::atomic<Node*>, kClasses> shared_{};
  std::atomic<size_t> pooled_{0};  // bytes waiting in the stacks and the local lists
};

// Hands out room for tail bytes behind the object it allocates, and tells
// where they start. The memory comes from the block pool.
template <class T>
struct TailAllocator {
  using value_type = T;
  size_t tail;
  char** tail_at;
  TailAllocator(size_t t, char** at) : tail(t), tail_at(at) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& other) : tail(other.tail), tail_at(other.tail_at) {}
  T* allocate(size_t n) {
    const size_t head = n * sizeof(T);
    char* p = static_cast<char*>(BlockPool::instance().allocate(head + tail));
    *tail_at = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { BlockPool::instance().deallocate(p, n * sizeof(T) + tail); }
  template <class U>
  bool operator==(const TailAllocator<U>& other) const {
    return tail == other.tail && tail_at == other.tail_at;
  }
};

}  // namespace

SharedJsonBlock::SharedJsonBlock(std::string_view text, size_t slots) : source_(text), slots_(slots) {
  static_assert(alignof(SharedJson::State) <= alignof(std::max_align_t));
  constexpr size_t kAlign = alignof(SharedJson::State);
  const size_t states = slots * sizeof(SharedJson::State);
  char* tail = nullptr;
  impl_ = std::allocate_shared<Impl>(TailAllocator<Impl>(kAlign - 1 + states + text.size(), &tail));
  auto room = reinterpret_cast<uintptr_t>(tail);
  char* at = tail + ((kAlign - room % kAlign) % kAlign);
  impl_->slots = reinterpret_cast<SharedJson::State*>(at);
  for (size_t i = 0; i < slots; ++i) {
    new (impl_->slots + i) SharedJson::State();
    impl_->count = i + 1;
  }
  char* text_at = at + states;
  if (!text.empty()) std::memcpy(text_at, text.data(), text.size());
  impl_->text = std::string_view(text_at, text.size());
}

SharedJson SharedJsonBlock::slice(std::string_view part) {
  const auto* begin = source_.data();
  if (next_ >= slots_ || part.data() < begin || part.data() + part.size() > begin + source_.size()) {
    return SharedJson::FromText(std::string(part));
  }
  SharedJson::State& st = impl_->slot(next_++);
  st.text = impl_->text.substr(static_cast<size_t>(part.data() - begin), part.size());
  st.has_text = true;
  SharedJson out;
  out.state_ = std::shared_ptr<SharedJson::State>(impl_, &st);
  return out;
}

namespace {

const json& nullJson() {
  static const json v;
  return v;
}

const json& emptyObjectJson() {
  static const json v = json::object();
  return v;
}

}  // namespace

const nlohmann::json& SharedJson::json() const {
  if (!state_) return nullJson();
  const State& st = *state_;
  std::call_once(st.parse_once, [&st] {
    // allow_exceptions=false: text that does not parse gives a discarded
    // value, which reads as null; so does text nesting deeper than the
    // readers allow, which the value's users would walk recursively.
    if (base::JSONNestingExceeds(st.text)) return;
    auto v = nlohmann::json::parse(st.text, nullptr, false);
    if (!v.is_discarded()) st.value = std::move(v);
  });
  return st.value;
}

std::string_view SharedJson::text() const {
  if (!state_) return "null";
  const State& st = *state_;
  if (st.has_text) return st.text;
  std::call_once(st.text_once, [&st] {
    st.dumped = st.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  return st.dumped;
}

Segment::Segment(std::string type, json data)
    : Type(std::move(type)), Data(SharedJson::FromValue(std::move(data))) {}

// ---------------------------------------------------------------------------
// Loose-value readers over decoded JSON

bool ParseUint64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

namespace {

std::string truncatedFloat(double d) {
  if (!std::isfinite(d)) return "";
  const double t = std::trunc(d);
  if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<int64_t>(t));
  return fmt::format("{:.0f}", t);
}

}  // namespace

std::string scalar(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return std::string(base::TrimSpace(value.get_ref<const std::string&>()));
    case json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::value_t::number_float:
      return truncatedFloat(value.get<double>());
    default:
      return "";
  }
}

std::string firstScalar(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    std::string s = scalar(*it);
    if (!s.empty()) return s;
  }
  return "";
}

uint64_t firstUint(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return 0;
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    uint64_t v = 0;
    if (ParseUint64(scalar(*it), &v) && v > 0) return v;
  }
  return 0;
}

const json* firstValue(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

const json& object(const json& value) { return value.is_object() ? value : emptyObjectJson(); }

base::Result<uint64_t> NumericID(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  uint64_t v = 0;
  if (!ParseUint64(t, &v) || v == 0) {
    return base::Fail(fmt::format("无效 QQ/群号: {}", t), base::ErrorKind::InvalidArgument);
  }
  return v;
}

std::string CanonicalID(std::string_view text) {
  auto v = NumericID(text);
  return v ? std::to_string(*v) : std::string();
}

namespace {

// Whether value is what one of keys holds in the event object or its body,
// markers removed: the member's uid, which is no number.
bool readFromUidKey(const Event& ev, std::string_view value, std::initializer_list<std::string_view> keys) {
  const json& raw = ev.Raw.json();
  auto body = raw.is_object() ? raw.find("body") : raw.end();
  for (const json* obj : {&raw, body == raw.end() ? nullptr : &*body}) {
    if (obj == nullptr || !obj->is_object()) continue;
    for (std::string_view k : keys) {
      auto it = obj->find(k);
      if (it == obj->end()) continue;
      const std::string uid = WithoutMentionMarkers(scalar(*it));
      if (base::TrimSpace(uid) == value) return true;
    }
  }
  return false;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> NormalizeNumbers(Event& ev) {
  std::vector<std::string_view> cleared;
  struct Number {
    std::string* text;
    std::string_view name;
    std::initializer_list<std::string_view> uid_keys;
  };
  const Number numbers[] = {{&ev.SelfID, "self_id", {}},
                            {&ev.GroupID, "group_id", {}},
                            {&ev.Sender.UserID, "sender.user_id", {}},
                            {&ev.UserID, "user_id", {"target_uid", "member_uid"}},
                            {&ev.OperatorID, "operator_id", {"operator_uid"}}};
  for (const Number& n : numbers) {
    if (n.text->empty()) continue;
    if (std::string canonical = CanonicalID(*n.text); !canonical.empty()) {
      *n.text = std::move(canonical);
      continue;
    }
    if (n.uid_keys.size() > 0) {
      const std::string uid(base::TrimSpace(WithoutMentionMarkers(*n.text)));
      if (!uid.empty() && !allDigits(uid) && readFromUidKey(ev, uid, n.uid_keys)) {
        *n.text = uid;
        continue;
      }
    }
    n.text->clear();
    cleared.push_back(n.name);
  }
  return cleared;
}

bool IsManagerRole(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  return r == "admin" || r == "owner" || r == "administrator" || r == "1" || r == "2";
}

// ---------------------------------------------------------------------------
// Event methods

namespace {

// The string of data written as {"text": "<string>"} with nothing to
// unescape, as nearly every text segment comes: read in place, where the
// parse would build a JSON value for it. False for anything else, which the
// parse reads (or rejects).
bool plainTextMember(std::string_view data, std::string_view* out) {
  size_t i = 0;
  auto space = [&] {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  };
  auto token = [&](std::string_view t) {
    space();
    if (data.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  };
  if (!token("{") || !token("\"text\"") || !token(":") || !token("\"")) return false;
  const size_t start = i;
  for (; i < data.size() && data[i] != '"'; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\\' || c < 0x20) return false;
  }
  if (i == data.size()) return false;
  const std::string_view value = data.substr(start, i - start);
  ++i;
  if (!token("}")) return false;
  space();
  if (i != data.size() || !base::IsValidUTF8(value)) return false;
  *out = value;
  return true;
}

}  // namespace

std::string Event::Text() const {
  std::string out;
  for (const Segment& seg : Message) {
    if (seg.Type != "text") continue;
    std::string_view plain;
    if (seg.Data.state_ && seg.Data.state_->has_text && plainTextMember(seg.Data.state_->text, &plain)) {
      out += base::TrimSpace(plain);
      continue;
    }
    const json& data = seg.Data.json();
    if (!data.is_object()) continue;
    auto it = data.find("text");
    if (it != data.end()) out += scalar(*it);
  }
  std::string_view t = base::TrimSpace(out);
  if (t.empty()) return std::string(base::TrimSpace(AltMessage));
  return std::string(t);
}

std::vector<std::string> Event::Mentions() const {
  std::vector<std::string> out;
  for (const Segment& seg : Message) {
    if (seg.Type != "at" && seg.Type != "mention") continue;
    std::string id = firstScalar(seg.Data.json(), {"user_id", "qq", "target_uin", "uin"});
    if (id.empty() || id == "all") continue;
    // A member mentioned as 020035 is member 20035, as everywhere else.
    if (std::string number = CanonicalID(id); !number.empty()) id = std::move(number);
    bool seen = false;
    for (const auto& s : out) seen = seen || s == id;
    if (!seen) out.push_back(std::move(id));
  }
  return out;
}

bool Event::HasReply() const {
  for (const Segment& seg : Message) {
    if (seg.Type == "reply") return true;
  }
  return false;
}

bool Segment::IsImage() const {
  constexpr std::string_view kImage = "image";
  const std::string_view type = base::TrimSpace(Type);
  if (type.size() != kImage.size()) return false;
  for (size_t i = 0; i < kImage.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != kImage[i]) return false;
  }
  return true;
}

bool Event::HasImage() const {
  for (const Segment& seg : Message) {
    if (seg.IsImage()) return true;
  }
  return false;
}

}  // namespace sdk

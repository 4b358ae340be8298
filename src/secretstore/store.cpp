#include "secretstore/store.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace secretstore {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxSecretBytes = 4096;

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, std::string>> tokens;
};

std::filesystem::path cleanPath(const std::filesystem::path& p) {
  if (p.empty()) return ".";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::filesystem::path(".") : std::filesystem::path(s);
}

std::string base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Standard alphabet with padding; line breaks are skipped, anything else
// outside the alphabet is refused.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = value(clean[i + j]);
        if (v < 0) return std::nullopt;
      }
      acc = (acc << 6) | uint32_t(v);
    }
    out.push_back(char((acc >> 16) & 0xff));
    if (pad < 2) out.push_back(char((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(char(acc & 0xff));
  }
  return out;
}

base::Error decodeError(const std::string& what) { return base::Error(what, base::ErrorKind::Corrupt); }

// Decodes over target: members matched without regard to case, unknown ones
// ignored, null keeping a number and dropping the map.
base::Status decodeSecretState(std::string_view bytes, State& target) {
  ojson doc;
  try {
    doc = ojson::parse(base::SanitizeUTF8(bytes));
  } catch (const ojson::exception& e) {
    return base::Fail(decodeError(e.what()));
  }
  if (!doc.is_null()) {
    if (!doc.is_object()) return base::Fail(base::UnmarshalTypeError(doc, "state"));
    for (const auto& [key, v] : doc.items()) {
      if (base::EqualFold(key, "version")) {
        if (v.is_null()) continue;
        auto n = base::DecodeInt64(v);
        if (!n) return base::Fail(base::UnmarshalTypeError(v, "field version of type int64"));
        target.version = *n;
      } else if (base::EqualFold(key, "tokens")) {
        if (v.is_null()) {
          target.tokens.reset();
          continue;
        }
        if (!v.is_object()) {
          return base::Fail(base::UnmarshalTypeError(v, "field tokens"));
        }
        if (!target.tokens) target.tokens.emplace();
        for (const auto& [name, text] : v.items()) {
          if (text.is_null()) {
            (*target.tokens)[name] = "";
          } else if (text.is_string()) {
            (*target.tokens)[name] = text.get<std::string>();
          } else {
            return base::Fail(base::UnmarshalTypeError(text, "field tokens of type string"));
          }
        }
      }
    }
  }
  if (target.version != 1 || !target.tokens) return base::Fail("框架令牌存储版本无效", base::ErrorKind::Corrupt);
  return base::Ok();
}

}  // namespace

Store::Store(std::filesystem::path path, std::shared_ptr<Protector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  auto key_path = KeyFileProtector::DefaultKeyPath();
  if (!key_path) return base::FailWrap("框架令牌加密器不可用", key_path.error());
  return OpenWithProtector(path, std::make_shared<KeyFileProtector>(*key_path));
}

base::Result<std::shared_ptr<Store>> Store::OpenWithProtector(const std::filesystem::path& path,
                                                              std::shared_ptr<Protector> protector) {
  if (!protector) return base::Fail("框架令牌加密器不可用", base::ErrorKind::InvalidArgument);
  std::shared_ptr<Store> store(new Store(cleanPath(path), std::move(protector)));
  const auto& p = store->path_;

  auto data = base::ReadFile(p);
  if (!data && !data.error().Is(base::ErrorKind::NotFound)) return base::FailWrap("读取框架令牌存储", data.error());
  std::optional<base::Error> decode_error;
  if (data) {
    State state{1, std::map<std::string, std::string>{}};
    auto st = decodeSecretState(*data, state);
    if (st) {
      store->tokens_ = std::move(*state.tokens);
      return store;
    }
    decode_error = st.error();
  }

  std::filesystem::path bak = p;
  bak += ".bak";
  if (auto backup = base::ReadFile(bak)) {
    State state;  // a backup must carry version and tokens itself
    if (decodeSecretState(*backup, state)) {
      if (auto st = base::RestoreFromBytes(p, *backup, ".service-secrets-recovery-"); !st) {
        return base::FailWrap("恢复框架令牌存储备份", st.error());
      }
      store->tokens_ = std::move(*state.tokens);
      return store;
    }
  }
  // A broken file and its backup stay on disk untouched.
  if (decode_error) return base::FailWrap("解析框架令牌存储", *decode_error);
  return store;
}

bool Store::Has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return tokens_.find(std::string(key)) != tokens_.end();
}

base::Result<std::string> Store::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(key));
  if (it == tokens_.end()) return base::Fail("框架令牌尚未配置", base::ErrorKind::NotFound);
  auto sealed = base64Decode(it->second);
  if (!sealed) return base::Fail("框架令牌存储内容损坏", base::ErrorKind::Corrupt);
  auto plain = protector_->Unprotect(*sealed);
  if (!plain) return base::FailWrap("解密框架令牌", plain.error());
  std::string secret(base::TrimSpace(*plain));
  if (secret.empty()) return base::Fail("框架令牌为空", base::ErrorKind::NotFound);
  return secret;
}

base::Status Store::Set(std::string_view key, std::string_view secret) {
  std::string k(base::TrimSpace(key));
  std::string_view s = base::TrimSpace(secret);
  if (k.empty() || s.empty() || s.size() > kMaxSecretBytes) {
    return base::Fail("框架令牌参数无效", base::ErrorKind::InvalidArgument);
  }
  auto sealed = protector_->Protect(s);
  if (!sealed) return base::FailWrap("加密框架令牌", sealed.error());
  std::string encoded = base64Encode(*sealed);

  std::lock_guard lock(mu_);
  std::optional<std::string> previous;
  if (auto it = tokens_.find(k); it != tokens_.end()) previous = it->second;
  tokens_[k] = std::move(encoded);
  auto st = saveLocked();
  if (!st) {
    if (previous) {
      tokens_[k] = std::move(*previous);
    } else {
      tokens_.erase(k);
    }
  }
  return st;
}

base::Status Store::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(key));
  if (it == tokens_.end()) return base::Ok();
  std::string name = it->first;
  std::string previous = std::move(it->second);
  tokens_.erase(it);
  auto st = saveLocked();
  if (!st) tokens_[name] = std::move(previous);
  return st;
}

base::Status Store::saveLocked() {
  base::JsonWriter w(2);
  w.BeginObject().Key("version").Int(1).Key("tokens").BeginObject();
  for (const auto& [k, v] : tokens_) w.Key(k).String(v);  // std::map: byte order
  w.EndObject().EndObject();
  auto text = w.Finish(true);
  if (!text) return base::Fail(text.error());

  base::AtomicReplaceOptions opts;
  opts.temp_prefix = ".service-secrets-";
  opts.errors.create_dir = "创建框架令牌目录";
  opts.errors.create_temp = "创建框架令牌临时文件";
  opts.errors.backup = "备份旧框架令牌存储";
  opts.errors.replace = "替换框架令牌存储";
  return base::ReplaceFileAtomic(path_, *text, opts);
}

}  // namespace secretstore

/*
 * Keeps a map of sealed, Base64-coded secrets in memory and mirrors it to a JSON file. Opening
 * reads that file through the recovery helper, which calls decodeSecretState on the main text and,
 * if needed, on the backup. Set runs trim, Protect, base64Encode, map, save; Get runs the same
 * path backwards, so plain text exists only during a call. Changes go into the map first and are
 * undone when the save fails, which keeps map and file in step under one mutex.
 */
#include "secretstore/store.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/owned_files.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace secretstore {

namespace {

// The texts of the secrets file.
const base::OwnedFile& storeFile() {
  // Built once, on first use, and shared by all stores; initialising a local static is
  // thread-safe.
  static const base::OwnedFile f = base::MakeOwnedFile({
      ".service-secrets-",
      {.create_dir = "创建框架令牌目录",
       .create_temp = "创建框架令牌临时文件",
       .backup = "备份旧框架令牌存储",
       .replace = "替换框架令牌存储"},
      ".service-secrets-recovery-",
      {.read = "读取框架令牌存储",
       .restore = "恢复框架令牌存储备份",
       .keep_aside = "保留损坏的框架令牌存储备份",
       .unusable = "解析框架令牌存储",
       .log_restored = "框架令牌存储已从备份恢复",
       .log_backup_kept = "框架令牌存储缺失且备份无法读取，已保留损坏的备份并新建存储"},
  });
  return f;
}

using ojson = nlohmann::ordered_json;

// Counted in bytes on the trimmed plain text, before sealing and Base64 make it longer.
constexpr size_t kMaxSecretBytes = 4096;

// The optional tells "no tokens member" from "an empty map". What counts as missing depends on the
// State the caller passes in, since decoding only overwrites the members it finds.
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, std::string>> tokens;
};

// Base64 takes 4 characters for each started group of 3 bytes: 9 bytes give 12 characters, 10 give
// 16, and empty input gives none.
std::string base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after its output. It lands on the string's own terminator,
  // so the buffer needs no extra byte.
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
  // Checked after line breaks are dropped, so wrapped text passes. Empty input passes too and
  // decodes to an empty string.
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
    // Padding counts only at the end of the last group. An '=' anywhere else reaches value(),
    // which gives -1, and the text is refused.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = value(clean[i + j]);
        if (v < 0) return std::nullopt;
      }
      // Four 6-bit values fill 24 bits, with zeros for padding. "UDp2" is 20, 3, 41, 54 and yields
      // the bytes "P:v"; "eA==" has pad 2 and yields the single byte "x".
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
    // The parser throws on invalid UTF-8, so the bytes pass through SanitizeUTF8 first.
    doc = ojson::parse(base::SanitizeUTF8(bytes));
  } catch (const ojson::exception& e) {
    return base::Fail(decodeError(e.what()));
  }
  // A bare null leaves target as given: a main file then opens as empty, while a backup fails the
  // check at the end.
  if (!doc.is_null()) {
    if (!doc.is_object()) return base::Fail(base::UnmarshalTypeError(doc, "state"));
    // ordered_json keeps document order, so if both "version" and "Version" occur, the later one
    // decides.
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
        // An existing map is kept, so two spellings of "tokens" merge and the later entry wins for
        // a shared name.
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
  // Runs after all members are read, because a default from the caller may stand in for a missing
  // one. Success guarantees that tokens holds a map, which the caller relies on when it
  // dereferences it.
  if (target.version != 1 || !target.tokens) return base::Fail("框架令牌存储版本无效", base::ErrorKind::Corrupt);
  return base::Ok();
}

}  // namespace

Store::Store(std::filesystem::path path, std::shared_ptr<Protector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

// The key path is resolved once here; later changes to the environment do not affect an open
// store.
base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path, base::Logger* log) {
  auto key_path = KeyFileProtector::DefaultKeyPath();
  if (!key_path) return base::FailWrap("框架令牌加密器不可用", key_path.error());
  return OpenWithProtector(path, std::make_shared<KeyFileProtector>(*key_path), log);
}

base::Result<std::shared_ptr<Store>> Store::OpenWithProtector(const std::filesystem::path& path,
                                                              std::shared_ptr<Protector> protector,
                                                              base::Logger* log) {
  if (!protector) return base::Fail("框架令牌加密器不可用", base::ErrorKind::InvalidArgument);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Store> store(new Store(base::CleanPath(path), std::move(protector)));

  std::map<std::string, std::string> tokens;
  // Takes state by value and hands over the map only after a full decode, so a main file that
  // fails halfway leaves no entries to mix with the backup's.
  auto keep = [&tokens](std::string_view text, State state) -> base::Status {
    if (auto st = decodeSecretState(text, state); !st) return st;
    tokens = std::move(*state.tokens);
    return base::Ok();
  };
  // A copy, because parse_backup captures locals of this call and must not end up in the shared
  // static.
  base::RecoveryOptions opts = storeFile().read;
  // A broken file stays where it is for the operator; the store does not open.
  opts.move_unusable_aside = false;
  // The file may leave out version and tokens; a backup must carry both.
  opts.parse_backup = [&](std::string_view text) { return keep(text, State{}); };
  auto read = base::ReadWithRecovery(
      store->path_, [&](std::string_view text) { return keep(text, State{1, std::map<std::string, std::string>{}}); },
      opts, log);
  if (!read) return base::Fail(read.error());
  // No lock is needed, as no other thread can hold this store yet.
  store->tokens_ = std::move(tokens);  // empty when the file is missing
  return store;
}

// Looks at the map alone, so an entry that Get cannot decode or decrypt still counts as present.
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

// Sealing happens before the lock is taken, so slow or failing encryption neither blocks other
// callers nor touches the map.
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
  // Stays empty for a new key, which tells the rollback to erase the entry instead of restoring
  // it.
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
    return st;
  }
  // A rotated secret must not live on in the backup.
  if (previous) return forgetOldBackupLocked();
  return st;
}

base::Status Store::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(key));
  if (it == tokens_.end()) return base::Ok();
  // Name and value are saved before erase destroys them; a failed save needs both to put the entry
  // back.
  std::string name = it->first;
  std::string previous = std::move(it->second);
  tokens_.erase(it);
  auto st = saveLocked();
  if (!st) {
    tokens_[name] = std::move(previous);
    return st;
  }
  return forgetOldBackupLocked();
}

// With A on disk, saving B leaves B and backup A; the second save leaves B in both. If it fails,
// the map is not rolled back, since B is already in the main file.
base::Status Store::forgetOldBackupLocked() {
  // The save moved the file holding the old secret to ".bak"; saving the
  // same state again moves the new file there instead.
  if (auto st = saveLocked(); !st) return base::FailWrap("清除旧框架令牌备份", st.error());
  return base::Ok();
}

// The caller must hold mu_. The whole map is written each time, and a failure in building the text
// returns before the file is touched.
base::Status Store::saveLocked() {
  base::JsonWriter w(2);
  w.BeginObject().Key("version").Int(1).Key("tokens").BeginObject();
  for (const auto& [k, v] : tokens_) w.Key(k).String(v);  // std::map: byte order
  w.EndObject().EndObject();
  auto text = w.Finish(true);
  if (!text) return base::Fail(text.error());

  return base::ReplaceFileAtomic(path_, *text, storeFile().save);
}

}  // namespace secretstore

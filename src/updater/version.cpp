// Version order, release directory names, checksum lists and package names.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "updater/updater.h"

namespace updater {

namespace {

// ASCII only and independent of the locale. Bytes of UTF-8 characters, negative where char is
// signed, simply give false.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimLeadingDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

struct SplitVersion {
  std::vector<int64_t> numbers;
  // Lower case, without leading dashes; empty when the version is numbers alone.
  std::string qualifier;
};

// Expects digits only. The limit is tested before multiplying, so v never overflows: at v =
// 922337203685477580 a next digit 7 still fits and gives exactly the maximum, while 8 returns the
// maximum early. Larger numbers therefore all compare equal.
int64_t saturatingDecimal(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

SplitVersion splitVersion(std::string_view text) {
  // s must outlive the loop, because v and each piece are views into it; the qualifier is copied
  // out.
  std::string s = base::AsciiLower(base::TrimSpace(text));
  std::string_view v = s;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  SplitVersion out;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    size_t n = 0;
    while (n < piece.size() && isDigit(piece[n])) ++n;
    // A part without leading digits ends the numbers. Empty text gives no numbers and no
    // qualifier, and "1..2" stops at the empty part with just 1.
    if (n == 0) {
      out.qualifier = std::string(trimLeadingDashes(piece));
      break;
    }
    out.numbers.push_back(saturatingDecimal(piece.substr(0, n)));
    if (n < piece.size()) {
      // Only the rest of this part is kept, and later parts are dropped: "1.01-rc.2" gives the
      // numbers 1 and 1 and the qualifier "rc".
      out.qualifier = std::string(trimLeadingDashes(piece.substr(n)));
      break;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Leading zeros removed ("0" when nothing is left); longer is larger.
int compareNumericText(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // The lengths are equal here, so byte order is numeric order, and numbers of any length compare
  // without overflow.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// "beta-v2", "rc_v10", "v3": the final digits after a "v" that starts the
// qualifier or follows "-", "." or "_".
bool releaseOrdinal(std::string_view q, std::string_view* ordinal) {
  size_t end = q.size();
  size_t start = end;
  while (start > 0 && isDigit(q[start - 1])) --start;
  if (start == end || start == 0) return false;  // no final digits, or digits alone
  // Only a lower-case "v" counts, which is enough because splitVersion has lowered the text. In
  // "xv2" the "v" follows a letter, so the next test refuses it.
  if (q[start - 1] != 'v') return false;
  const size_t v = start - 1;
  if (v != 0 && q[v - 1] != '-' && q[v - 1] != '.' && q[v - 1] != '_') return false;
  *ordinal = q.substr(start);
  return true;
}

// Cuts s into alternating digit and non-digit runs, so "rc10b" gives "rc", "10", "b". No run is
// empty, which compareVersionQualifier needs when it calls front(). The runs are views into s.
std::vector<std::string_view> runs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i + 1;
    while (j < s.size() && isDigit(s[j]) == isDigit(s[i])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int compareVersionQualifier(std::string_view a, std::string_view b) {
  const auto ra = runs(a);
  const auto rb = runs(b);
  for (size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
    int c;
    if (isDigit(ra[i].front()) && isDigit(rb[i].front())) {
      c = compareNumericText(ra[i], rb[i]);
    } else {
      const int raw = ra[i].compare(rb[i]);
      c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared runs are equal, so the side with runs left over is larger: "rc" comes before "rc1".
  if (ra.size() == rb.size()) return 0;
  return ra.size() < rb.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const SplitVersion va = splitVersion(a);
  const SplitVersion vb = splitVersion(b);
  const size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing part counts as 0, so 1.01.0 equals 1.01.
    const int64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    const int64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.qualifier == vb.qualifier) return 0;
  // A plain release ranks above the same numbers with a qualifier, so 1.01 beats 1.01-beta.
  if (va.qualifier.empty()) return 1;
  if (vb.qualifier.empty()) return -1;
  std::string_view oa, ob;
  // Both sides need an ordinal, and then the words before it do not count: "beta-v2" and "rc-v2"
  // tie, so 0 does not mean equal texts. With an ordinal on one side only, the natural order below
  // decides.
  if (releaseOrdinal(va.qualifier, &oa) && releaseOrdinal(vb.qualifier, &ob)) return compareNumericText(oa, ob);
  return compareVersionQualifier(va.qualifier, vb.qualifier);
}

std::string safeVersion(std::string_view tag) {
  std::string out;
  for (char c : base::TrimSpace(tag)) {
    if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  // With separators dropped, these two names are the ones left that would mean a directory itself
  // or its parent. Different tags can still give one name, as "v1.02 (beta)" and "v1.02beta" do.
  if (out.empty() || out == "." || out == "..") return "release";
  return out;
}

std::pair<std::string, bool> ParseChecksum(std::string_view list, std::string_view name) {
  constexpr size_t kMaxLine = 64 * 1024;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? list.size() : nl;
    std::string_view line = list.substr(pos, end - pos);
    if (line.size() > kMaxLine) break;  // a line too long ends the search
    pos = nl == std::string_view::npos ? list.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Fields split at ASCII white space.
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
      while (i < line.size() && space(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !space(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    // The last field is the name and the first the hash; fields between them are ignored.
    std::string file(fields.back());
    if (!file.empty() && file.front() == '*') file.erase(0, 1);
    for (char& c : file) {
      if (c == '\\') c = '/';
    }
    if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
    if (file != name) continue;
    std::string_view hash = fields.front();
    // A bad hash skips only this line, so a later good line for the same name is still found.
    if (hash.size() != 64) continue;
    bool hex = true;
    for (char c : hash) hex = hex && base::IsHexDigit(c);
    if (!hex) continue;
    return {base::AsciiLower(hash), true};
  }
  return {"", false};
}

base::Result<std::string> PlatformAssetName(std::string_view os, std::string_view arch) {
  if (os == "linux" && arch == "amd64") return std::string("zever-udizavaver-linux-amd64");
  if (os == "windows" && arch == "amd64") return std::string("zever-udizavaver-windows-amd64.exe");
  return base::Fail("自动更新暂不支持 " + std::string(os) + "/" + std::string(arch), base::ErrorKind::InvalidArgument);
}

std::string_view BuildOS() { return "linux"; }

// Names the architecture compiled for. Only "amd64" has a Linux package in PlatformAssetName; the
// other values lead to its error.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace updater

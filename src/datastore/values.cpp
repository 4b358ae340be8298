/*
 * Reads loosely typed JSON values as text, lists, integers, booleans and times, and writes times
 * back as RFC 3339 text in local time. Callers usually fetch a field with storeField and pass the
 * result to one of the converters; a missing field arrives there as null, so it needs no check of
 * its own. Text, list, boolean and time readers answer an unsuitable value with an empty, false or
 * invalid result instead of an error. Formatting does its own calendar arithmetic and keeps zone
 * offsets in a cache per thread, so it shares no mutable state between threads.
 */
#include "datastore/values.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace datastore {

using nlohmann::json;

namespace {

// Static because storeField hands out a reference to it that must outlive the call.
const json& nullValue() {
  static const json kNull;
  return kNull;
}

std::string numberText(const json& v) {
  // Must come first: is_number_integer is true for unsigned values too, and one above the int64_t
  // maximum would turn negative there.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return base::FormatLooseNumber(v.get<double>());
}

// Text form of a value that is no text.
std::string textForm(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return numberText(v);
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    default:
      // Lists and maps: no operation depends on the form; compact JSON.
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// ---- time ----

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March and a leap day falls at
  // their end. Day 0 gives era 4, year of era 369 and day of year 306, which ends as 1970-01-01.
  z += 719468;
  // Rounds down for negative days as well, so doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Local UTC offset in seconds at unix second s. localtime_r takes a global
// lock, and a save formats two times per row, so offsets are cached per
// quarter hour (zone transitions fall on quarter hours in practice).
int localOffset(int64_t s) {
  struct Entry {
    // No real second yields this bucket, so an unused entry cannot pass for a hit.
    int64_t bucket = std::numeric_limits<int64_t>::min();
    int offset = 0;
  };
  thread_local std::array<Entry, 64> cache;
  // Rounds down: second -1 falls in bucket -1 instead of sharing bucket 0 with the first quarter
  // hour of 1970.
  const int64_t bucket = s >= 0 ? s / 900 : (s - 899) / 900;
  // 64 quarter hours span 16 hours; times further apart may share a slot, where the later one
  // overwrites the earlier. The mask also maps negative buckets into range: -1 goes to slot 63.
  Entry& e = cache[static_cast<size_t>(bucket) & 63];
  if (e.bucket == bucket) return e.offset;
  const int offset = static_cast<int>(base::LocalTime(base::FromUnixSeconds(s)).tm_gmtoff);
  e.bucket = bucket;
  e.offset = offset;
  return offset;
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

}  // namespace

// The reference points into obj, or to the shared null, so it must not outlive obj.
const json& storeField(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullValue();
  auto it = obj.find(key);
  return it == obj.end() ? nullValue() : *it;
}

std::string storeString(const json& v) {
  if (v.is_string()) return std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  return std::string(base::TrimSpace(textForm(v)));
}

// A list keeps each element whole, while a text is split: "400,500" gives two entries. Any other
// type, even a lone number, gives none.
std::vector<std::string> storeStrings(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      std::string s = storeString(e);
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t start = 0;
    // Runs one past the end so that the last piece is closed without a separator after it.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ' ' || s[i] == ',' || s[i] == ';' || s[i] == '\n') {
        // Skips the empty pieces between neighbouring separators, as in "1, 2".
        if (i > start) out.emplace_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

StoreInteger storeInteger(const json& v) { return base::ReadLooseInteger(v); }

bool storeBool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    std::string s = base::ToLower(base::TrimSpace(v.get_ref<const std::string&>()));
    // Any other text is false, including numbers such as "2", although the number 2 is true.
    return s == "1" || s == "是" || s == "true" || s == "开启" || s == "enabled";
  }
  return false;
}

StoreTime storeTime(const json& v) {
  StoreTime out;
  if (!v.is_string()) return out;
  if (auto t = base::ParseRFC3339(base::TrimSpace(v.get_ref<const std::string&>()), base::TimeRange::Clamp)) {
    out.time = *t;
    out.valid = true;
  }
  return out;
}

std::string formatStoreTime(base::SystemTime t) {
  // The minimum is written as this fixed text, not as the date its count would give.
  if (t == base::SystemTime::min()) return "0001-01-01T00:00:00Z";
  const int64_t ns = t.time_since_epoch().count();
  // Rounds down so that frac is never negative: -1 ns becomes second -1 plus 999999999 ns.
  int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  int64_t frac = ns - sec * 1000000000;
  const int offset = localOffset(sec);
  const int64_t local = sec + offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(36);
  appendDigits(out, y, 4);
  out.push_back('-');
  appendDigits(out, m, 2);
  out.push_back('-');
  appendDigits(out, d, 2);
  out.push_back('T');
  appendDigits(out, rem / 3600, 2);
  out.push_back(':');
  appendDigits(out, rem / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, rem % 60, 2);
  if (frac != 0) {
    // Nine digits are filled from the right, then trailing zeros are cut: 120000000 ns is written
    // as ".12".
    char buf[10];
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (n > 0 && buf[n - 1] == '0') --n;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(n));
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int o = offset;
    out.push_back(o < 0 ? '-' : '+');
    // The sign is already written, so the parts must be positive: -12600 gives "-03:30".
    if (o < 0) o = -o;
    appendDigits(out, o / 3600, 2);
    out.push_back(':');
    appendDigits(out, o / 60 % 60, 2);
  }
  return out;
}

}  // namespace datastore

/*
 * Turns the image segments of a message into a short list of web addresses to download. For each
 * image the first data key with text in it is picked, its HTML references are decoded, and the
 * result is kept only if it has an http or https scheme and a host. A segment that yields no
 * address is skipped without an error, and no state is kept between calls.
 */
#include "plugin/moderation/qr_urls.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "suite/default_text.h"

namespace plugin::moderation {

namespace {

// "http" or "https" (any case), "://", and a non-empty host; no control
// characters or blanks in the authority.
bool httpAddress(std::string_view s) {
  // Read as unsigned char so that UTF-8 bytes from 0x80 up are not negative and pass this test.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = s.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(s.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = s.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last @, so "user@:80" leaves ":80", whose host is empty and is
  // refused below.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find(' ') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:8080" gives
  // "::1".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  return !host.empty();
}

}  // namespace

std::string qrImageStringValue(const nlohmann::json& value) {
  if (value.is_string()) return std::string(base::TrimSpace(value.get_ref<const std::string&>()));
  if (!value.is_object()) return "";
  for (const char* key : {"url", "image_url", "download_url", "origin_url", "src", "path"}) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const std::string_view text = base::TrimSpace(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return "";
}

std::vector<std::string> qrImageURLs(const sdk::Event& ev) {
  std::vector<std::string> out;
  for (const sdk::Segment& seg : ev.Message) {
    if (out.size() >= kQRMaxImageURLs) break;
    if (!seg.IsImage()) continue;
    const nlohmann::json& data = seg.Data.json();
    if (!data.is_object()) continue;
    std::string candidate;
    // file, file_path and path often hold a local name, which the HTTP test
    // below drops; the download's address guard keeps inner hosts out.
    for (const char* key : {"url", "image_url", "download_url", "origin_url", "src", "file", "file_path", "path"}) {
      const auto it = data.find(key);
      if (it == data.end()) continue;
      candidate = qrImageStringValue(*it);
      // The first text wins even if it is no HTTP address, so a local name under file hides an
      // address under path.
      if (!candidate.empty()) break;
    }
    if (candidate.empty()) continue;
    // Decoded before both tests below, so two spellings of one address compare equal.
    std::string address = suite::UnescapeHTML(candidate);
    if (!httpAddress(address)) continue;
    if (std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(std::move(address));
  }
  return out;
}

QRImageSegmentInfo qrImageSegmentInfo(const sdk::Event& ev) {
  QRImageSegmentInfo info;
  std::set<std::string> keys;
  for (const sdk::Segment& seg : ev.Message) {
    if (!seg.IsImage()) continue;
    // Counted before the data is looked at, so an image whose data is no object still counts but
    // adds no keys.
    ++info.count;
    const nlohmann::json& data = seg.Data.json();
    if (!data.is_object()) continue;
    for (const auto& item : data.items()) keys.insert(item.key());
  }
  info.keys.assign(keys.begin(), keys.end());
  return info;
}

}  // namespace plugin::moderation

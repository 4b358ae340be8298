// The console's page and its files, served from the embedded set only: no
// name taken from a request ever reaches the file system.
#include "webadmin/routes_ui.h"

#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "staticFile.h"
#include "webadmin/content.h"
#include "webadmin/target.h"

#ifndef GM_UI_VERSION
#define GM_UI_VERSION "dev"
#endif

namespace webadmin {

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kVersionMark = "__GM_UI_VERSION__";

// The raw path (before decoding) of the request target.
std::string_view rawPath(std::string_view target) {
  if (size_t q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

bool hasEncodedSeparator(std::string_view raw) {
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const char a = raw[i + 1], b = static_cast<char>(raw[i + 2] | 0x20);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

// The embedded file the request names, or the page. The set is flat: a name
// with a separator left after cleaning, or a separator sent encoded, is never
// a file.
std::string_view fileName(const Request& req) {
  std::string cleaned = CleanPath(req.path);
  std::string_view name = std::string_view(cleaned).substr(1);
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || hasEncodedSeparator(rawPath(req.target))) {
    return kIndex;
  }
  for (const auto& f : ui::staticFileAll()) {
    if (f.name == name) return f.name;
  }
  return kIndex;
}

// The page for a base path, made once and kept for the program's life: a
// reply for anyone is sent from it, never a copy. Empty when the embedded
// page is missing.
std::string_view consolePage(std::string_view admin_base_path) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> pages;  // nodes never move
  std::lock_guard lk(mu);
  if (auto it = pages.find(admin_base_path); it != pages.end()) return it->second;
  const std::string_view page = ui::staticFile(kIndex);
  if (page.empty()) return {};
  std::string out = base::ReplaceAll(page, kVersionMark, GM_UI_VERSION);
  if (!admin_base_path.empty()) {
    const std::string base(admin_base_path);
    out = base::ReplaceAll(out, "href=\"/", "href=\"" + base + "/");
    out = base::ReplaceAll(out, "src=\"/", "src=\"" + base + "/");
  }
  return pages.emplace(std::string(admin_base_path), std::move(out)).first->second;
}

}  // namespace

std::string_view ConsoleUIVersion() {
  return GM_UI_VERSION;
}

void ServeConsoleUI(const Request& req, Response& resp, std::string_view admin_base_path) {
  if (req.method != "GET" && req.method != "HEAD") return NotFound(resp);
  resp.Set("Cache-Control", "no-store");
  const std::string_view name = fileName(req);
  if (name != kIndex) {
    Content c;
    c.embedded = ui::staticFile(name);
    c.size = c.embedded.size();
    c.content_type = std::string(ContentTypeByName(name));
    if (c.content_type.empty()) c.content_type = "application/octet-stream";
    ServeContent(req, resp, c);
    return;
  }
  const std::string_view page = consolePage(admin_base_path);
  if (page.empty()) return PlainError(resp, 500, "web console unavailable");
  resp.status = 200;
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.parts.push_back(BodyPart{.embedded = page});
}

}  // namespace webadmin

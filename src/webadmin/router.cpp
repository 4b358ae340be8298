/*
 * Parses route patterns once at registration and picks one handler per request. Handle splits a
 * pattern into literal and wildcard segments and appends the route; Match scans the whole list,
 * keeps the best candidate by moreSpecific and fills params for the winner alone. The returned
 * pointer refers into the route list, so it must not be kept across a later Handle call, which can
 * move the routes.
 */
#include "webadmin/router.h"

namespace webadmin {

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  if (pattern == "/") {
    r.catch_all = true;
  } else {
    // Starts behind the leading slash: "/api/{id}" gives the literal "api" and the wildcard "id",
    // its braces dropped because the name becomes the params key.
    size_t pos = 1;
    for (;;) {
      size_t end = pattern.find('/', pos);
      std::string_view seg = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      const bool wild = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
      r.segments.emplace_back(wild ? seg.substr(1, seg.size() - 2) : seg);
      r.wildcard.push_back(wild);
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  routes_.push_back(std::move(r));
}

namespace {

// Ranks two matching routes: true when a is more specific than b.
template <class R>
bool moreSpecific(const R& a, const R& b) {
  if (a.catch_all != b.catch_all) return !a.catch_all;
  // The leftmost difference decides: for /a/b, "/a/{x}" beats "/{x}/b".
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.wildcard[i] != b.wildcard[i]) return !a.wildcard[i];
  }
  return !a.method.empty() && b.method.empty();
}

}  // namespace

const Handler* Router::Match(const std::string& method, const std::vector<std::string>& segments,
                             std::map<std::string, std::string, std::less<>>& params) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.method.empty() && r.method != method && !(r.method == "GET" && method == "HEAD")) continue;
    if (!r.catch_all) {
      if (r.segments.size() != segments.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        ok = r.wildcard[i] ? !segments[i].empty() : r.segments[i] == segments[i];
      }
      if (!ok) continue;
    }
    // Routes of equal rank keep the one registered first.
    if (best == nullptr || moreSpecific(r, *best)) best = &r;
  }
  if (best == nullptr) return nullptr;
  params.clear();
  for (size_t i = 0; i < best->segments.size(); ++i) {
    if (best->wildcard[i]) params.emplace(best->segments[i], segments[i]);
  }
  return &best->handler;
}

}  // namespace webadmin

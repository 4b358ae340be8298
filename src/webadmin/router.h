// The console's router: patterns of a method and a path whose segments are
// literals or {name} wildcards (one non-empty segment each); "/" without a
// method takes whatever no other pattern takes. The most specific match wins;
// a GET pattern also answers HEAD.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webadmin/http.h"
#include "webadmin/target.h"

namespace webadmin {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  // method "" matches every method. pattern "/" is the catch-all.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // The handler for the request, with req.params filled; null when nothing
  // matches.
  const Handler* Match(const std::string& method, const std::vector<std::string>& segments,
                       std::map<std::string, std::string, std::less<>>& params) const;

 private:
  struct Route {
    std::string method;
    bool catch_all = false;
    std::vector<std::string> segments;  // "{name}" for wildcards
    std::vector<bool> wildcard;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace webadmin

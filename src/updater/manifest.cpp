// The manifest: decoding, address rules (curl's RFC 3986 parser) and the fetch.
#include <curl/curl.h>

#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "updater/updater.h"

namespace updater {

namespace {

constexpr int64_t kManifestLimit = 2 * 1024 * 1024;

struct URLDeleter {
  // unique_ptr calls this only for a non-null handle, so an early return in any function holding a
  // URLHandle still frees it.
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// Parses an absolute address; null when it does not parse.
URLHandle parseURL(std::string_view text) {
  URLHandle u(curl_url());
  if (!u) return nullptr;
  // curl reads up to a terminating null, which a string_view does not promise, hence the copy.
  const std::string s(text);
  // The flag admits schemes this libcurl cannot transfer, so a parsed address may have any scheme
  // and fetchManifest has to test for https itself. No flag guesses or defaults a scheme, so text
  // such as host/path fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

// The part, or nothing when it is absent.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  // curl reports an absent part as an error code, so a failure simply becomes nullopt. With flags
  // 0 the port is not filled in from the scheme.
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// "host" or "host:port", the port only when written in the address.
std::string hostPort(CURLU* u) {
  // Host names ignore case: Host:8443 and host:8443 give the same text. A missing host becomes
  // empty text.
  std::string h = base::AsciiLower(part(u, CURLUPART_HOST).value_or(""));
  if (auto port = part(u, CURLUPART_PORT)) h += ":" + *port;
  return h;
}

bool hasUserInfo(CURLU* u) {
  return part(u, CURLUPART_USER).has_value() || part(u, CURLUPART_PASSWORD).has_value() ||
         part(u, CURLUPART_OPTIONS).has_value();
}

// Path and query play no part. The port counts only as written, so with https on both sides host
// and host:443 are different origins.
bool sameOriginParsed(CURLU* a, CURLU* b) {
  return base::AsciiLower(part(a, CURLUPART_SCHEME).value_or("")) ==
             base::AsciiLower(part(b, CURLUPART_SCHEME).value_or("")) &&
         hostPort(a) == hostPort(b);
}

base::Error decodeError(std::string detail) { return base::Error(std::move(detail), base::ErrorKind::Corrupt); }

std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// A number under "name" gives: json: cannot unmarshal number into Go struct field Release.name of
// type string.
base::Error typeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return decodeError("json: cannot unmarshal " + kindOf(v) + " into Go struct field " + std::string(field) +
                     " of type " + std::string(type));
}

// Reads a text member; null and absence leave out untouched.
base::Status readString(const nlohmann::json& obj, const char* key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(typeError(*it, field, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

// Same contract as readString: null and absence keep the value already in out. 0, 1 and "true" are
// type errors, not converted.
base::Status readBool(const nlohmann::json& obj, const char* key, std::string_view field, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(typeError(*it, field, "bool"));
  out = it->get<bool>();
  return base::Ok();
}

}  // namespace

// An address that does not parse matches nothing, so two identical but malformed texts still give
// false.
bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = parseURL(a);
  auto ub = parseURL(b);
  return ua && ub && sameOriginParsed(ua.get(), ub.get());
}

// Sets ref on a copy of the parsed base and lets curl merge the two: with the base path
// /u/manifest.json, app.tgz becomes /u/app.tgz and /app.tgz stays at the root. The result is the
// full absolute address, rebuilt from its parts.
base::Result<std::string> resolveSameOrigin(std::string_view base_url, std::string_view ref,
                                            std::string_view label) {
  auto base_u = parseURL(base_url);
  if (!base_u) return base::Fail("服务器更新清单地址无效", base::ErrorKind::InvalidArgument);
  const std::string trimmed(base::TrimSpace(ref));
  // Setting a reference overwrites the handle in place; the copy keeps base_u intact for the
  // origin comparison below.
  URLHandle resolved(curl_url_dup(base_u.get()));
  if (!resolved) return base::Fail("服务器更新清单地址无效", base::ErrorKind::InvalidArgument);
  // An empty reference is the base itself (RFC 3986 5.2.2).
  if (!trimmed.empty() &&
      curl_url_set(resolved.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(std::string(label) + "地址无效", base::ErrorKind::InvalidArgument);
  }
  // These checks need the resolved address: a reference such as //other/x names its own host,
  // which shows only after merging. An empty reference puts base_url itself through them.
  if (hasUserInfo(resolved.get()) || part(resolved.get(), CURLUPART_FRAGMENT).has_value() ||
      !sameOriginParsed(resolved.get(), base_u.get())) {
    return base::Fail(std::string(label) + "必须来自同一服务器更新源", base::ErrorKind::InvalidArgument);
  }
  auto text = part(resolved.get(), CURLUPART_URL);
  if (!text) return base::Fail(std::string(label) + "地址无效", base::ErrorKind::InvalidArgument);
  return *text;
}

// Rewrites the addresses in place and stops at the first bad one, leaving earlier fields already
// changed. After a failure the release must be dropped, as fetchManifest does by returning only
// the error.
base::Status resolveRelease(Release& release, std::string_view source_url) {
  if (!parseURL(source_url)) return base::Fail("服务器更新清单地址无效", base::ErrorKind::InvalidArgument);
  auto optional = [&](std::string& field, std::string_view label) -> base::Status {
    std::string trimmed(base::TrimSpace(field));
    if (trimmed.empty()) {
      // A blank optional address stays blank; passed on to resolveSameOrigin it would turn into
      // the manifest's own address.
      field.clear();
      return base::Ok();
    }
    auto r = resolveSameOrigin(source_url, trimmed, label);
    if (!r) return base::Fail(r.error());
    field = *r;
    return base::Ok();
  };
  if (auto st = optional(release.checksum_url, "校验文件"); !st) return st;
  if (auto st = optional(release.html_url, "版本说明"); !st) return st;
  for (auto& asset : release.assets) {
    auto r = resolveSameOrigin(source_url, asset.browser_download_url, "更新包");
    if (!r) return base::Fail(r.error());
    asset.browser_download_url = *r;
  }
  return base::Ok();
}

base::Result<Release> decodeRelease(std::string_view body) {
  nlohmann::json doc;
  try {
    // Extraction from a stream stops after one value, whereas json::parse on the whole text would
    // reject anything that follows.
    std::istringstream in{std::string(body)};
    in >> doc;  // one value; what follows it is not read
  } catch (const nlohmann::json::exception& e) {
    if (body.empty() || base::TrimSpace(body).empty()) return base::Fail(decodeError("EOF"));
    return base::Fail(decodeError(e.what()));
  }
  Release r;
  // A bare null decodes to an empty Release; fetchManifest then refuses it for its blank tag_name.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    return base::Fail(decodeError("json: cannot unmarshal " + kindOf(doc) + " into Go value of type updater.Release"));
  }
  base::Status st;
  if (!(st = readString(doc, "tag_name", "Release.tag_name", r.tag_name))) return base::Fail(st.error());
  if (!(st = readString(doc, "name", "Release.name", r.name))) return base::Fail(st.error());
  if (!(st = readString(doc, "body", "Release.body", r.body))) return base::Fail(st.error());
  if (!(st = readString(doc, "html_url", "Release.html_url", r.html_url))) return base::Fail(st.error());
  if (!(st = readBool(doc, "draft", "Release.draft", r.draft))) return base::Fail(st.error());
  if (!(st = readBool(doc, "prerelease", "Release.prerelease", r.prerelease))) return base::Fail(st.error());
  if (!(st = readString(doc, "checksum_url", "Release.checksum_url", r.checksum_url))) return base::Fail(st.error());
  if (auto it = doc.find("published_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(typeError(*it, "Release.published_at", "time.Time"));
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return base::Fail(decodeError("parsing time " + it->dump() + " as RFC 3339: " + t.error().message()));
    r.published_at = *t;
  }
  if (auto it = doc.find("assets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(typeError(*it, "Release.assets", "[]updater.Asset"));
    for (const auto& a : *it) {
      Asset asset;
      if (a.is_null()) {
        r.assets.push_back(asset);
        continue;
      }
      if (!a.is_object()) return base::Fail(typeError(a, "Release.assets", "updater.Asset"));
      if (!(st = readString(a, "name", "Release.assets.name", asset.name))) return base::Fail(st.error());
      if (!(st = readString(a, "browser_download_url", "Release.assets.browser_download_url",
                            asset.browser_download_url))) {
        return base::Fail(st.error());
      }
      if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
        // The parser stores non-negative integers as unsigned, and is_number_integer is true for
        // those too. Without the range test 9223372036854775808, one above INT64_MAX, would turn
        // negative in the int64_t. A size written as 5.0 is a float and is refused.
        if (s->is_number_integer() && !(s->is_number_unsigned() && s->get<uint64_t>() > INT64_MAX)) {
          asset.size = s->get<int64_t>();
        } else {
          return base::Fail(typeError(*s, "Release.assets.size", "int64"));
        }
      }
      r.assets.push_back(std::move(asset));
    }
  }
  return r;
}

base::Result<Release> Manager::fetchManifest(const base::ContextPtr& ctx, const config::Updates& settings) {
  if (!settings.Enabled) return base::Fail("在线更新已停用");
  const std::string url(base::TrimSpace(settings.ManifestURL));
  if (url.empty()) return base::Fail("尚未配置服务器更新清单地址");
  auto parsed = parseURL(url);
  if (!parsed || !part(parsed.get(), CURLUPART_HOST) || part(parsed.get(), CURLUPART_HOST)->empty() ||
      hasUserInfo(parsed.get()) || part(parsed.get(), CURLUPART_FRAGMENT)) {
    return base::Fail("服务器更新清单地址无效");
  }
  if (base::AsciiLower(part(parsed.get(), CURLUPART_SCHEME).value_or("")) != "https") {
    return base::Fail("服务器更新清单必须使用 HTTPS");
  }

  httpclient::Request req = assetRequest(url);
  // Changes the value of an Accept header that assetRequest has already set; if there is none,
  // none is added.
  for (auto& [k, v] : req.headers) {
    if (k == "Accept") v = "application/json";
  }
  req.max_body_bytes = kManifestLimit;
  req.truncate_body = true;  // a longer manifest is cut and fails to decode
  auto res = httpclient::Do(ctx, req);
  if (!res) return base::FailWrap("访问服务器更新源", res.error());
  // Tested before the status and the body, so an answer from another origin is neither decoded nor
  // quoted in an error text.
  if (!sameOrigin(res->effective_url, url)) return base::Fail("服务器更新清单发生了跨站跳转，已拒绝更新");
  if (res->status == 404) return base::Fail("服务器尚未发布更新清单");
  if (res->status != 200) {
    std::string_view text = res->body;
    text = text.substr(0, std::min<size_t>(text.size(), 2048));
    return base::Fail("服务器更新源返回 HTTP " + std::to_string(res->status) + ": " +
                      std::string(base::TrimSpace(text)));
  }
  auto release = decodeRelease(res->body);
  if (!release) return base::FailWrap("解析更新清单", release.error());
  if (base::TrimSpace(release->tag_name).empty() || release->draft) {
    return base::Fail("服务器更新清单没有可用的正式版本");
  }
  // The configured address, not the one reached after redirects; relative addresses in the
  // manifest are resolved against it as well.
  release->SourceURL = url;
  if (auto st = resolveRelease(*release, url); !st) return base::Fail(st.error());
  return release;
}

}  // namespace updater

// The JSON envelope and body decoding every console handler uses.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "webadmin/http.h"

namespace webadmin {

class AccountController;

// Request bodies. The server reads at most kMaxLoginBodyBytes of a body,
// unless the request's headers carry a valid credential (the session token
// or the admin header, as authorize checks them) or the console asks for no
// login, and then at most kMaxBodyBytes; a login's body never more than
// kMaxLoginBodyBytes. A longer body is not read: the request is answered as
// one whose body is too large, and its connection closed.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxLoginBodyBytes = 8 << 10;
// The size of the shortest login body that carries this name and password:
// {"username":...,"password":...} with only the escapes JSON requires. A
// password whose body exceeds kMaxLoginBodyBytes can never log in.
size_t ShortestLoginBodyBytes(std::string_view username, std::string_view password);
// How long a console request's framework calls may take unless its route
// says otherwise, counted from when the request came: its wait for a place
// at the framework included.
inline constexpr std::chrono::seconds kFrameworkDeadline{20};
inline constexpr std::string_view kBadRequestText = "请求格式无效";

// 200 {"code":0,"data":value,"message":"ok"}.
void WriteJSON(Response& resp, int status, const nlohmann::json& value);
// {"code":status,"message":message}.
void WriteError(Response& resp, int status, std::string_view message);
// The status for a change the store refused: 500 when the cause lies with
// the server (the data could not be written: a full disk, a failed write),
// otherwise 400 (the request itself was refused).
int SaveErrorStatus(const base::Error& err);

// The JSON kinds a declared field accepts. Null is accepted for every kind
// (the field keeps its zero value) and is left out of the result.
enum class FieldKind { String, Bool, Int, Number, Object, Array, Any };

struct Field {
  std::string_view name;
  FieldKind kind;
};

// Decodes the body (at most kMaxBodyBytes, only the first JSON value) as an
// object with only the declared fields; keys match a field name ignoring ASCII
// case and come out under the declared name. Null for the whole body gives an
// empty object. On any failure writes 400 "请求格式无效" and returns false.
bool Decode(const Request& req, Response& resp, std::initializer_list<Field> fields, nlohmann::json& out);

// Decodes the body as one free JSON object (null gives an empty object),
// under the same limits; numbers come out as doubles (as a decode into a
// free map does) unless numbers_as_double is false. On any failure writes
// 400 "请求格式无效" and returns false.
bool DecodeObject(const Request& req, Response& resp, nlohmann::json& out, bool numbers_as_double = true);

// The request's context cut at timeout (the server's stop ends it sooner),
// cancelled when this goes out of scope. Stands wherever a context is asked
// for; what it hands out may outlive it, ended.
class RequestContext {
 public:
  RequestContext(const Request& req, std::chrono::nanoseconds timeout);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  operator const base::ContextPtr&() const { return ctx_; }  // NOLINT: used as the context itself

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

// The framework's accounts, asked of ctl within ctx. On failure writes the
// reply and returns nothing: 501 with unsupported when ctl is null, else 503
// with the error.
std::optional<std::vector<nlohmann::json>> FrameworkAccountsOrReply(AccountController* ctl,
                                                                    const base::ContextPtr& ctx, Response& resp,
                                                                    std::string_view unsupported);

}  // namespace webadmin

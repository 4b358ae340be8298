// The plugin home page: each bot's owner, super admins and invitation rule,
// stored together under the settings key "plugin-home".
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "webadmin/api.h"
#include "webadmin/routes_runtime.h"
#include "webadmin/server.h"

namespace webadmin {

namespace {

constexpr std::string_view kPluginHomeKey = "plugin-home";
// Shown when the status source is absent or reports no non-empty version text.
constexpr std::string_view kVersion = "1.01";

// Empty text for a missing key, a value that is not a string, or an account that is not an object.
std::string accountText(const nlohmann::json& account, const char* key) {
  if (!account.is_object()) return {};
  auto it = account.find(key);
  if (it == account.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The actions a save may carry. "reject" is not among them, although effectiveProfile still reads
// it from stored data.
bool inviteActionValid(const std::string& action) {
  return action == "approve" || action == "ignore" || action == "authorized_approve";
}

// The stored profile with the defaults filled in; "reject" (an older value)
// reads "ignore".
nlohmann::json effectiveProfile(const nlohmann::json* stored) {
  // Three keys make up the shown profile; other stored keys are not copied. A null pointer, for a
  // bot without a saved profile, gives the plain defaults.
  nlohmann::json p = {{"owner_qq", ""}, {"super_admin_qq", ""}, {"group_invite_action", "ignore"}};
  if (stored && stored->is_object()) {
    for (const char* key : {"owner_qq", "super_admin_qq", "group_invite_action"}) {
      if (auto it = stored->find(key); it != stored->end()) p[key] = *it;
    }
  }
  if (p["group_invite_action"] == "reject") p["group_invite_action"] = "ignore";
  return p;
}

}  // namespace

// Joins the live account list with the stored profiles. The account list decides which bots
// appear: a saved profile of a bot no longer hosted is left out, and a hosted bot without one gets
// defaults.
void Server::pluginHome(Request&, Response& resp, FrameworkTurn& fw) {
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持框架账号管理");
  if (!fw.Enter(resp)) return;
  // Replies itself when the list cannot be had, hence the bare return below.
  auto list = FrameworkAccountsOrReply(fw.Accounts(), fw.Context(), resp, "运行时不支持框架账号管理");
  if (!list) return;
  // Without a store the page still works and shows default profiles.
  nlohmann::json settings = store_ ? store_->Settings(kPluginHomeKey) : nlohmann::json::object();
  const nlohmann::json* stored_profiles = nullptr;
  if (auto it = settings.find("profiles"); settings.is_object() && it != settings.end() && it->is_object()) {
    // Points into settings, which must therefore stay alive and unchanged until the loop below is
    // done.
    stored_profiles = &*it;
  }
  nlohmann::json accounts = nlohmann::json::array();
  nlohmann::json profiles = nlohmann::json::object();
  for (const auto& a : *list) {
    const std::string self_id(base::TrimSpace(accountText(a, "self_id")));
    // The number is the key into profiles, so an account without one cannot be shown or saved.
    if (self_id.empty()) continue;
    accounts.push_back({{"self_id", self_id},
                        {"nickname", accountText(a, "nickname")},
                        {"device_profile_id", accountText(a, "device_profile_id")},
                        {"framework_status", accountText(a, "framework_status")}});
    const nlohmann::json* stored = nullptr;
    if (stored_profiles) {
      if (auto it = stored_profiles->find(self_id); it != stored_profiles->end()) stored = &*it;
    }
    profiles[self_id] = effectiveProfile(stored);
  }
  std::string version(kVersion);
  if (status_) {
    nlohmann::json st = status_->WebStatus();
    if (st.is_object()) {
      if (auto it = st.find("version");
          it != st.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        version = it->get<std::string>();
      }
    }
  }
  // Taken before accounts is moved into the reply; afterwards its size would no longer be the
  // count.
  const size_t count = accounts.size();
  WriteJSON(resp, 200,
            {{"accounts", std::move(accounts)},
             {"account_count", count},
             {"version", version},
             {"profiles", std::move(profiles)}});
}

// Replaces one bot's profile. The number's form is checked before the framework is asked, the
// fields are validated before the store is touched, and the reply returns the cleaned values that
// were saved.
void Server::putPluginHome(Request& req, Response& resp, FrameworkTurn& fw) {
  const std::string self_id(base::TrimSpace(req.Param("self_id")));
  if (!ValidQQ(self_id)) return WriteError(resp, 400, "当前 QQ 无效");
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持框架账号管理");
  if (!fw.Enter(resp)) return;
  auto list = FrameworkAccountsOrReply(fw.Accounts(), fw.Context(), resp, "运行时不支持框架账号管理");
  if (!list) return;
  bool hosted = false;
  // Only a bot on the current account list can be given a profile.
  for (const auto& a : *list) hosted = hosted || accountText(a, "self_id") == self_id;
  if (!hosted) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
  nlohmann::json in;
  if (!Decode(req, resp,
              {{"owner_qq", FieldKind::String},
               {"super_admin_qq", FieldKind::String},
               {"quote_reply_mode", FieldKind::String},
               {"group_invite_action", FieldKind::String}},
              in)) {
    return;
  }
  const std::string owner(base::TrimSpace(in.value("owner_qq", "")));
  // An empty owner is allowed and clears the setting.
  if (!owner.empty() && !ValidQQ(owner)) return WriteError(resp, 400, "主人必须填写有效 QQ 号");
  std::vector<std::string> admins;
  // An empty list is valid too and leaves no super admins.
  if (!SplitQQList(in.value("super_admin_qq", ""), admins)) {
    return WriteError(resp, 400, "超管必须填写有效 QQ 号，多个 QQ 请用空格分隔");
  }
  // A missing action becomes empty text, which is not a valid action, so this field is in effect
  // required.
  const std::string action = in.value("group_invite_action", "");
  if (!inviteActionValid(action)) return WriteError(resp, 400, "被邀进群处理方式无效");
  // Stored as one text with single spaces: "10001,10002 10001" is saved as "10001 10002", since
  // SplitQQList drops repeats.
  std::string joined;
  for (const auto& a : admins) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  const nlohmann::json profile = {{"owner_qq", owner}, {"super_admin_qq", joined}, {"group_invite_action", action}};
  if (!store_) return WriteError(resp, 400, "数据存储不可用");
  // Read-modify-write under the store's lock: a super-admin command saved
  // meanwhile keeps its change to the other profiles.
  auto saved = store_->UpdateSettingsWith(
      kPluginHomeKey, [&](const nlohmann::json& current) -> base::Result<std::optional<nlohmann::json>> {
        // Settings that are missing or not an object are started afresh; otherwise their other
        // keys are carried over.
        nlohmann::json next = current.is_object() ? current : nlohmann::json::object();
        auto it = next.find("profiles");
        if (it == next.end() || !it->is_object()) next["profiles"] = nlohmann::json::object();
        // The bot's whole profile is replaced, so older keys outside the three above disappear,
        // while other bots' entries stay.
        next["profiles"][self_id] = profile;
        return std::optional<nlohmann::json>(std::move(next));
      });
  if (!saved) return WriteError(resp, SaveErrorStatus(saved.error()), saved.error().message());
  WriteJSON(resp, 200, {{"self_id", self_id}, {"profile", profile}});
}

}  // namespace webadmin

// 克隆群, 更新设置 and 删群授权: the receiving bot's configuration in a group
// record replaced whole (from another group, or from the global settings),
// or the record deleted. The bot's management switch in the group survives
// both replacements; each write is one atomic update of the record.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "sdk/markers.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;

// Accepts ASCII digits only. Empty text is refused too, so a command given without its group
// number gets the format reply.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Sets the bot's own entry to configuration, keeping the bot's switch (and,
// with keep_self_recall, the group's self-recall settings) as the committed
// record has them.
base::Status writeBotConfiguration(Manager& m, const datastore::Item& record, const std::string& self_id,
                                   const json& configuration, bool keep_self_recall) {
  const std::string self_recall(services::kSelfRecallModule);
  auto saved = services::updateGroupRecord(m, record.id, [&](json& values) -> base::Result<bool> {
    // Anything but an object counts as an empty configuration. The entry starts from the new
    // configuration alone, so old settings not named below are dropped.
    json entry = configuration.is_object() ? configuration : json::object();
    // Read from the values handed to the update, not from the caller's earlier record, so a switch
    // changed in between is not overwritten. It must happen before the entry is replaced at the
    // end.
    entry["enabled"] = services::runtimeAccountGroupEnabled(values, self_id);
    if (keep_self_recall && entry["modules"].is_object()) {
      json& modules = entry["modules"];
      if (auto present = services::runtimeAccountGroupSettings(values, self_id)) {
        auto mods = present->find("modules");
        if (mods != present->end() && mods->is_object()) {
          auto recall = mods->find(self_recall);
          if (recall != mods->end() && recall->is_object()) {
            json copy = *recall;
            // The group's self-recall settings win over those in the new configuration, except for
            // this key, which is not carried over.
            copy.erase("global_enabled");
            modules[self_recall] = std::move(copy);
          }
        }
      }
    }
    // Indexing creates a missing key as null, which the next line turns into an object. Only this
    // bot's entry is then assigned; those of other bots in the group stay.
    json& accounts = values["account_group_settings"];
    if (!accounts.is_object()) accounts = json::object();
    accounts[self_id] = std::move(entry);
    return true;
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

}  // namespace

// True means the command was dealt with, even when the answer was an error; false leaves it to
// other handlers.
bool handleAuthorizationCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "克隆群" && c != "删群授权" && c != "更新设置") return false;
  const std::string trigger = sdk::WithoutMentionMarkers(cmd.Trigger.empty() ? c : cmd.Trigger);
  const std::string argument(base::TrimSpace(cmd.Arguments));

  std::string target = ev.GroupID;
  // Only the deletion may name another group. For 克隆群 the argument is the source, and the target
  // stays the group the command came from.
  if (c == "删群授权" && !argument.empty()) {
    if (!allDigits(argument)) {
      services::reply(m, ctx, "格式：" + trigger + "，或" + trigger + "+群号", ev);
      return true;
    }
    target = argument;
  }
  if (target.empty()) {
    services::reply(m, ctx, "该指令需要在群聊中执行，或按菜单填写目标群号", ev);
    return true;
  }
  // Checked before the commands part ways, so none of them creates a record for a group that has
  // none.
  auto record = services::groupAuthorization(m, target);
  if (!record) {
    services::reply(m, ctx, "未找到群授权：" + target, ev);
    return true;
  }

  if (c == "克隆群") {
    if (!allDigits(argument)) {
      services::reply(m, ctx, "格式：" + trigger + "+来源群号", ev);
      return true;
    }
    auto source = services::groupAuthorization(m, argument);
    if (!source) {
      services::reply(m, ctx, "未找到来源群配置：" + argument, ev);
      return true;
    }
    // A source group without an entry for this bot yields an empty object, so the clone then
    // clears the target's settings instead of failing. The bot's switch is still kept.
    const json configuration =
        services::runtimeAccountGroupSettings(services::groupAuthorizationValues(source->Values()), ev.SelfID)
            .value_or(json::object());
    // The final false leaves out the target's own self-recall settings: a clone takes what the
    // source has.
    auto st = writeBotConfiguration(m, *record, ev.SelfID, services::cloneRuntimeObject(configuration), false);
    services::actionReply(m, ctx, st, "当前 QQ 的群配置已克隆", ev);
    return true;
  }

  if (c == "更新设置") {
    services::reply(m, ctx, "正在同步当前 QQ、当前群的全局设置……", ev);
    // Comes from the record read earlier and only feeds the snapshot; the switch and the
    // self-recall settings are read again inside the update.
    const json present = services::runtimeAccountGroupSettings(record->Values(), ev.SelfID).value_or(json::object());
    auto st =
        writeBotConfiguration(m, *record, ev.SelfID, services::globalGroupConfigurationSnapshot(m, present), true);
    services::reply(m, ctx, st ? "当前 QQ、当前群的设置已同步完成" : "更新设置失败：" + st.error().message(), ev);
    return true;
  }

  if (c != "删群授权") return false;
  base::Status st = base::Ok();
  // The store can be absent, and the deletion is then reported as a failure through the same
  // reply.
  if (const auto& store = m.suiteStore()) {
    st = store->DeleteItem(services::kGroupAuthorizations, record->id);
  } else {
    st = base::Fail("群管配置存储尚未就绪");
  }
  services::actionReply(m, ctx, st, "群 " + target + " 的授权已删除", ev);
  return true;
}

}  // namespace plugin::chatconfig

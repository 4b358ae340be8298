// Custom menus: a member who sends a menu's command word, in a group or a
// private chat, gets the menu text rendered for the current commands.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/rules/rule_index.h"
#include "plugin/rules/steps.h"
#include "plugin/services/permissions.h"
#include "plugin/services/reply.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"
#include "suite/menu_render.h"

namespace plugin::rules {

namespace {

constexpr std::string_view kMenuContract = "20260825";

}  // namespace

// False leaves the message to other handlers: no store, blank text, or no row for the word. Once a
// row is found the message counts as taken, even when the sender is refused or the menu is empty.
bool handleCustomMenu(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  if (!store) return false;
  const std::string full = ev.Text();
  // The view points into full, which must outlive every use of text below.
  const std::string_view text = base::TrimSpace(full);
  if (text.empty()) return false;
  std::optional<datastore::Item> menu = menuRow(m, text);
  if (!menu) return false;
  const nlohmann::json& v = menu->Values();
  const base::ContextPtr& ctx = ectx.get();
  // The menu row is dressed up as a command so that the same permission check decides. The word
  // sent serves as both name and trigger, since a menu has no other name here.
  services::ConfiguredCommand cmd;
  cmd.Canonical = std::string(text);
  cmd.Trigger = std::string(text);
  cmd.Permission = std::string(base::TrimSpace(str(v, "permission")));
  cmd.Enabled = true;
  if (!services::commandPermission(m, ctx, ev, cmd).allowed) {
    // Also for a sender without a number, whose rank cannot be checked.
    services::reply(m, ctx, "没有执行此菜单的权限", ev);
    return true;
  }
  const std::string response(base::TrimSpace(str(v, "response")));
  if (response.empty()) {
    services::reply(m, ctx, "该菜单内容为空，请先在后台填写菜单内容", ev);
    return true;
  }
  // Rendering has two stages: the menu's own markers are filled in from the store here, the
  // event's template values only in the reply call. The length that is logged counts characters
  // after the first stage, so the text sent can differ from it.
  const std::string rendered = suite::RenderMenuResponse(*store, response);
  const int64_t length = static_cast<int64_t>(base::RuneCount(rendered));
  m.logger().Info("发送群内菜单", {{"menu", text},
                                   {"menu_id", menu->id},
                                   {"self_id", ev.SelfID},
                                   {"group_id", ev.GroupID},
                                   {"sender_id", ev.Sender.UserID},
                                   {"response_length", length}});
  // Written before the reply goes out, so an entry shows that the menu was chosen, not that it was
  // delivered.
  appendOperationLog(m, *store, "发送群内菜单", datastore::kMenuCollection,
                     {{"menu", text},
                      {"menu_id", menu->id},
                      {"self_id", ev.SelfID},
                      {"group_id", ev.GroupID},
                      {"sender_id", ev.Sender.UserID},
                      {"response_length", length},
                      {"menu_contract", kMenuContract}});
  services::reply(m, ctx, services::renderEventTemplate(m, ctx, rendered, nullptr, ev), ev);
  return true;
}

}  // namespace plugin::rules

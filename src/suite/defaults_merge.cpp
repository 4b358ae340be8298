/*
 * Brings the stored commands, prompts and menus in line with the built-in defaults.
 * installDefaults runs one of three merge functions inside the store's ReplaceItems: the merge
 * drops retired rows, repairs the others through RowEdit, appends the defaults that are lacking
 * and fills in counts. Those counts decide whether a merge is saved and become the detail of its
 * audit entry. A reset hands the same merge no rows, so the defaults alone remain.
 * applyMenuCustomizedRule maintains the customized flag, which shields a menu's text from each
 * rewrite in the menu merge except that of variable names.
 */
#include "suite/defaults_merge.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/values.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"
#include "suite/default_prompts.h"
#include "suite/template_variables.h"

namespace suite {

using datastore::cloneMap;
using datastore::kCommandCollection;
using datastore::kMenuCollection;
using datastore::kPromptCollection;
using datastore::Item;
using datastore::storeField;
using datastore::storeString;

namespace {

using json = nlohmann::json;

// A value that is not text counts as empty.
std::string textField(const json& values, std::string_view key) {
  const json& v = storeField(values, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string trimmedField(const json& values, std::string_view key) {
  return std::string(base::TrimSpace(textField(values, key)));
}

// The mark has to match exactly, without trimming. Rows without it are treated as the operator's
// own, and several repairs below leave them alone.
bool hasDefaultMark(const json& values, std::string_view mark) {
  const json& v = storeField(values, "source");
  return v.is_string() && v.get_ref<const std::string&>() == mark;
}

// Go's %v of a loose value, for comparing values that may not be text.
std::string printed(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return storeString(v);
  // Invalid UTF-8 is replaced here; the default handler of dump would throw on it.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One stored row being repaired: a private copy of its values, installed
// (with a new updated_at) only when a repair changed it.
struct RowEdit {
  Item row;
  // The working copy. The values in row are shared and const, so they are left as they are until
  // Finish swaps in a new object.
  json values;
  bool changed = false;

  explicit RowEdit(const Item& r) : row(r), values(r.Values()) {
    if (!values.is_object()) values = json::object();
  }
  // Counts as a change even if the value is the same as before, so callers compare first where
  // that matters.
  void Set(std::string_view key, json v) {
    values[std::string(key)] = std::move(v);
    changed = true;
  }
  // Moves the row out, so it must be the last use of the edit.
  Item Finish(base::SystemTime now) {
    if (changed) {
      row.values = std::make_shared<const json>(std::move(values));
      row.updated_at = now;
    }
    return std::move(row);
  }
};

// Step shared by the three merges: append every default whose source_key
// and name the collection lacks.
void addMissingDefaults(DefaultsMerge& out, std::string_view collection, std::string_view mark,
                        std::string_view name_field, const std::vector<json>& defaults, base::SystemTime now,
                        const RowIdSource& new_id) {
  // Names are collected from all rows, so an operator's own row with the same name keeps the
  // default out. Keys are collected from marked rows only; they let a default whose name was
  // changed still be recognised, so that it is not added a second time.
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> keys;
  for (const auto& row : out.rows) {
    const json& v = row.Values();
    if (auto n = trimmedField(v, name_field); !n.empty()) names.insert(std::move(n));
    if (hasDefaultMark(v, mark)) {
      if (auto k = trimmedField(v, "source_key"); !k.empty()) keys.insert(std::move(k));
    }
  }
  for (const auto& def : defaults) {
    const std::string key = trimmedField(def, "source_key");
    const std::string name = trimmedField(def, name_field);
    // One match, by key or by name, is enough to skip the default. Empty values are never looked
    // up.
    if ((!key.empty() && keys.count(key)) || (!name.empty() && names.count(name))) continue;
    auto id = new_id();
    if (!id) {
      // Rows appended so far and their count stay in out; the caller has to test error before it
      // uses the rows.
      out.error = id.error();
      return;
    }
    auto copy = cloneMap(def);
    if (!copy) {
      out.error = copy.error();
      return;
    }
    Item row;
    row.id = std::move(*id);
    row.module = std::string(collection);
    row.values = std::make_shared<const json>(std::move(*copy));
    row.created_at = now;
    row.updated_at = now;
    out.rows.push_back(std::move(row));
    // Recorded at once, so that a second default with the same key or name is not added as well.
    if (!key.empty()) keys.insert(key);
    if (!name.empty()) names.insert(name);
    ++out.added;
  }
}

// Worked out on first use and then kept. Empty when the defaults hold no 签到 row, which the prompt
// merge checks before it replaces anything.
const std::string& checkinPromptCanonical() {
  static const std::string text = [] {
    for (const auto& row : DefaultGlobalPrompts()) {
      if (trimmedField(row, "command") == "签到") return NormalizeTemplateVariables(textField(row, "prompt"));
    }
    return std::string();
  }();
  return text;
}

// The three texts earlier releases shipped for "签到", in canonical form.
bool isOlderCheckinPrompt(const std::string& canonical) {
  // Compared as whole texts: one changed character in a stored prompt is enough to keep it from
  // being replaced.
  static const std::vector<std::string> older = [] {
    const std::string plain =
        "签到成功，获得 {coin_award} 金币\n当前金币：{coin_balance}\n{mantou_status}\n当前馒头：{mantou_balance}";
    std::vector<std::string> v = {plain, "{avatar}\n" + plain};
    std::string current = checkinPromptCanonical();
    const std::string at_line = "{user_at}，签到成功！";
    // The third text is the current one with its greeting line changed back to "@{checkin_name}".
    // If the current default no longer contains that line, only the two plain texts are
    // recognised.
    if (auto pos = current.find(at_line); pos != std::string::npos) {
      current.replace(pos, at_line.size(), "@{checkin_name}，签到成功！");
      v.push_back(current);
    }
    return v;
  }();
  return std::find(older.begin(), older.end(), canonical) != older.end();
}

}  // namespace

// Looks at the counts and not at the rows, so each repair in the merges has to raise a count; one
// that did not would be lost when it is the only change.
bool DefaultsMerge::Changed() const {
  return std::any_of(counts.begin(), counts.end(), [](const auto& c) { return c.second != 0; });
}

// Zero counts are listed too, so the audit entry has the same keys for each run of a merge.
json DefaultsMerge::Detail() const {
  json detail = json::object();
  for (const auto& [key, n] : counts) detail[key] = n;
  return detail;
}

DefaultsMerge mergeDefaultCommandRows(const std::vector<Item>& stored, const std::vector<json>& defaults,
                                      base::SystemTime now, const RowIdSource& new_id) {
  // The permission each default command ships with, by trimmed name; emplace keeps the first if a
  // name occurs twice.
  std::unordered_map<std::string, std::string> default_permissions;
  for (const auto& def : defaults) {
    default_permissions.emplace(trimmedField(def, "original_command"), trimmedField(def, "permission"));
  }

  DefaultsMerge out;
  int64_t removed_retired = 0;
  int64_t defaulted_permissions = 0;
  for (const auto& row : stored) {
    const std::string name = trimmedField(row.Values(), "original_command");
    // Goes by name alone, so an unmarked row with a retired name is removed as well.
    if (isRetiredCommand(name)) {
      ++removed_retired;
      continue;
    }
    RowEdit edit(row);
    if (!name.empty()) {
      auto def = default_permissions.find(name);
      const bool is_default = def != default_permissions.end();
      const std::string default_permission = is_default ? def->second : std::string();
      const std::string stored_permission(base::TrimSpace(textField(edit.values, "permission")));

      // Runs until the row carries the current contract value, which is written below. After that,
      // a permission the operator sets is no longer touched by this step.
      if (hasDefaultMark(edit.values, kDefaultCommandSource) &&
          trimmedField(edit.values, "permission_contract") != kPermissionContract) {
        // Rows checked against older permission defaults: fill in what is
        // missing and lift the too-strict words older releases wrote.
        const bool raise =
            stored_permission.empty() ||
            (stored_permission == kPermissionPluginOwner && default_permission != kPermissionPluginOwner) ||
            ((name == "开启群管" || name == "关闭群管") && stored_permission == kPermissionGroupOwner &&
             default_permission == kPermissionSuperAdmin) ||
            (name == "测试整点报时" && stored_permission == kPermissionGroupOwner &&
             default_permission == kPermissionDeputyOwner);
        // For example 开启群管 stored with the group owner level takes the default only if that
        // default is the super admin level. When the name is not among the defaults,
        // default_permission is empty and the stored permission stays.
        if (!default_permission.empty() && raise) edit.Set("permission", default_permission);
        // Written even when the permission fits, because it marks the row as handled. The count
        // therefore also includes rows whose permission stayed the same.
        edit.Set("permission_contract", kPermissionContract);
        ++defaulted_permissions;
      }
      // Reads the field again instead of using stored_permission, since the step above may have
      // filled it. It also reaches unmarked rows and rows that already carry the contract but have
      // an empty permission.
      if (is_default && base::TrimSpace(textField(edit.values, "permission")).empty()) {
        edit.Set("permission", DefaultCommandPermissionFor(name));
        ++defaulted_permissions;
      }
    }
    out.rows.push_back(edit.Finish(now));
  }

  // Must follow the loop, because it takes the names and keys that are present from out.rows.
  addMissingDefaults(out, kCommandCollection, kDefaultCommandSource, "original_command", defaults, now, new_id);
  out.counts = {{"added", out.added},
                {"defaulted_permissions", defaulted_permissions},
                {"removed_retired", removed_retired}};
  return out;
}

DefaultsMerge mergeDefaultPromptRows(const std::vector<Item>& stored, const std::vector<json>& defaults,
                                     base::SystemTime now, const RowIdSource& new_id) {
  DefaultsMerge out;
  int64_t removed_retired = 0;
  int64_t updated_variables = 0;
  for (const auto& row : stored) {
    const std::string name = trimmedField(row.Values(), "command");
    // Both lists apply, since a prompt may belong to a command that is itself retired.
    if (isRetiredPrompt(name) || isRetiredCommand(name)) {
      ++removed_retired;
      continue;
    }
    RowEdit edit(row);
    const json& prompt = storeField(edit.values, "prompt");
    if (prompt.is_string()) {
      // Refers into edit.values and changes with it, so the comparison with display has to come
      // before Set.
      const std::string& current = prompt.get_ref<const std::string&>();
      // Going through the canonical form gives one spelling to variables written in different
      // ways, both for the comparison with the older texts and for the display text made from it.
      std::string canonical = NormalizeTemplateVariables(current);
      // Only the shipped older sign-in texts are replaced; an operator's own
      // row with the same words keeps them.
      if (name == "签到" && hasDefaultMark(edit.values, kDefaultPromptSource) && isOlderCheckinPrompt(canonical) &&
          !checkinPromptCanonical().empty()) {
        canonical = checkinPromptCanonical();
      }
      std::string display = DisplayTemplateVariables(canonical);
      // Text already in display form is neither rewritten nor counted, so a repeated merge finds
      // nothing more to do here.
      if (display != current) {
        edit.Set("prompt", std::move(display));
        ++updated_variables;
      }
    }
    out.rows.push_back(edit.Finish(now));
  }

  addMissingDefaults(out, kPromptCollection, kDefaultPromptSource, "command", defaults, now, new_id);
  out.counts = {{"added", out.added}, {"removed_retired", removed_retired}, {"updated_variables", updated_variables}};
  return out;
}

// Repairs the text of each surviving row first, then works on the whole set: sort values, the
// dropped menu_mode field and, last, the missing defaults.
DefaultsMerge mergeDefaultMenuRows(const std::vector<Item>& stored, const std::vector<json>& defaults,
                                   base::SystemTime now, const RowIdSource& new_id) {
  std::map<std::string, std::string, std::less<>> default_responses;
  for (const auto& def : defaults) {
    default_responses.emplace(trimmedField(def, "source_key"), textField(def, "response"));
  }
  std::string shop_response;
  // Stays empty when the defaults have no shop menu, which turns the shop step off.
  if (auto it = default_responses.find(kShopMenu); it != default_responses.end()) shop_response = it->second;

  DefaultsMerge out;
  int64_t removed_retired = 0, updated_stale = 0, updated_references = 0, updated_shop = 0, updated_variables = 0;
  for (const auto& row : stored) {
    const std::string name = trimmedField(row.Values(), "command");
    const std::string key = trimmedField(row.Values(), "source_key");
    // Either field is enough, so a retired menu whose command was renamed is still found through
    // its source_key.
    if (isRetiredMenu(name) || isRetiredMenu(key)) {
      ++removed_retired;
      continue;
    }
    RowEdit edit(row);
    const json& customized = storeField(edit.values, "customized");
    // Only a boolean true protects the text; a string "true" or the number 1 does not.
    const bool protected_text = customized.is_boolean() && customized.get<bool>();
    const bool is_default = hasDefaultMark(edit.values, kDefaultMenuSource);

    // Each step reads the response as the step before left it and acts only
    // on text.
    auto response = [&]() -> const json& { return storeField(edit.values, "response"); };
    // Needs a response that is text, since get_ref throws otherwise; the callers test for that
    // first. next is taken by value, so it is complete before Set overwrites the text it was made
    // from.
    auto replaceIfChanged = [&](std::string next, int64_t& count) {
      if (next != response().get_ref<const std::string&>()) {
        edit.Set("response", std::move(next));
        ++count;
      }
    };

    if (is_default && !protected_text && response().is_string()) {
      // The key comes first because it still points to the right default after the command was
      // renamed.
      const std::string lookup = key.empty() ? name : key;
      auto def = default_responses.find(lookup);
      const std::string fallback = def != default_responses.end() ? def->second : std::string();
      // Does nothing when there is no default for this menu or the row already holds it.
      auto refresh = [&] {
        if (!fallback.empty() && fallback != response().get_ref<const std::string&>()) {
          edit.Set("response", fallback);
          ++updated_stale;
        }
      };
      if (containsRetiredCommandReference(response().get_ref<const std::string&>())) refresh();
      // Reads the response anew. If the check above has just put the default in, refresh finds no
      // difference and the row is not counted twice.
      if (menuNeedsCurrentContractRefresh(lookup, response().get_ref<const std::string&>())) refresh();
    }
    // Retired names are cut from an operator's own root menu as well, but the current feature
    // entry is added only to the marked default.
    if (name == kRootMenu && !protected_text && response().is_string()) {
      std::string next = removeRetiredMenuReferences(response().get_ref<const std::string&>());
      if (is_default) next = ensureCurrentFeatureMenuReferences(next);
      replaceIfChanged(std::move(next), updated_references);
    }
    // Matches by name or key, and only marked rows: this rewrite adds lines, which an operator's
    // own menu should not receive.
    if (is_default && !protected_text && (name == kQuestionAnswerMenu || key == kQuestionAnswerMenu) &&
        response().is_string()) {
      replaceIfChanged(ensureCurrentQuestionAnswerMenu(response().get_ref<const std::string&>()), updated_references);
    }
    // Goes by name alone and does not ask for the mark, so an operator's own menu of this name is
    // cleaned too unless it is customized.
    if (name == kSelfRecallMenu && !protected_text && response().is_string()) {
      replaceIfChanged(removeRetiredSelfRecallReferences(response().get_ref<const std::string&>()),
                       updated_references);
    }
    if (!shop_response.empty() && is_default && !protected_text && (name == kShopMenu || key == kShopMenu) &&
        response().is_string()) {
      const std::string& r = response().get_ref<const std::string&>();
      // Either phrase identifies an outdated shop text, and then the whole response is replaced,
      // not just the phrase.
      if (r.find("积分商城") != std::string::npos || r.find("使用签到系统的积分兑换") != std::string::npos) {
        replaceIfChanged(shop_response, updated_shop);
      }
    }
    // Runs for protected and unmarked rows as well, since it only brings variables to their
    // display form.
    if (response().is_string()) {
      replaceIfChanged(DisplayTemplateVariables(response().get_ref<const std::string&>()), updated_variables);
    }
    out.rows.push_back(edit.Finish(now));
  }

  // Sees the repaired rows before any default is added. The migration leaves a layout with a
  // missing menu alone, and adding that menu first could make such a layout look complete.
  const int64_t updated_sorts = migrateKnownLegacyMenuSorts(out.rows, defaults, now);

  int64_t removed_menu_modes = 0;
  for (auto& row : out.rows) {
    if (!row.Values().is_object() || !row.Values().contains("menu_mode")) continue;
    // The stored values are shared and const, so the field is erased from a copy that then
    // replaces them.
    auto values = std::make_shared<json>(row.Values());
    values->erase("menu_mode");
    row.values = std::move(values);
    row.updated_at = now;
    ++removed_menu_modes;
  }

  // Last, so that the new rows carry the defaults just as shipped and pass through none of the
  // repairs above.
  addMissingDefaults(out, kMenuCollection, kDefaultMenuSource, "command", defaults, now, new_id);
  out.counts = {{"added", out.added},
                {"removed_menu_modes", removed_menu_modes},
                {"removed_retired", removed_retired},
                {"updated_references", updated_references},
                {"updated_shop_menu", updated_shop},
                {"updated_sorts", updated_sorts},
                {"updated_stale_menus", updated_stale},
                {"updated_variables", updated_variables}};
  return out;
}

// Tries the defaults in their order and returns the first that agrees in any of the three fields;
// empty fields never match. With three empty fields the result is nullopt.
std::optional<json> defaultGlobalMenuForValues(const json& values) {
  const std::string key = trimmedField(values, "source_key");
  const std::string command = trimmedField(values, "command");
  const std::string name = trimmedField(values, "name");
  for (auto& def : DefaultGlobalMenus()) {
    if ((!key.empty() && trimmedField(def, "source_key") == key) ||
        (!command.empty() && trimmedField(def, "command") == command) ||
        (!name.empty() && trimmedField(def, "name") == name)) {
      // The list is a fresh copy made for this loop, so its entry can be moved out.
      return std::move(def);
    }
  }
  return std::nullopt;
}

// Decides the flag for an update. A response equal to the default clears it; a different one, or
// one for a menu without a default, sets it to true; an update without a response keeps the stored
// flag.
void applyMenuCustomizedRule(const json& stored_values, json& new_values) {
  if (!new_values.is_object()) return;
  if (new_values.contains("response")) {
    // The key is taken from the stored row, so an update that alters source_key does not change
    // which default it is compared with.
    const std::string stored_key(base::TrimSpace(printed(storeField(stored_values, "source_key"))));
    for (const auto& def : DefaultGlobalMenus()) {
      if (std::string(base::TrimSpace(printed(storeField(def, "source_key")))) != stored_key) continue;
      if (printed(new_values.at("response")) == printed(storeField(def, "response"))) {
        // Back at the default text, the menu is open to the merge's rewrites again.
        new_values.erase("customized");
      } else {
        new_values["customized"] = true;
      }
      return;
    }
    new_values["customized"] = true;
    return;
  }
  // Nothing was said about the text, so the earlier decision carries over, with whatever value it
  // had.
  if (stored_values.is_object() && stored_values.contains("customized")) {
    new_values["customized"] = stored_values.at("customized");
  }
}

// ---- over the store ----

namespace {

using MergeCore = DefaultsMerge (*)(const std::vector<datastore::Item>&, const std::vector<nlohmann::json>&,
                                    base::SystemTime, const RowIdSource&);

enum class Install { Merge, Reset };

// Installs the defaults in one save with its audit entries: merged into the
// committed rows, only when that changes something (Merge), or into the
// emptied collection, always, with the deletion's entry first (Reset).
std::pair<int, base::Status> installDefaults(datastore::Store& store, std::string_view collection,
                                             std::string_view action, const std::vector<nlohmann::json>& defaults,
                                             MergeCore core, Install how) {
  static const std::vector<Item> kNoRows;
  // Lives outside the callback, which can hand back only the replacement or an error.
  int added = 0;
  base::Status st = store.ReplaceItems(
      collection,
      [&](const std::vector<Item>& rows, base::SystemTime now,
          const datastore::RowIdSource& new_id) -> base::Result<std::optional<datastore::ItemsReplacement>> {
        const bool reset = how == Install::Reset;
        // Both choices are const vectors, so picking one makes no copy of the rows.
        DefaultsMerge merged = core(reset ? kNoRows : rows, defaults, now, new_id);
        // A failed merge still tells how far it got.
        added = merged.added;
        if (merged.error) return base::Fail(*merged.error);
        // Repairs and removals count as changes too, so a merge that adds nothing but drops one
        // retired row is still saved.
        if (!reset && !merged.Changed()) {
          added = 0;
          return std::nullopt;
        }
        datastore::ItemsReplacement out{std::move(merged.rows), {}};
        // rows are the committed ones that the reset discards, so their number is the deleted
        // count. Resetting an empty collection logs the action alone.
        if (reset && !rows.empty()) {
          out.logs.emplace_back("批量删除记录", std::make_shared<const json>(
                                                  json{{"count", static_cast<int64_t>(rows.size())}}));
        }
        // Moving the rows out above left the counts in merged intact, so the detail can still be
        // read.
        out.logs.emplace_back(std::string(action), std::make_shared<const json>(merged.Detail()));
        return out;
      });
  return {added, std::move(st)};
}

}  // namespace

// The number returned covers added rows only; repairs and removals appear in the audit detail.
std::pair<int, base::Status> EnsureDefaultGlobalCommands(datastore::Store& store) {
  return installDefaults(store, kCommandCollection, "同步全局指令", DefaultGlobalCommands(), mergeDefaultCommandRows,
                         Install::Merge);
}

std::pair<int, base::Status> EnsureDefaultGlobalPrompts(datastore::Store& store) {
  return installDefaults(store, kPromptCollection, "同步全局提示", DefaultGlobalPrompts(), mergeDefaultPromptRows,
                         Install::Merge);
}

std::pair<int, base::Status> EnsureDefaultGlobalMenus(datastore::Store& store) {
  return installDefaults(store, kMenuCollection, "同步全局菜单", DefaultGlobalMenus(), mergeDefaultMenuRows,
                         Install::Merge);
}

// Discards the operator's own commands along with the changed defaults; each row that remains is a
// new one with a new id.
std::pair<int, base::Status> ResetDefaultGlobalCommands(datastore::Store& store) {
  return installDefaults(store, kCommandCollection, "同步全局指令", DefaultGlobalCommands(), mergeDefaultCommandRows,
                         Install::Reset);
}

std::pair<int, base::Status> ResetDefaultGlobalPrompts(datastore::Store& store) {
  return installDefaults(store, kPromptCollection, "同步全局提示", DefaultGlobalPrompts(), mergeDefaultPromptRows,
                         Install::Reset);
}

// nullopt covers two cases: no menu has this id, or the stored row matches none of the defaults.
std::optional<nlohmann::json> DefaultGlobalMenuForItem(const datastore::Store& store, std::string_view id) {
  auto row = store.Item(kMenuCollection, id);
  if (!row) return std::nullopt;
  return defaultGlobalMenuForValues(row->Values());
}

}  // namespace suite

// Question-and-answer rules ("qa" for one group, "global-qa" for every group
// of one bot) and the group's Q&A settings (module qa: cooldown_seconds,
// skip_qqs). The answering side reads what is written here.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "sdk/event.h"
#include "sdk/markers.h"
#include "suite/user_pattern.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;

// The last four edit or show the group's qa settings and go to settingsCommand; the first four
// work on the rule collections and need the store.
enum class QAOp { kAdd, kDelete, kList, kClear, kCooldown, kSkipAdd, kSkipDelete, kSkipList };

struct QACommand {
  std::string_view name;
  QAOp op;
};
// The op leaves out scope and match type, which are read from the name itself: 全局 selects the
// collection, 正则 and 模糊 the match type. A new name must keep to these words.
constexpr QACommand kQACommands[] = {
    {"精确问", QAOp::kAdd},        {"模糊问", QAOp::kAdd},          {"正则问", QAOp::kAdd},
    {"全局精确问", QAOp::kAdd},    {"全局模糊问", QAOp::kAdd},      {"全局正则问", QAOp::kAdd},
    {"删除问答", QAOp::kDelete},   {"删除全局问答", QAOp::kDelete}, {"查看本群问答", QAOp::kList},
    {"查看全局问答", QAOp::kList}, {"清空本群问答", QAOp::kClear},  {"清空全局问答", QAOp::kClear},
    {"设置回复冷却", QAOp::kCooldown}, {"添加跳过问答", QAOp::kSkipAdd}, {"删除跳过问答", QAOp::kSkipDelete},
    {"查看跳过问答", QAOp::kSkipList},
};

// exact 0, regex 1, anything else 2: two rules of one rank and one question
// are the same rule.
int matchRank(std::string_view match_type) {
  // A stored type other than exact and regex falls in with contains, so it is treated as the same
  // kind of rule.
  if (match_type == "exact") return 0;
  if (match_type == "regex") return 1;
  return 2;
}

struct Context {
  Manager& m;
  const base::ContextPtr& ctx;
  const sdk::Event& ev;
  const ConfiguredCommand& cmd;
  // Either "global-qa" or "qa", chosen in handleQACommand; global() and through it owns() depend
  // on this exact text.
  std::string collection;

  bool global() const { return collection == "global-qa"; }
  // The rule belongs to this bot (and, for "qa", this group).
  bool owns(const json& values) const {
    // The bot is checked for both collections, the group just for "qa", because global rules are
    // saved without groups.
    if (!services::listItemAccountMatches(values, ev.SelfID)) return false;
    return global() || services::localListGroupMatches(values, ev.GroupID);
  }
  void say(std::string_view text) const { services::reply(m, ctx, text, ev); }
};

// The compiler's complaint about pattern, or empty when it compiles with the
// options the answering side matches with.
std::string regexError(const std::string& pattern) {
  auto re = suite::CompileUserPattern(pattern);
  return re->ok() ? std::string() : re->error();
}

void addRule(const Context& q, datastore::Store& store) {
  const std::string& c = q.cmd.Canonical;
  auto pair = services::splitQuestionAnswerPair(q.cmd.Arguments);
  if (!pair.ok) {
    // The usage line shows the word the member really typed, or the built-in name when the trigger
    // is blank.
    const std::string trigger = base::TrimSpace(q.cmd.Trigger).empty() ? c : q.cmd.Trigger;
    q.say("格式：" + sdk::WithoutMentionMarkers(services::commandUsage(q.m, trigger, "+问题#回答")));
    return;
  }
  const std::string question(base::TrimSpace(pair.left));
  const std::string response(base::TrimSpace(pair.right));
  // 全局正则问 gives regex, 模糊问 gives contains, and a name with neither word gives exact.
  const std::string match_type =
      c.find("正则") != std::string::npos ? "regex" : (c.find("模糊") != std::string::npos ? "contains" : "exact");
  // Compiled before anything is saved, so a pattern that does not compile is reported to the
  // member and not stored.
  if (match_type == "regex") {
    if (std::string err = regexError(question); !err.empty()) {
      q.say("正则表达式无效：" + sdk::WithoutMentionMarkers(err));
      return;
    }
  }
  json values = {{"question", question},
                 {"match_type", match_type},
                 {"response", response},
                 {"self_id", q.ev.SelfID}};
  if (!q.global()) values["groups"] = json::array({q.ev.GroupID});
  // Stays empty when no equal rule is found; the id decides both how UpsertItem is called and
  // which answer is given.
  std::string existing;
  for (const auto& row : store.Items(q.collection)) {  // newest first
    const json& v = row.Values();
    if (!q.owns(v) || str(v, "question") != question) continue;
    // The same question may exist once per rank: 精确问 and 模糊问 with one question are ranks 0 and 2,
    // so the second command adds a rule instead of replacing the first.
    if (matchRank(str(v, "match_type")) != matchRank(match_type)) continue;
    existing = row.id;
    // Stops at the newest equal rule; older duplicates, if there are any, stay unchanged.
    break;
  }
  auto saved = store.UpsertItem(q.collection, existing, values);
  base::Status st = saved ? base::Ok() : base::Status(base::Fail(saved.error()));
  services::actionReply(q.m, q.ctx, st, existing.empty() ? "问答规则已添加" : "相同问答规则已更新", q.ev);
}

// With all set the question is ignored and every rule that owns() accepts goes. Otherwise the
// question must match exactly, but match_type is not compared, so one 删除问答 removes the exact,
// contains and regex rules of that question together.
void deleteRules(const Context& q, datastore::Store& store, bool all) {
  const std::string question(base::TrimSpace(q.cmd.Arguments));
  auto removed = store.DeleteItems(q.collection, [&](const datastore::Item& row) {
    return q.owns(row.Values()) && (all || str(row.Values(), "question") == question);
  });
  base::Status st = removed ? base::Ok() : base::Status(base::Fail(removed.error()));
  const std::string count = std::to_string(removed ? *removed : 0);
  services::actionReply(q.m, q.ctx, st, (all ? "已清空 " : "已删除 ") + count + " 条问答", q.ev);
}

void listRules(const Context& q, datastore::Store& store) {
  const std::string& c = q.cmd.Canonical;
  std::vector<std::string> lines;
  std::string joined;
  for (const auto& row : store.Items(q.collection)) {
    const json& v = row.Values();
    if (!q.owns(v)) continue;
    // Questions and answers are text from members, so mention markers are removed before the bot
    // repeats them.
    lines.push_back(sdk::WithoutMentionMarkers(str(v, "question") + " → " + str(v, "response")));
    joined += (joined.empty() ? "" : "\n") + lines.back();
  }
  // The lines go in as a value, so that nothing a member wrote is expanded
  // as a template.
  const std::string text = lines.empty() ? c + "：暂无数据" : c + "：\n{qa_list}";
  services::replyCommand(q.m, q.ctx, c, text, {{"qa_list", joined}}, q.ev);
}

// Adds or removes within one atomic update of the qa module, so the list is read and rewritten
// without a gap. Entries are compared without surrounding blanks but kept as stored.
base::Status editSkipList(const Context& q, const std::string& qq, bool add) {
  return services::updateGroupModuleSettingsFor(q.m, q.ev.SelfID, q.ev.GroupID, "qa", [&](json& o) {
    std::vector<std::string> list = o.contains("skip_qqs") ? stringsAny(o.at("skip_qqs")) : std::vector<std::string>{};
    json out = json::array();
    bool present = false;
    for (const auto& entry : list) {
      const bool same = base::TrimSpace(entry) == qq;
      present = present || same;
      // Drops every copy of the number on removal. When adding, the existing entry is kept and
      // nothing is appended below.
      if (same && !add) continue;
      out.push_back(entry);
    }
    if (add && !present) out.push_back(qq);
    o["skip_qqs"] = std::move(out);
  });
}

void settingsCommand(const Context& q, QAOp op) {
  const std::string& c = q.cmd.Canonical;
  if (op == QAOp::kCooldown) {
    auto n = internal::parseInteger(base::TrimSpace(q.cmd.Arguments));
    // Zero is accepted here, unlike in the feature numbers, because it turns the cooldown off.
    if (!n || *n < 0 || *n > internal::kMaxExactInteger) {
      q.say("格式：设置回复冷却+秒数，0 表示关闭");
      return;
    }
    const int64_t seconds = *n;
    auto st = services::updateGroupModuleSettingsFor(q.m, q.ev.SelfID, q.ev.GroupID, "qa",
                                                     [&](json& o) { o["cooldown_seconds"] = seconds; });
    services::actionReply(q.m, q.ctx, st, "问答回复冷却已设置为 " + std::to_string(seconds) + " 秒", q.ev);
    return;
  }
  const auto mentions = q.ev.Mentions();
  // Handled before the target is parsed, since listing takes no argument and a QQ number here is
  // an error.
  if (op == QAOp::kSkipList) {
    if (!services::noCommandArguments(q.cmd.Arguments, mentions)) {
      q.say("格式：查看跳过问答");
      return;
    }
    json settings = services::groupModuleSettingsFor(q.m, q.ev.SelfID, q.ev.GroupID, "qa");
    std::vector<std::string> list;
    if (auto it = settings.find("skip_qqs"); it != settings.end()) list = stringsAny(*it);
    for (auto& qq : list) qq = sdk::WithoutMentionMarkers(qq);
    q.say(services::listReply("跳过问答名单", list));
    return;
  }
  auto target = services::exactTargetArgument(q.cmd.Arguments, mentions);
  if (!target) {
    q.say("格式：" + c + "QQ号，或" + c + " @成员");
    return;
  }
  // Only kSkipAdd and kSkipDelete get this far, so one flag tells them apart.
  services::actionReply(q.m, q.ctx, editSkipList(q, *target, op == QAOp::kSkipAdd), "跳过问答名单已更新", q.ev);
}

}  // namespace

bool handleQACommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const QACommand* found = nullptr;
  for (const auto& row : kQACommands) {
    if (row.name == cmd.Canonical) found = &row;
  }
  if (!found) return false;
  const bool global = cmd.Canonical.find("全局") != std::string::npos;
  // The cooldown and skip commands have no 全局 in their names, so they stop here too and
  // settingsCommand can rely on a group id.
  if (!global && ev.GroupID.empty()) {
    services::reply(m, ctx, "本群问答只能在目标群内配置", ev);
    return true;
  }
  // Done before any rule is read, since owns() filters by bot and group.
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  const Context q{m, ctx, ev, cmd, global ? "global-qa" : "qa"};
  const auto& store = m.suiteStore();
  // Settings commands leave before the store check because they go through the group record
  // functions and not through this store pointer.
  switch (found->op) {
    case QAOp::kCooldown:
    case QAOp::kSkipAdd:
    case QAOp::kSkipDelete:
    case QAOp::kSkipList:
      settingsCommand(q, found->op);
      return true;
    default:
      break;
  }
  if (!store) {
    q.say("操作失败：数据存储不可用");
    return true;
  }
  switch (found->op) {
    case QAOp::kAdd:
      addRule(q, *store);
      break;
    case QAOp::kDelete:
      deleteRules(q, *store, false);
      break;
    case QAOp::kClear:
      deleteRules(q, *store, true);
      break;
    // kList is the one op left at this point; an op added to the enum without a case would end up
    // listing rules.
    default:
      listRules(q, *store);
      break;
  }
  return true;
}

}  // namespace plugin::chatconfig

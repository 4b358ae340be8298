/*
 * Turns a commands text into JSON command rows and decides which permission word a command name
 * gets. parseDefaultCommands collects one section at a time from the lines of ParseDefaultText and
 * emits its row when the next header, or the end of the text, closes it. A section that names no
 * permission is passed to DefaultCommandPermissionFor, which looks in the map read from the
 * embedded text, then in the fixed word tables, then falls back to the highest level. The lookup
 * tables are function-local statics, built on first use and only read afterwards, so concurrent
 * callers need no lock.
 */
#include "suite/default_commands.h"

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "suite/default_text.h"

namespace suite {
namespace {

// 35
constexpr std::string_view kMemberCommands[] = {
    "签到", "我的签到", "我的馒头", "兑换馒头", "兑换头衔", "更新日志", "运行状态", "我的状态",
    "本群设置", "查权限", "取码", "反码", "我的警告", "我要留言", "发言周榜", "发言统计",
    "今日发言", "本月发言", "本年发言", "我的发言", "查发言", "本群统计", "查看今日打卡", "查看昨日打卡",
    "查看打卡统计", "ping", "超级ping", "语音包", "随机骂人", "绿茶语音", "撒娇语音", "随机梗音",
    "随机唱歌", "我的邀请", "邀请排行",
};

// 213
constexpr std::string_view kDeputyOwnerCommands[] = {
    "开启入群欢迎", "关闭入群欢迎", "开启入群语音", "关闭入群语音", "开启引用模式", "关闭引用模式", "开启入群私聊", "关闭入群私聊",
    "开启退群提示", "关闭退群提示", "开启被踢提示", "关闭被踢提示", "开启入群邮件", "关闭入群邮件", "开启退群邮件", "关闭退群邮件",
    "设置新人欢迎", "设置入群私聊", "设置退群提示", "设置被踢提示", "设置上管提示", "设置下管提示", "设置新人语音", "设置入群邮件",
    "设置退群邮件", "开启上管提示", "关闭上管提示", "开启下管提示", "关闭下管提示", "开启退群拉黑", "关闭退群拉黑", "开启被踢拉黑",
    "关闭被踢拉黑", "加黑", "删黑", "查黑", "查看黑名单", "清空黑名单", "加白", "删白",
    "查白", "查看白名单", "清空白名单", "加撤回词", "加禁言词", "加踢人词", "加警告词", "删撤回词",
    "删禁言词", "删踢人词", "删警告词", "查看撤回词", "查看禁言词", "查看踢人词", "查看警告词", "清空撤回词",
    "清空禁言词", "清空踢人词", "清空警告词", "设定禁言词时间", "设定警告词时间", "设定警告次数", "设定警告处理禁言", "设定警告处理踢出",
    "警告", "清空警告", "查警告", "开启二维码监控", "关闭二维码监控", "开启二维码撤回", "关闭二维码撤回", "开启二维码禁言",
    "关闭二维码禁言", "开启二维码踢出", "关闭二维码踢出", "开启号码撤回", "关闭号码撤回", "开启图片撤回", "关闭图片撤回", "开启卡片撤回",
    "关闭卡片撤回", "开启红包撤回", "关闭红包撤回", "开启签到撤回", "关闭签到撤回", "开启链接撤回", "关闭链接撤回", "开启被踢撤回",
    "关闭被踢撤回", "开启退群撤回", "关闭退群撤回", "设置入群同意", "设置入群拒绝", "设置入群询问", "设置入群忽略", "设置拒绝理由",
    "设置入群等级", "设置验证码限时", "开启等级审核", "关闭等级审核", "开启入群验证码", "关闭入群验证码", "免验证", "加名片词",
    "删名片词", "查看名片词", "清空名片词", "切换名片词禁言", "切换名片词踢出", "开启改名提醒", "关闭改名提醒", "清空名片缓存",
    "设置回复冷却", "精确问", "正则问", "模糊问", "删除问答", "查看本群问答", "清空本群问答", "添加跳过问答",
    "删除跳过问答", "查看跳过问答", "踢出", "强踢", "解禁", "全群禁言", "全群解禁", "禁言列表",
    "一键解禁", "禁言", "撤回", "通知", "发布公告", "召唤全体", "召唤管理", "清空发言",
    "开启群撤回", "关闭群撤回", "开启群禁言", "关闭群禁言", "开启针对撤回", "关闭针对撤回", "开启针对禁言", "关闭针对禁言",
    "设定针对禁言时间", "加定时", "加循环", "设置全体禁言", "设置全体解禁", "查看任务", "删任务", "清空任务",
    "开启留言功能", "关闭留言功能", "添加通知人", "删除通知人", "查看通知人", "清空通知人", "查看留言", "清空留言",
    "删除留言", "查未发言", "清理未发言", "通知未发言", "设置通知内容", "查异常群成员", "开启语音系统", "关闭语音系统",
    "开启整点报时", "关闭整点报时", "切换报时文字", "切换报时语音", "设置休息小时", "开启撤回自身", "关闭撤回自身", "设置撤回时间",
    "设置撤回机器", "查看邀请", "清空邀请", "清空邀请数据", "开启刷屏监控", "关闭刷屏监控", "设置刷屏时间", "设置刷屏数量",
    "设置刷屏处理", "设置刷屏禁言", "开启撤回通知", "关闭撤回通知", "开启防撤通知", "关闭防撤通知", "设置撤回通知", "清空撤回通知",
    "开启冷却", "关闭冷却", "设置冷却", "开启入群发馒头", "关闭入群发馒头", "设置入群价值", "设置入群提示", "设置入群发放上限",
    "开启邀请发馒头", "关闭邀请发馒头", "设置邀请人数", "设置邀请价值", "设置邀请提示", "设置邀请发放上限", "开启签到发馒头", "关闭签到发馒头",
    "开启金币换馒头", "关闭金币换馒头", "设置签到价值", "设置签到提示", "设置签到发放上限",
};

// 13
constexpr std::string_view kGroupOwnerCommands[] = {
    "改头衔", "上群管理", "下群管理", "开启签到", "关闭签到", "清空签到数据", "设置签到金币", "设置头衔金币",
    "操作金币", "操作积分", "奖励全体金币", "扣除全体金币", "查看馒头",
};

// 9
constexpr std::string_view kSuperAdminCommands[] = {
    "开启群管", "关闭群管", "远程禁", "远程解", "远程踢", "远程说", "查看钱包", "加馒头",
    "扣馒头",
};

// 8
constexpr std::string_view kShopSuperAdminCommands[] = {
    "开启本群商店", "关闭本群商店", "上架", "下架", "修改价格", "修改名称", "修改说明", "添加卡密",
};

// 4
constexpr std::string_view kShopMemberCommands[] = {
    "兑换商品", "商店列表", "兑换历史", "重发兑换",
};

// 3
constexpr std::string_view kCardLikeSuperAdminCommands[] = {
    "开启名片点赞", "关闭名片点赞", "设置名片点赞次数",
};

// 2
constexpr std::string_view kCardLikeMemberCommands[] = {
    "名片点赞", "查询名片",
};

// 50
constexpr std::string_view kRetiredCommands[] = {
    "设置加我", "更新菜单", "更新群管", "查任务", "翻译", "好友列表", "备案查询", "拦截检测",
    "收录查询", "重启框架", "开启超管监控", "关闭超管监控", "监控群列表", "清空监控群", "删监控群", "加监控群",
    "关闭群主监控", "开启群主监控", "查管理记录", "改昵称", "改签名", "改头像", "改性别", "撤回自身总开",
    "撤回自身总关", "开启新人改名片", "关闭新人改名片", "一键改名片", "一键改前缀", "停止一键任务", "开启锁定名片", "关闭锁定名片",
    "开启锁定前缀", "关闭锁定前缀", "设置名片前缀", "改名片", "退群", "切换文字", "切换图片", "开启图片监控",
    "关闭图片监控", "设置未发言踢出", "开启入群公告阅读", "关闭入群公告阅读", "我的积分", "查询积分", "积分签到", "积分转让",
    "积分抽奖", "申请头衔",
};

using WordTable = std::unordered_map<std::string_view, std::string_view>;

// The fixed tables folded into one map in lookup order, so the first table
// that names a command decides its word.
const WordTable& fixedPermissions() {
  // Keys and words are views of string literals, so the map can hold them without copies for the
  // life of the program.
  static const WordTable table = [] {
    WordTable t;
    auto add = [&t](const auto& names, std::string_view word) {
      // emplace leaves an existing key untouched, which is what makes the order of the add calls
      // below the order of precedence; assigning with t[n] would let the last table win instead.
      for (std::string_view n : names) t.emplace(n, word);
    };
    add(kMemberCommands, kPermissionMember);
    add(kDeputyOwnerCommands, kPermissionDeputyOwner);
    add(kGroupOwnerCommands, kPermissionGroupOwner);
    add(kSuperAdminCommands, kPermissionSuperAdmin);
    add(kShopSuperAdminCommands, kPermissionSuperAdmin);
    add(kShopMemberCommands, kPermissionMember);
    add(kCardLikeSuperAdminCommands, kPermissionSuperAdmin);
    add(kCardLikeMemberCommands, kPermissionMember);
    return t;
  }();
  return table;
}

// One section while it is being read. An empty custom or permission means the text gave none, and
// the close step of parseDefaultCommands fills it in.
struct CommandSection {
  std::string original;
  std::string custom;
  std::string permission;
};

// Copies the fields as they stand and fills in no defaults, so custom and permission must be
// settled before the call. source_key repeats the original name and so stays the same when
// custom_command differs.
nlohmann::json commandRow(const CommandSection& s) {
  nlohmann::json row = nlohmann::json::object();
  row["original_command"] = s.original;
  row["custom_command"] = s.custom;
  row["scope"] = "全局";
  row["permission"] = s.permission;
  row["enabled"] = true;
  row["source"] = kDefaultCommandSource;
  row["source_key"] = s.original;
  row["permission_contract"] = kPermissionContract;
  return row;
}

}  // namespace

const std::vector<std::string_view>& retiredCommands() {
  static const std::vector<std::string_view> v(std::begin(kRetiredCommands), std::end(kRetiredCommands));
  return v;
}

// Matches the whole name exactly and does not trim, so callers trim first, as parseDefaultCommands
// does: "退群" is found, " 退群" and "退群提示" are not.
bool isRetiredCommand(std::string_view name) {
  static const std::unordered_map<std::string_view, bool> set = [] {
    std::unordered_map<std::string_view, bool> m;
    for (std::string_view n : kRetiredCommands) m.emplace(n, true);
    return m;
  }();
  return set.count(name) > 0;
}

// The transparent comparator std::less<> lets DefaultCommandPermissionFor search with a
// string_view without building a std::string for each lookup.
const std::map<std::string, std::string, std::less<>>& embeddedCommandPermissions() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    std::string current;
    for (const auto& line : ParseDefaultText(DefaultCommandsText())) {
      if (line.kind == DefaultTextLine::Kind::Header) {
        current = line.name;
        continue;
      }
      // A permission line ahead of the first header has no command to belong to and is skipped.
      if (line.name != "权限" || current.empty()) continue;
      std::string_view word = base::TrimSpace(line.value);
      // A blank word is not stored, so such a command falls through to the fixed tables. Of
      // several non-blank words for one name, the last one wins, even across two sections with the
      // same header.
      if (!word.empty()) t[current] = std::string(word);
    }
    return t;
  }();
  return table;
}

// The embedded text comes first so that it can override a fixed table. A name found in neither
// place gets the highest level, so a command added without a permission starts out restricted
// instead of open to all members.
std::string DefaultCommandPermissionFor(std::string_view name) {
  const std::string_view key = base::TrimSpace(name);
  const auto& embedded = embeddedCommandPermissions();
  if (auto it = embedded.find(key); it != embedded.end()) return it->second;
  const auto& fixed = fixedPermissions();
  if (auto it = fixed.find(key); it != fixed.end()) return std::string(it->second);
  return std::string(kPermissionPluginOwner);
}

// Sections are not merged by name: two headers with the same name give two rows. Lines ahead of
// the first header are collected into current but discarded, because open is still false when the
// first header calls close.
std::vector<nlohmann::json> parseDefaultCommands(std::string_view text) {
  std::vector<nlohmann::json> rows;
  CommandSection current;
  bool open = false;
  auto close = [&] {
    if (open) {
      const std::string_view original = base::TrimSpace(current.original);
      // An unnamed or retired section is dropped here together with its lines.
      if (!original.empty() && !isRetiredCommand(original)) {
        if (base::TrimSpace(current.custom).empty()) current.custom = current.original;
        // This default comes from the embedded text and the fixed tables even when another text is
        // being parsed; a permission given by another section of that text has no influence on it.
        if (base::TrimSpace(current.permission).empty()) {
          current.permission = DefaultCommandPermissionFor(current.original);
        }
        rows.push_back(commandRow(current));
      }
    }
    // The reset also runs for dropped sections; otherwise their custom name or permission would
    // leak into the next command.
    current = CommandSection{};
    open = false;
  };
  for (const auto& line : ParseDefaultText(text)) {
    if (line.kind == DefaultTextLine::Kind::Header) {
      close();
      current.original = line.name;
      open = true;
      continue;
    }
    if (line.name == "权限") {
      // The last line wins, and a blank one clears an earlier word, so the section gets the
      // default permission at close.
      current.permission = std::string(base::TrimSpace(line.value));
    } else if (line.name == "新指令") {
      // The value is decoded first, so a new name may contain escaped characters: "&#91;群主&#93;"
      // becomes "[群主]".
      current.custom = decodeLegacyMenuResponse(line.value);
    }
  }
  // No header follows the last section, so without this call its row would be missing.
  close();
  return rows;
}

// Building this static runs DefaultCommandPermissionFor and thereby the two permission tables. The
// dependency must stay one-way: a table initializer that called back into this function would
// re-enter an unfinished static, which is undefined behaviour.
std::vector<nlohmann::json> DefaultGlobalCommands() {
  // The embedded text never changes, so it is parsed once; callers get copies.
  static const std::vector<nlohmann::json> parsed = parseDefaultCommands(DefaultCommandsText());
  return parsed;
}

}  // namespace suite

// The fixed page tables of the console catalog.
#include <utility>

#include "suite/catalog.h"

namespace suite {
namespace {

constexpr std::string_view kNative = "native";
constexpr std::string_view kMultiLine = "支持直接换行";
constexpr std::string_view kQQList = "多个 QQ 用空格分隔";
constexpr std::string_view kAudio = "音频路径或 http(s) 地址";
constexpr std::string_view kUnlimited = "0 为不限";
constexpr std::string_view kGrantPrompt = "自定义发放提示内容";

// Covers the plain inputs. Options stays empty and Secret stays false, so a caller who needs
// either sets it on the returned value. Without a placeholder argument the string stays empty and
// writeField omits that member.
Field field(std::string_view key, std::string_view label, std::string_view type,
            std::string_view placeholder = {}) {
  Field f;
  f.Key = key;
  f.Label = label;
  f.Type = type;
  f.Placeholder = placeholder;
  return f;
}

Field toggle(std::string_view key, std::string_view label) { return field(key, label, "switch"); }

// The options are taken by value and moved in, so they are not copied again here. In an entry such
// as "mute|禁言" the value is mute and the label is 禁言.
Field select(std::string_view key, std::string_view label, std::vector<std::string> options) {
  Field f = field(key, label, "select");
  f.Options = std::move(options);
  return f;
}

// Sets the text members and the runtime; Fields, Columns, Variables, GroupMenus and SettingsKey
// stay empty for later steps. All parameters have the same type, so swapped arguments still
// compile: kind comes before description here, though the struct and the JSON have them the other
// way round.
Module page(std::string_view id, std::string_view section, std::string_view title, std::string_view kind,
            std::string_view description) {
  Module m;
  m.ID = id;
  m.Section = section;
  m.Title = title;
  m.Description = description;
  m.Kind = kind;
  m.Runtime = kNative;
  return m;
}

// Ties the page to kFeatureSection, the value alignMenuFeatureCatalog filters on. It drops such
// pages from its input, so a feature page placed in the system list would vanish from the catalog.
Module feature(std::string_view id, std::string_view title, std::string_view kind, std::string_view description) {
  return page(id, kFeatureSection, title, kind, description);
}

}  // namespace

// The order of the push_back calls is the order of the catalog, and tests rely on positions such
// as 3 for join-email. Pages with columns or fields are filled in a local first and then moved,
// after which the local must not be read.
std::vector<Module> systemCatalogPages() {
  std::vector<Module> pages;
  pages.push_back(page("dashboard", "概览", "运行概览", "dashboard", "机器人、群组、授权与功能运行状态"));
  pages.push_back(
      page("plugin-home", "插件管理", "插件首页", "plugin_home", "按框架 QQ 独立管理账号行为与管理权限"));

  Module auth = page("group-authorizations", "插件管理", "授权系统", "table", "分群授权、群主、副群主与静默模式管理");
  auth.Columns = {"group_id", "group_name", "owner_qq", "deputy_owner_qq", "enabled"};
  pages.push_back(std::move(auth));

  Module email = page("join-email", "插件管理", "入群邮件", "form",
                      "保存邮件信息即启用，清空全部信息并保存即停用；邮件正文使用入群提示中的入群邮件内容");
  // Built apart from its siblings because field() has no parameter for Secret. This is the one
  // field in the catalog with the flag set, and a test counts exactly one.
  Field password = field("password", "邮箱授权码", "password", "留空保持现有授权码");
  password.Secret = true;
  // The move spares a copy into the braced list only; assigning an initializer list to a vector
  // still copies its elements. The password stands at index 3, where the test looks for it.
  email.Fields = {
      field("smtp_host", "SMTP 地址", "text", "smtp.example.com"),
      field("smtp_port", "端口", "number", "465"),
      field("sender", "发件邮箱", "text", "bot@example.com"),
      std::move(password),
      field("sender_name", "发信昵称", "text", "Quorlin群管"),
      field("groups", "指定群号", "tags", "留空为全部"),
  };
  pages.push_back(std::move(email));

  Module menus = page("menu-management", "菜单系统", "菜单自定义", "table", "全局群内菜单、触发指令与显示顺序");
  menus.Columns = {"name", "command", "permission", "response", "enabled", "sort"};
  pages.push_back(std::move(menus));

  Module commands = page("command-customization", "菜单系统", "指令自定义", "table", "全局修改内置指令名称与触发权限");
  commands.Columns = {"original_command", "custom_command", "permission", "enabled"};
  pages.push_back(std::move(commands));

  Module prompts = page("prompt-customization", "菜单系统", "提示自定义", "table", "全局修改指令执行后的提示内容");
  prompts.Columns = {"command", "prompt", "enabled"};
  pages.push_back(std::move(prompts));

  Module services = page("services", "对接框架", "服务管理", "table",
                         "按Velmora NT SDK 的地址和端口参数对接框架服务，支持当前节点切换与连接状态");
  services.Columns = {"name", "host", "port", "token_configured", "current", "status", "last_error", "note"};
  pages.push_back(std::move(services));

  Module accounts =
      page("accounts", "对接框架", "账号列表", "accounts", "从当前Velmora NT 框架节点实时获取全部 QQ 与运行状态");
  accounts.Columns = {"self_id", "nickname", "framework_status", "online_duration_seconds", "extra_info"};
  pages.push_back(std::move(accounts));

  pages.push_back(
      page("online-update", "系统", "在线更新", "updater", "检查自有服务器更新源、校验下载并安全替换当前程序"));

  Module tasks = page("task-executions", "系统", "任务记录", "task_history",
                      "查看定时、循环、报时和群发任务的成功、重试与失败结果");
  tasks.Columns = {"executed_at", "task_kind", "task_name", "self_id", "groups",     "status",
                   "attempted",   "succeeded", "failed",    "attempts", "last_error"};
  pages.push_back(std::move(tasks));

  // The page that lists variables offers none itself: the test expects its JSON to have no
  // variables member.
  Module variables = page("variables", "系统", "变量列表", "variables", "集中查看、搜索和复制全部消息变量");
  variables.Columns = {"name", "description", "usage"};
  pages.push_back(std::move(variables));

  // With no list set, this page serialises to just six members: id, section, title, description,
  // kind and runtime.
  pages.push_back(page("operation-logs", "系统", "操作日志", "logs", "控制台配置与数据变更审计"));
  return pages;
}

// A page added here needs an entry in featureGroupMenus under the same ID, or its JSON lacks
// group_menus and a test fails. Another test looks up the field keys in the default settings, so a
// new key needs a default as well.
std::vector<Module> menuAlignedFeatureModules() {
  std::vector<Module> pages;

  Module join = feature("join-switches", "入群提示", "form",
                        "对应入群欢迎、私聊、退群、被踢、上下管理及邮件开关与内容指令");
  // Nine switches come first, then nine contents. private_content is the one key the defaults test
  // skips. The two admin texts have no placeholder, so their JSON has no such member.
  join.Fields = {
      toggle("join_welcome", "入群欢迎"),
      toggle("join_voice", "入群语音"),
      toggle("join_private", "入群私聊"),
      toggle("leave_tip", "退群提示"),
      toggle("kick_tip", "被踢提示"),
      toggle("admin_set_tip", "上管提示"),
      toggle("admin_unset_tip", "下管提示"),
      toggle("join_email", "入群邮件"),
      toggle("leave_email", "退群邮件"),
      field("welcome_content", "新人欢迎内容", "textarea", kMultiLine),
      field("private_content", "入群私聊内容", "textarea", kMultiLine),
      field("voice_content", "新人语音资源", "text", "音频文件路径或 http(s) 地址"),
      field("leave_content", "退群提示内容", "textarea", kMultiLine),
      field("kick_content", "被踢提示内容", "textarea", kMultiLine),
      field("admin_set_content", "上管提示内容", "textarea"),
      field("admin_unset_content", "下管提示内容", "textarea"),
      field("join_email_content", "入群邮件内容", "textarea", kMultiLine),
      field("leave_email_content", "退群邮件内容", "textarea", kMultiLine),
  };
  pages.push_back(std::move(join));

  Module lists = feature("lists", "黑白名单", "table", "通过右上角当前群号切换本群或全局黑白名单；保存即生效，删除即停用");
  // A table page may fill both lists: Fields describes its settings form, Columns its rows.
  lists.Fields = {toggle("leave_blacklist", "退群自动拉黑"), toggle("kick_blacklist", "被踢自动拉黑")};
  lists.Columns = {"qq", "list_type", "note"};
  pages.push_back(std::move(lists));

  Module media = feature("media-policy", "撤回系统", "form",
                         "只对应群内“撤回系统”菜单：配置二维码、消息类型及成员退群、被踢后的自动撤回规则；"
                         "踢人、禁言等手动操作属于独立的“群管系统”菜单");
  // Two switches share a source line, but the list is flat and reads left to right: qr_monitor,
  // qr_recall, qr_mute, qr_kick and so on.
  media.Fields = {
      toggle("qr_monitor", "二维码监控"),   toggle("qr_recall", "二维码撤回"),
      toggle("qr_mute", "二维码禁言"),      toggle("qr_kick", "二维码踢出"),
      toggle("recall_image", "图片撤回"),   toggle("recall_redpacket", "红包撤回"),
      toggle("recall_ark", "卡片撤回"),     toggle("recall_sign", "签到撤回"),
      toggle("recall_link", "链接撤回"),    toggle("recall_number", "号码撤回"),
      toggle("kick_recall", "被踢撤回"),    toggle("leave_recall", "退群撤回"),
  };
  pages.push_back(std::move(media));

  Module review = feature("review", "入群审核", "form", "对应入群同意、询问、拒绝、忽略、拒绝理由及人机验证指令");
  // The test takes the action select by index 0 and compares its options in order, so both orders
  // matter. The range 1-255 is only hint text: Field has no member for limits, so nothing here
  // enforces it.
  review.Fields = {
      select("action", "申请处理方式", {"ignore|忽略", "approve|同意", "ask|询问", "reject|拒绝"}),
      toggle("level_check_enabled", "启用等级审核"),
      field("min_level", "最低 QQ 等级", "number", "1-255"),
      field("timeout_minutes", "验证码限时（分钟）", "number", "5"),
      field("exempt_qqs", "免验证 QQ", "tags", kQQList),
      field("reject_reason", "拒绝理由", "textarea", "拒绝入群申请时发送"),
      toggle("captcha_enabled", "入群验证码"),
  };
  pages.push_back(std::move(review));

  Module card = feature("card-management", "名片管理", "form",
                        "集中管理名片变更、违禁名片、名片查询和点赞；Velmora NT 公共 SDK 暂不提供强制改名接口");
  card.Fields = {
      toggle("rename_notice", "改名提醒"),
      field("forbidden_words", "违禁名片词", "text", "多个词用空格分隔，例如：广告 兼职"),
      select("violation_action", "违禁名片处理", {"mute|禁言", "kick|踢出"}),
      toggle("like_enabled", "启用名片点赞"),
      field("max_like_count", "单次最大点赞数", "number", "1-20"),
  };
  pages.push_back(std::move(card));

  Module qa = feature("qa", "问答系统", "table", "支持本群和全局的精确、正则、包含问答；精确规则优先匹配");
  qa.Fields = {field("cooldown_seconds", "回复冷却（秒）", "number", "0 表示关闭"),
               field("skip_qqs", "跳过问答 QQ", "tags", kQQList)};
  qa.Columns = {"question", "match_type", "response"};
  pages.push_back(std::move(qa));

  Module scheduled = feature("scheduled", "定时任务", "table", "支持定时、循环任务，以及全体禁言和全体解禁任务");
  // No Fields are set, so the JSON has no fields member, which the test checks for this page.
  scheduled.Columns = {"name", "task_type", "schedule", "interval_seconds", "groups", "content", "enabled"};
  pages.push_back(std::move(scheduled));

  Module ads = feature("advertising", "监控系统", "table", "选择具体群配置本群监控；选择全局配置管理所有群共享的监控规则");
  // Mute lengths here are labelled in minutes, while the column below is named mute_seconds: ten
  // minutes is 10 in one and 600 in the other.
  ads.Fields = {
      field("mute_minutes", "禁言词时间（分钟）", "number", "10"),
      field("warning_mute_minutes", "警告词时间（分钟）", "number", "10"),
      field("warning_threshold", "警告次数", "number", "3"),
      select("warning_action", "警告处理", {"mute|禁言", "kick|踢出"}),
  };
  ads.Columns = {"pattern", "match_type", "action", "mute_seconds", "groups", "enabled"};
  pages.push_back(std::move(ads));

  Module feedback = feature("feedback-settings", "留言反馈", "form", "对应留言功能开关、留言查询删除清空及通知人管理");
  feedback.Fields = {toggle("enabled", "启用留言功能"), field("notify_qqs", "留言通知人", "tags", kQQList)};
  pages.push_back(std::move(feedback));

  Module inactive = feature("inactive-members", "潜水管理", "inactive_members",
                            "对应查未发言、通知未发言、清理未发言、查异常群成员和设置通知内容指令");
  inactive.Fields = {field("notification", "未发言通知内容", "textarea",
                           "对应：设置通知内容+文本，输入完成后退出编辑自动保存")};
  pages.push_back(std::move(inactive));

  Module voice = feature("voice-system", "语音系统", "form",
                         "通过Velmora NT 语音上传接口发送随机骂人、绿茶、撒娇、梗音和歌曲资源");
  // After the main switch and the root directory come five pairs, a switch followed by the tags
  // list of its resources. Keep each pair together, since only the order and the key names link
  // the two.
  voice.Fields = {
      toggle("enabled", "启用语音系统"),
      field("voice_directory", "语音资源根目录", "text", "服务器上的语音目录"),
      toggle("random_insult", "随机骂人"),
      field("insult_resources", "随机骂人资源", "tags", kAudio),
      toggle("green_tea", "绿茶语音"),
      field("green_tea_resources", "绿茶语音资源", "tags", kAudio),
      toggle("coquetry", "撒娇语音"),
      field("coquetry_resources", "撒娇语音资源", "tags", kAudio),
      toggle("random_meme", "随机梗音"),
      field("meme_resources", "随机梗音资源", "tags", kAudio),
      toggle("random_song", "随机唱歌"),
      field("song_resources", "随机唱歌资源", "tags", kAudio),
  };
  pages.push_back(std::move(voice));

  Module hourly = feature("hourly", "语音报时", "form", "对应群内“语音报时”菜单的整点报时开关、文字/语音模式和休息小时设置");
  // The hint marks voice_base_url as required in voice mode. Field has no flag for that, so the
  // catalog states the rule only in this text.
  hourly.Fields = {
      toggle("enabled", "启用整点报时"),
      select("mode", "报时模式", {"text|文字", "voice|语音"}),
      field("rest_hours", "休息小时", "tags", "例如 12 13 14"),
      field("voice_base_url", "插件公网地址", "text", "例如 https://bot.example.com；语音模式必填"),
  };
  pages.push_back(std::move(hourly));

  Module self_recall = feature("self-recall", "自身撤回", "form", "按群独立配置自身撤回开关、撤回时间及附加机器人 QQ");
  self_recall.Fields = {
      toggle("enabled", "本群自身撤回"),
      field("delay_seconds", "撤回延迟（秒）", "number", "30"),
      field("bot_qqs", "附加撤回机器人 QQ", "tags", kQQList),
  };
  pages.push_back(std::move(self_recall));

  Module points = feature("points", "签到系统", "form", "对应签到开关、签到金币、全体金币奖扣和头衔兑换");
  // sign_points is a text input, not a number, because a value like 1|5 holds two numbers and a
  // bar.
  points.Fields = {
      toggle("sign_in", "允许签到"),
      field("sign_points", "签到金币", "text", "例如 1|5"),
      field("title_cost", "兑换头衔金币", "number", "100"),
  };
  pages.push_back(std::move(points));

  Module invites = feature("invites", "邀请统计", "table", "对应我的邀请、邀请排行、查看邀请、清空个人邀请和清空全部数据");
  invites.Columns = {"group_id", "inviter", "invitee", "joined_at", "status"};
  pages.push_back(std::move(invites));

  Module spam = feature("anti-spam", "刷屏检测", "form", "对应刷屏监控开关、检测时间、消息数量、处理方式和禁言时间");
  spam.Fields = {
      toggle("enabled", "启用刷屏监控"),
      field("window_seconds", "检测时间（秒）", "number", "5"),
      field("max_messages", "触发消息数量", "number", "3"),
      select("action", "刷屏处理", {"warn|警告", "mute|禁言", "kick|踢出"}),
      field("mute_minutes", "刷屏禁言（分钟）", "number", "10"),
  };
  pages.push_back(std::move(spam));

  Module recall = feature("recall-notice", "撤回通知", "form", "对应撤回通知、防撤通知、通知人设置和清空通知人");
  // An empty notify_qqs has a meaning of its own, given in the hint: the group owner is notified.
  recall.Fields = {
      toggle("enabled", "启用撤回通知"),
      toggle("anti_recall_enabled", "启用防撤通知"),
      field("notify_qqs", "通知 QQ", "tags", "留空默认通知群主"),
  };
  pages.push_back(std::move(recall));

  Module store = feature("points-store", "商店系统", "table",
                         "使用签到系统金币兑换卡密；后台创建商品，群内按数字 ID 操作，卡密通过私聊添加和交付");
  store.Columns = {"display_id", "name", "description", "price", "card_count", "enabled"};
  pages.push_back(std::move(store));

  Module cooldown = feature("command-cooldown", "发送冷却", "form", "对应冷却开关和冷却秒数；冷却期内拒绝重复执行并提示剩余时间");
  cooldown.Fields = {toggle("enabled", "启用发送冷却"), field("seconds", "冷却时间（秒）", "number", "3")};
  pages.push_back(std::move(cooldown));

  Module mantou = feature("mantou", "馒头系统", "form", "插件内虚拟馒头奖励与兑换，不调用支付、提现或第三方网关");
  // Join, invite and sign-in rewards repeat one pattern of enabled, value, limit and prompt. The
  // limits share a hint that 0 means unlimited, so 0 there is no way to turn a reward off; that is
  // what the enabled switches are for.
  mantou.Fields = {
      toggle("join_enabled", "入群发馒头"),
      field("join_value", "入群奖励馒头", "number", "1"),
      field("join_limit", "每日入群奖励次数上限", "number", kUnlimited),
      field("join_prompt", "入群发放提示", "textarea", kGrantPrompt),
      toggle("invite_enabled", "邀请发馒头"),
      field("invite_count", "每邀请人数要求", "number", "1"),
      field("invite_value", "邀请奖励馒头", "number", "1"),
      field("invite_limit", "每日邀请奖励次数上限", "number", kUnlimited),
      field("invite_prompt", "邀请发放提示", "textarea", kGrantPrompt),
      toggle("sign_enabled", "签到直接发馒头"),
      toggle("coin_exchange_enabled", "金币兑换馒头"),
      field("sign_value", "签到奖励馒头", "number", "1"),
      field("sign_limit", "每日签到奖励次数上限", "number", kUnlimited),
      field("sign_prompt", "签到发放提示", "textarea", kGrantPrompt),
  };
  pages.push_back(std::move(mantou));

  Module fun = feature("entertainment", "娱乐互动", "form", "群内猜拳和积分打劫；打劫只转移双方已有积分，不额外生成积分");
  fun.Fields = {toggle("enabled", "启用娱乐互动"), field("cooldown_seconds", "娱乐冷却（秒）", "number", "0 为关闭")};
  pages.push_back(std::move(fun));

  return pages;
}

// Copies the stored views into new strings on each call, so a caller may change its list without
// touching the table. For "advertising" the result holds two names, 本群监控 and 全局监控.
std::vector<std::string> featureGroupMenus(std::string_view page_id) {
  // Static, so the table is built once, on the first call, and the language makes that first build
  // thread-safe. The views point at string literals, which live as long as the program.
  static const std::pair<std::string_view, std::vector<std::string_view>> kMenus[] = {
      {"join-switches", {"入群开关", "提示系统"}},
      {"lists", {"黑白名单"}},
      {"media-policy", {"撤回系统"}},
      {"review", {"入群审核"}},
      {"card-management", {"名片管理"}},
      {"qa", {"问答系统"}},
      {"scheduled", {"定时任务"}},
      {"advertising", {"本群监控", "全局监控"}},
      {"feedback-settings", {"留言反馈"}},
      {"inactive-members", {"潜水管理"}},
      {"voice-system", {"语音系统"}},
      {"hourly", {"语音报时"}},
      {"self-recall", {"自身撤回"}},
      {"points", {"签到系统"}},
      {"invites", {"邀请统计"}},
      {"anti-spam", {"刷屏检测"}},
      {"recall-notice", {"撤回通知"}},
      {"points-store", {"商店系统"}},
      {"command-cooldown", {"发送冷却"}},
      {"mantou", {"馒头系统"}},
      {"entertainment", {"娱乐互动"}},
  };
  for (const auto& [id, menus] : kMenus) {
    // The compare is exact and the first match wins; the ids in the table are unique, so row order
    // has no effect.
    if (id == page_id) return std::vector<std::string>(menus.begin(), menus.end());
  }
  // An unknown or system id is not an error; it just has no menus.
  return {};
}

}  // namespace suite

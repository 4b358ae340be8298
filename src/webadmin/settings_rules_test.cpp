/*
 * Sends settings bodies through the checks and compares the resulting error text, character for
 * character, with the expected one. The helper check chains the field check, the steps special to
 * two modules and the whole-object check, and stops at the first error. The table test covers
 * refusals and limits through that helper, the normalisation test reads the rewritten body back
 * from it, and the last test calls the small parsers directly. Field definitions come from the
 * real catalog, so a module ID missing there fails the test that asks for it.
 */
#include "webadmin/settings_rules.h"

#include <gtest/gtest.h>

#include "suite/catalog.h"

namespace webadmin {
namespace {

using nlohmann::json;

// The catalog is built on the first call and kept in a static, so the returned reference stays
// valid for the whole run. An unknown id throws, which GoogleTest by default reports as a failure
// of the running test; the rest of that test is then not run.
const suite::Module& page(std::string_view id) {
  static const std::vector<suite::Module> pages = suite::Catalog();
  for (const auto& p : pages)
    if (p.ID == id) return p;
  throw std::runtime_error("no page " + std::string(id));
}

// The checks in the order a save runs them; "" on success.
std::string check(std::string_view module, json body, json current = json::object(), json* out = nullptr) {
  // Goes first because it rewrites body in place: the steps below then work on cleaned values,
  // such as a voice address without its outer spaces. body is a by-value copy, so the caller's
  // object stays as it was.
  if (auto err = normalizeFeatureSettingsInput(body, page(module))) return *err;
  if (module == "join-email") {
    if (auto err = validateJoinEmailSettings(body)) return *err;
  }
  // Needs current to tell an action that is being switched on from one that was on already. It has
  // no error to return, only changes to body, so it must run before body is copied to out.
  if (module == "media-policy") normalizeMediaPolicyTransition(current, body);
  if (isValidatedModule(module)) {
    // Receives the merged settings and is dropped afterwards. Because the merge includes current,
    // a bad stored value is refused even when body is empty; the field check above is never given
    // current.
    json effective;
    if (auto err = effectiveFeatureSettings(module, current, body, effective)) return *err;
  }
  // Reached only on success. After an error, out keeps whatever an earlier call put there, so a
  // caller has to assert the empty result before reading it.
  if (out) *out = body;
  return "";
}

// One case of the table. current stands last and defaults to an empty object, so only rows that
// depend on stored settings spell it out.
struct Row {
  const char* name;
  const char* module;
  json body;
  // The complete error text, or empty when the body must pass.
  std::string want;
  json current = json::object();
};

TEST(SettingsRules, EveryRuleRefusesAndAccepts) {
  // Limits are tested from both sides where it matters: 43200 minutes is 30 * 24 * 60, so 43200
  // passes and 43201 is refused, and 10000000000 shows that a value too big for 32 bits is refused
  // as well. Rows with an empty body and a stored value, such as the review action "maybe", can
  // only fail in the whole-object check, since the field check has nothing to look at. Lists are
  // written with json::array to keep them apart from the nested braces that build objects.
  const std::vector<Row> rows = {
      // field check
      {"unknown key", "review", {{"bogus", 1}}, "配置项 \"bogus\" 不属于入群审核"},
      {"unknown key on join-email", "join-email", {{"enabled", true}}, "配置项 \"enabled\" 不属于入群邮件"},
      {"tags as text", "review", {{"exempt_qqs", "1 2"}}, "免验证 QQ必须是文本列表"},
      {"tags with a number", "review", {{"exempt_qqs", json::array({"10001", 5})}}, "免验证 QQ格式无效"},
      {"tags null", "review", {{"exempt_qqs", nullptr}}, "免验证 QQ必须是文本列表"},
      {"text as number", "review", {{"reject_reason", 3}}, "拒绝理由必须是文本"},
      {"number as text", "review", {{"min_level", "5"}}, "最低 QQ 等级必须是整数"},
      {"number 5.5", "review", {{"min_level", 5.5}}, "最低 QQ 等级必须是整数"},
      {"number 5.0", "review", {{"min_level", 5.0}}, ""},
      {"select unknown", "review", {{"action", "maybe"}}, "申请处理方式选项无效"},
      {"select not text", "review", {{"action", 1}}, "申请处理方式选项无效"},
      {"switch as text", "review", {{"level_check_enabled", "true"}}, "启用等级审核必须是开关值"},
      {"qq list bad entry", "review", {{"exempt_qqs", json::array({"12a45"})}}, "QQ \"12a45\" 无效"},
      {"qq list zero", "qa", {{"skip_qqs", json::array({"000"})}}, "QQ \"000\" 无效"},
      {"bot qqs", "self-recall", {{"bot_qqs", json::array({"x"})}, {"delay_seconds", 5}}, "QQ \"x\" 无效"},
      {"hours 24", "hourly", {{"rest_hours", json::array({"24"})}}, "休息小时 \"24\" 无效，必须是 0-23"},
      {"hours -1", "hourly", {{"rest_hours", json::array({"-1"})}}, "休息小时 \"-1\" 无效，必须是 0-23"},
      // module rules
      {"qa cooldown -1", "qa", {{"cooldown_seconds", -1}}, "回复冷却必须是大于或等于 0 的整数"},
      {"qa cooldown 0", "qa", {{"cooldown_seconds", 0}}, ""},
      {"points range 5|1", "points", {{"sign_points", "5|1"}}, "签到金币必须是正整数或“最小值|最大值”"},
      {"points number stored", "points", json::object(), "签到金币必须是正整数或“最小值|最大值”",
       {{"sign_points", 1}}},
      {"points title 0", "points", {{"title_cost", 0}}, "兑换头衔金币必须大于 0"},
      {"review min 0 with check", "review", {{"level_check_enabled", true}, {"min_level", 0}},
       "最低 QQ 等级必须是 1-255；关闭等级审核时可为 0"},
      {"review min 0 without check", "review", {{"level_check_enabled", false}, {"min_level", 0}}, ""},
      {"review min 256", "review", {{"min_level", 256}}, "最低 QQ 等级必须是 1-255；关闭等级审核时可为 0"},
      {"review timeout 0", "review", {{"timeout_minutes", 0}}, "验证码限时必须大于 0"},
      {"review action stored", "review", json::object(), "申请处理方式选项无效", {{"action", "maybe"}}},
      {"hourly mode stored", "hourly", json::object(), "报时模式选项无效", {{"mode", "loud"}}},
      {"hourly url not text", "hourly", json::object(), "插件公网地址必须是文本", {{"voice_base_url", 5}}},
      {"hourly url query", "hourly", {{"voice_base_url", "https://a.example/x?y=1"}},
       "插件公网地址必须是完整的 http(s) 地址，且不能包含账号、查询参数或片段"},
      {"hourly url user", "hourly", {{"voice_base_url", "https://u:p@a.example"}},
       "插件公网地址必须是完整的 http(s) 地址，且不能包含账号、查询参数或片段"},
      {"hourly url ftp", "hourly", {{"voice_base_url", "ftp://a.example"}},
       "插件公网地址必须是完整的 http(s) 地址，且不能包含账号、查询参数或片段"},
      {"hourly voice without url", "hourly", {{"mode", "voice"}}, "语音报时必须填写 http(s) 插件公网地址"},
      {"hourly voice with url", "hourly", {{"mode", "voice"}, {"voice_base_url", "https://bot.example.com//"}}, ""},
      {"mantou join_value 0", "mantou", {{"join_value", 0}}, "入群奖励馒头范围必须是 1-1000000000"},
      {"mantou invite_count", "mantou", {{"invite_count", 1000000001}}, "每邀请人数要求范围必须是 1-1000000000"},
      {"mantou invite_value", "mantou", {{"invite_value", 0}}, "邀请奖励馒头范围必须是 1-1000000000"},
      {"mantou sign_value", "mantou", {{"sign_value", -3}}, "签到奖励馒头范围必须是 1-1000000000"},
      {"mantou join_limit", "mantou", {{"join_limit", -1}}, "每日入群奖励上限范围必须是 0-1000000000"},
      {"mantou invite_limit", "mantou", {{"invite_limit", -1}}, "每日邀请奖励上限范围必须是 0-1000000000"},
      {"mantou sign_limit", "mantou", {{"sign_limit", -1}}, "每日签到奖励上限范围必须是 0-1000000000"},
      {"spam window", "anti-spam", {{"window_seconds", 0}}, "检测时间必须大于 0"},
      {"spam messages", "anti-spam", {{"max_messages", 0}}, "触发消息数量必须大于 0"},
      {"spam mute", "anti-spam", {{"mute_minutes", 0}}, "刷屏禁言时间必须大于 0"},
      {"spam action", "anti-spam", json::object(), "刷屏处理方式选项无效", {{"action", "ban"}}},
      {"ads mute", "advertising", {{"mute_minutes", 0}}, "禁言词时间必须大于 0"},
      {"ads warning mute", "advertising", {{"warning_mute_minutes", 0}}, "警告词时间必须大于 0"},
      {"spam mute 30 days", "anti-spam", {{"mute_minutes", 43200}}, ""},
      {"spam mute beyond 30 days", "anti-spam", {{"mute_minutes", 43201}},
       "刷屏禁言时间不能超过 43200 分钟：单次禁言最长为 30 天"},
      {"ads mute 30 days", "advertising", {{"mute_minutes", 43200}, {"warning_mute_minutes", 43200}}, ""},
      {"ads mute beyond 30 days", "advertising", {{"mute_minutes", 10000000000LL}},
       "禁言词时间不能超过 43200 分钟：单次禁言最长为 30 天"},
      {"ads warning mute beyond 30 days", "advertising", {{"warning_mute_minutes", 43201}},
       "警告词时间不能超过 43200 分钟：单次禁言最长为 30 天"},
      {"ads threshold", "advertising", {{"warning_threshold", 0}}, "警告次数必须大于 0"},
      {"ads action", "advertising", json::object(), "警告处理方式选项无效", {{"warning_action", "warn"}}},
      {"self-recall 0", "self-recall", {{"delay_seconds", 0}}, "撤回延迟范围必须是 1-86400"},
      {"self-recall 86401", "self-recall", {{"delay_seconds", 86401}}, "撤回延迟范围必须是 1-86400"},
      {"voice dir url", "voice-system", {{"voice_directory", "http://x/"}}, "语音资源根目录必须是服务器本地目录"},
      {"voice resource txt", "voice-system", {{"song_resources", json::array({"a/b.txt"})}},
       "语音资源 \"a/b.txt\" 不是支持的音频文件路径或 http(s) 地址"},
      {"voice resource ok", "voice-system",
       {{"meme_resources", json::array({"a/B.MP3", "https://x.example/c.silk"})}}, ""},
      {"fun cooldown", "entertainment", {{"cooldown_seconds", 86401}}, "娱乐冷却范围必须是 0-86400"},
      {"join voice txt", "join-switches", {{"voice_content", "/a/b.txt"}},
       "新人语音资源必须是支持的本地音频路径或 http(s) 地址"},
      {"join voice ftp", "join-switches", {{"voice_content", "ftp://x/a.mp3"}},
       "新人语音资源必须是支持的本地音频路径或 http(s) 地址"},
      {"join voice dir after mp3", "join-switches", {{"voice_content", "https://x/a.mp3/"}},
       "新人语音资源必须是支持的本地音频路径或 http(s) 地址"},
      {"join voice upper mp3", "join-switches", {{"voice_content", "/a/b.MP3"}}, ""},
      {"join voice silk url", "join-switches", {{"voice_content", "https://x.example/v/a.silk"}}, ""},
      {"join voice on empty", "join-switches", {{"join_voice", true}}, "开启入群语音前必须填写新人语音资源"},
      {"join private no content", "join-switches", {{"join_private", true}}, "开启对应提示前必须填写private_content"},
      {"join welcome blank", "join-switches", {{"welcome_content", "  "}}, "开启对应提示前必须填写welcome_content"},
      {"card likes", "card-management", {{"max_like_count", 21}}, "单次最大点赞数范围必须是 1-20"},
      {"card action", "card-management", json::object(), "违禁名片处理方式选项无效", {{"violation_action", "warn"}}},
      {"cooldown seconds", "command-cooldown", {{"seconds", 0}}, "冷却时间必须大于 0"},
      {"inactive notification", "inactive-members", {{"notification", " "}}, "未发言通知内容不能为空"},
      {"recall notify stored", "recall-notice", json::object(), "撤回通知 QQ \"abc\" 无效",
       {{"notify_qqs", json::array({"abc"})}}},
      {"feedback notify stored", "feedback-settings", json::object(), "留言通知 QQ \"0\" 无效",
       {{"notify_qqs", json::array({"0"})}}},
      // join e-mail
      {"email empty", "join-email", json::object(), ""},
      {"email only name", "join-email", {{"sender_name", "Bot"}},
       "SMTP 地址格式无效，请填写域名或 IP，不要包含协议和端口"},
      {"email host with port", "join-email", {{"smtp_host", "smtp.x.com:465"}},
       "SMTP 地址格式无效，请填写域名或 IP，不要包含协议和端口"},
      {"email port", "join-email", {{"smtp_host", "smtp.x.com"}, {"smtp_port", 70000}}, "SMTP 端口必须在 1-65535 之间"},
      {"email sender", "join-email", {{"smtp_host", "smtp.x.com"}, {"smtp_port", 465}, {"sender", "not mail"}},
       "发件邮箱格式无效"},
      {"email groups", "join-email",
       {{"smtp_host", "smtp.x.com"}, {"smtp_port", 465}, {"sender", "a@x.com"}, {"groups", json::array({"g1"})}},
       "指定群号 \"g1\" 无效"},
      {"email ok", "join-email",
       {{"smtp_host", "smtp.x.com"}, {"smtp_port", 465}, {"sender", "a@x.com"}, {"groups", json::array({"10001"})}},
       ""},
  };
  for (const auto& r : rows) {
    // check takes its JSON arguments by value, so normalising one row leaves the table unchanged.
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(check(r.module, r.body, r.current), r.want) << r.name;
  }
}

TEST(SettingsRules, Normalisations) {
  // Shared by the cases below; each successful check overwrites it completely.
  json out;
  // Hours are compared as numbers, not as text: "07" becomes 7, "+3" becomes 3 and the second 12
  // is dropped. The order is numeric too, as a text sort would put "12" before "3".
  ASSERT_EQ(check("hourly", {{"rest_hours", json::array({"12", "07", "12", "+3"})}}, json::object(), &out), "");
  EXPECT_EQ(out["rest_hours"], json::array({"3", "7", "12"}));

  ASSERT_EQ(check("hourly", {{"voice_base_url", " https://bot.example.com// "}}, json::object(), &out), "");
  // Both the outer spaces and the two trailing slashes are gone.
  EXPECT_EQ(out["voice_base_url"], "https://bot.example.com");

  // Duplicates are found after trimming, so " 10001 " and "10001" count as one. The blank entry is
  // dropped without an error.
  ASSERT_EQ(check("review", {{"exempt_qqs", json::array({" 10001 ", "10001", "", "10002"})}}, json::object(), &out),
            "");
  EXPECT_EQ(out["exempt_qqs"], json::array({"10001", "10002"}));

  ASSERT_EQ(check("join-email", {{"smtp_host", "smtp.x.com"}, {"smtp_port", 465}, {"sender", "Bot Name <bot@x.com>"}},
                  json::object(), &out),
            "");
  // The display name and the angle brackets are removed, leaving the bare address.
  EXPECT_EQ(out["sender"], "bot@x.com");

  // Switching kicking and muting on together: kicking wins.
  ASSERT_EQ(check("media-policy", {{"qr_kick", true}, {"qr_mute", true}}, {{"qr_kick", false}}, &out), "");
  // Neither action was on before: qr_kick is stored as false and qr_mute is absent. The body asked
  // for muting, yet it comes back as false, and qr_monitor is added although it was not sent.
  EXPECT_EQ(out, json({{"qr_kick", true}, {"qr_mute", false}, {"qr_monitor", true}}));
  // Muting switched on while kicking was on already.
  ASSERT_EQ(check("media-policy", {{"qr_kick", true}, {"qr_mute", true}}, {{"qr_kick", true}}, &out), "");
  // Only muting is new here, so it wins and the qr_kick sent as true is turned off. The same body
  // gives the opposite result from the case above purely because current differs.
  EXPECT_EQ(out, json({{"qr_kick", false}, {"qr_mute", true}, {"qr_monitor", true}}));
  ASSERT_EQ(check("media-policy", {{"qr_recall", true}}, json::object(), &out), "");
  // The whole object is compared, so this also shows that no kick or mute key is added when
  // neither was sent.
  EXPECT_EQ(out, json({{"qr_recall", true}, {"qr_monitor", true}}));
}

TEST(SettingsRules, SmallReaders) {
  EXPECT_TRUE(strictWebInteger(json(5)).second);
  // A floating-point number counts as an integer when it has no fraction, which matches the table
  // row that accepts 5.0 for min_level.
  EXPECT_TRUE(strictWebInteger(json(5.0)).second);
  EXPECT_FALSE(strictWebInteger(json(5.5)).second);
  EXPECT_FALSE(strictWebInteger(json("5")).second);
  EXPECT_FALSE(strictWebInteger(json(true)).second);
  // 1e19 has no fraction but lies above the int64_t maximum of about 9.22e18, so it has to be
  // refused rather than converted.
  EXPECT_FALSE(strictWebInteger(json(1e19)).second);

  // A single number or two ends are accepted; equal ends such as 5|5 are a valid range, and spaces
  // around either number are ignored.
  for (const char* ok : {"1", "1|5", "5|5", " 2 | 9 "}) EXPECT_TRUE(validPositiveIntegerRange(ok)) << ok;
  // Covers zero, reversed ends, a missing end, a third part, empty text and a non-number.
  for (const char* bad : {"0", "5|1", "1|", "1|2|3", "", "a"}) EXPECT_FALSE(validPositiveIntegerRange(bad)) << bad;

  // Commas, semicolons, spaces, tabs and line breaks all separate tags; the gap in ";;" yields no
  // tag, and the second "a" is dropped. The function reads plain text, whereas the settings field
  // refuses it, as the row "tags as text" shows.
  auto tags = normalizeWebTags(json("a, b;;c\tb\n a"));
  // Stops the test here if nothing was returned, because the next line dereferences the optional.
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(normalizeWebTags(json(3)));

  EXPECT_EQ(QuoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace webadmin

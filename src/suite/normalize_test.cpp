// The start-up normalisation over whole documents: settings moves and fixed
// values, goods rows, the points-to-coins copy, and idempotence.
#include "suite/normalize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/testing_store.h"
#include "suite/group_defaults.h"
#include "suite/testing_normalize.h"

namespace suite {

using datastore::Item;
using datastore::JsonPtr;
using datastore::OperationLog;
using datastore::State;
using datastore::StoreOptions;

namespace {

using namespace suite::testing;
using namespace datastore::testing;
using nlohmann::json;

// Normalises, then checks that a second run changes nothing at all.
void normalizeTwice(State& s) {
  // The first run has to report a change, so a caller must pass a document that is not yet in its
  // final shape. Leaving out some built-in settings is enough, because filling them in counts as a
  // change.
  EXPECT_TRUE(ensureBuiltInSettingsLocked(s));
  // Taken between the two runs so that the second is judged twice: by its answer and by its
  // effect. A step that altered the document but still answered false would pass the first check
  // and fail the comparison.
  const json once = documentJSON(s);
  EXPECT_FALSE(ensureBuiltInSettingsLocked(s)) << "second run reported a change";
  EXPECT_EQ(documentJSON(s), once);
}

// Compares the whole saved file, not selected members, so a settings key, collection or migration
// flag that a start-up step adds must also be reflected here.
TEST(NormalizeTest, FreshDataFileHoldsExactlyTheBuiltInSettings) {
  TempDir dir;
  const auto path = dir.path() / "data" / "suite.json";
  StoreOptions options;
  options.normalize = ensureBuiltInSettingsLocked;
  {
    // The inner scope destroys the first store before the file is read and opened again, so the
    // two handles never overlap.
    auto store = mustOpen(path, options);
    ASSERT_TRUE(store);
  }
  json want = DefaultFeatureModuleSettings();
  // The join switch defaults come from their own function and sit under their own key, so they are
  // added to the module defaults to make up the full expected settings object.
  want[std::string(kJoinSwitchesKey)] = DefaultJoinSwitchSettings();
  json file = fileJSON(path);
  EXPECT_EQ(file["settings"], want);
  // Looking up a collection must not create it. The coin copy, for instance, leaves before it
  // touches "coin-ledger" when there are no points rows; an empty array left behind would break
  // this check.
  EXPECT_EQ(file["items"], json::object());
  EXPECT_TRUE(file["logs"].is_null());
  // The flags are set even though a fresh file has nothing to migrate. Points that appear in it
  // later are therefore not taken for old balances and copied into coins.
  EXPECT_EQ(file["migrations"], json({{"points_to_coins_v1", true}, {"retired_ghost_runtime_v1", true}}));

  const std::string bytes = readText(path);
  auto again = mustOpen(path, options);
  ASSERT_TRUE(again);
  // Revision 0 on a newly opened handle means that this open saved nothing; the byte comparison
  // after it confirms the same from the file's side.
  EXPECT_EQ(again->Revision(), 0u);
  EXPECT_EQ(readText(path), bytes);
}

// One table row for the settings test. `want` is matched member by member, so defaults that the
// run fills in beside the listed members are not checked; what must disappear has to be named in
// `gone`.
struct SettingsCase {
  const char* name;
  json settings;                  // stored before the open
  json want;                      // settings key -> members that must hold these values
  std::vector<std::string> gone;  // "key" or "key/member" that must be absent
};

TEST(NormalizeTest, SettingsMovesAndFixedValues) {
  // Nested braces whose entries all are pairs starting with a string become JSON objects. An empty
  // document therefore has to be written as json::object(), since bare braces would give null.
  const std::vector<SettingsCase> cases = {
      {"join switch key moves to an absent destination",
       {{"join-switches", {{"leave_recall", true}, {"target_mute_minutes", 7}, {"leave_blacklist", true}}}},
       {{"media-policy", {{"leave_recall", true}}},
        {"speech", {{"target_mute_minutes", 7}}},
        {"lists", {{"leave_blacklist", true}}}},
       {"join-switches/leave_recall", "join-switches/target_mute_minutes", "join-switches/leave_blacklist"}},
      {"an existing destination value wins",
       {{"join-switches", {{"leave_recall", true}, {"sign_recall", true}}},
        {"media-policy", {{"leave_recall", false}, {"recall_sign", false}}}},
       {{"media-policy", {{"leave_recall", false}, {"recall_sign", false}}}},
       {"join-switches/leave_recall", "join-switches/sign_recall"}},
      {"group management recalls replace media policy and the emptied key goes",
       {{"zever-udizavaver", {{"kick_recall", true}}}, {"media-policy", {{"kick_recall", false}}}},
       {{"media-policy", {{"kick_recall", true}}}},
       {"zever-udizavaver"}},
      {"group management keeps its other keys",
       {{"zever-udizavaver", {{"leave_recall", true}, {"note", "x"}}}},
       {{"zever-udizavaver", {{"note", "x"}}}, {"media-policy", {{"leave_recall", true}}}},
       {"zever-udizavaver/leave_recall"}},
      {"quote replies are forced off and recall-notice skips forced on",
       {{"behavior", {{"quote_reply", "false"}}}, {"recall-notice", {{"skip_admins", "false"}, {"skip_whitelist", 1}}}},
       {{"behavior", {{"quote_reply", false}}}, {"recall-notice", {{"skip_admins", true}, {"skip_whitelist", true}}}},
       {}},
      {"join e-mail without server or recipients goes whole",
       {{"join-email", {{"subject", "s"}, {"content", "c"}, {"smtp_port", 0}, {"sender", "  "}}}},
       {},
       {"join-email"}},
      {"configured join e-mail keeps its settings but loses the old switch and texts",
       {{"join-email", {{"smtp_host", "smtp.example.org"}, {"enabled", true}, {"subject", "s"}, {"content", "c"}}}},
       {{"join-email", {{"smtp_host", "smtp.example.org"}}}},
       {"join-email/enabled", "join-email/subject", "join-email/content"}},
      {"removed features and keys",
       {{"management-logs", {{"a", 1}}},
        {"bot-profile", json::object()},
        {"friend-tools", json::object()},
        {"translation", json::object()},
        {"command-monitor", json::object()},
        {"self-recall", {{"global_enabled", true}, {"enabled", true}}},
        {"join-switches", {{"send_mode", "private"}}}},
       {{"self-recall", {{"enabled", true}}}},
       {"management-logs", "bot-profile", "friend-tools", "translation", "command-monitor",
        "self-recall/global_enabled", "join-switches/send_mode"}},
      {"plugin profiles no longer reject invitations",
       {{"plugin-home",
         {{"profiles",
           {{"a", {{"group_invite_action", "reject"}, {"group_reject_reason", "r"}, {"quote_reply_mode", "q"}}},
            {"b", {{"group_invite_action", "Reject"}}},
            {"c", "not a profile"}}}}}},
       {{"plugin-home",
         {{"profiles",
           {{"a", {{"group_invite_action", "ignore"}}},
            {"b", {{"group_invite_action", "Reject"}}},
            {"c", "not a profile"}}}}}},
       {}},
      {"group card settings move into card management",
       {{"qq-card", {{"enabled", true}, {"max_like_count", 5}}}, {"card-management", {{"max_like_count", 20}}}},
       {{"card-management", {{"like_enabled", true}, {"max_like_count", 20}}}},
       {"qq-card"}},
      {"a present join-switch key keeps its value, null included",
       {{"join-switches", {{"join_welcome", nullptr}, {"kick_tip", false}}}},
       {{"join-switches", {{"join_welcome", nullptr}, {"kick_tip", false}, {"leave_tip", true}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own state, so no moved key or migration flag carries over into the
    // next one.
    State s = stateFrom({{"settings", c.settings}});
    normalizeTwice(s);
    // A case with an empty `want` holds a null value here; iterating it yields no members, so such
    // a case is decided by its `gone` list alone.
    for (const auto& [key, members] : c.want.items()) {
      json doc = settingsOf(s, key);
      for (const auto& [member, value] : members.items()) {
        // Must come before the indexing below: operator[] on a mutable object inserts null for a
        // missing key, and a lost "join_welcome" would then equal the null that the last case
        // expects.
        ASSERT_TRUE(doc.contains(member)) << key << "/" << member;
        EXPECT_EQ(doc[member], value) << key << "/" << member;
      }
    }
    for (const auto& path : c.gone) {
      const auto slash = path.find('/');
      // Without a slash the position is npos and substr returns the whole path.
      // "join-switches/leave_recall" gives the document "join-switches" and, further down, the
      // member "leave_recall".
      json doc = settingsOf(s, path.substr(0, slash));
      if (slash == std::string::npos) {
        EXPECT_TRUE(doc.is_null()) << path;
      } else {
        // contains() answers false on a null value too, so this also passes when the whole
        // document has gone. Cases that need the document to survive list one of its members in
        // `want`.
        EXPECT_FALSE(doc.contains(path.substr(slash + 1))) << path;
      }
    }
  }
}

// The voice and leave texts count as old defaults despite the blanks around the first and the \r\n
// line ends in the second. The kick text is an operator's own wording, so only its placeholder is
// rewritten.
TEST(NormalizeTest, OldDefaultJoinTextsAreBroughtUpToDate) {
  State s = stateFrom({{"settings",
                        {{"join-switches",
                          {{"voice_content", "  哥哥加群后不要打广告喔，不然可能会被踢！！！ "},
                           {"join_voice", true},
                           {"leave_content", "===退群提醒===\r\n用户:{target_name}（[对方QQ]）\r\n该成员已离开本群\r\n时间: {时间}"},
                           {"kick_content", "欢迎[对方昵称]"}}}}}});
  normalizeTwice(s);
  json js = settingsOf(s, "join-switches");
  EXPECT_EQ(js["voice_content"], "");
  // Stored as true above, the switch has to go off together with the text that was cleared.
  EXPECT_EQ(js["join_voice"], false);
  EXPECT_EQ(js["leave_content"], kDefaultLeaveNotice);
  EXPECT_EQ(js["kick_content"], "欢迎{目标昵称}");  // operator text: only shown in display form
}

TEST(NormalizeTest, RowsOfRemovedFeaturesListsAndAuditLog) {
  State s = stateFrom({{"items",
                        {{"translation", {{{"a", 1}}}},
                         {"management-logs", json::array()},
                         {"lists", {{{"qq", "10001"}, {"enabled", false}}}},
                         {"global-lists", {{{"qq", "10002"}, {"enabled", true}}}}}}});
  // The entries to be dropped stand between and after the ones to be kept, so the checks below
  // show that removal neither stops at the first match nor disturbs the order of the rest.
  for (const char* module : {"a", "command-runtime", "b", "command-runtime"}) {
    OperationLog e;
    e.module = module;
    s.logs.push_back(e);
  }
  // The entries were pushed straight into the state, so the mark for a null log list has to be
  // cleared by hand to agree with them.
  s.logs_null = false;
  normalizeTwice(s);
  EXPECT_FALSE(s.items.contains("translation"));
  // This collection was stored without rows, so it must go because of its name and not because
  // rows were found in it.
  EXPECT_FALSE(s.items.contains("management-logs"));
  // The old per-row switch is dropped whatever it held: the row stored with false stays listed
  // just like the one with true.
  EXPECT_EQ(rowsJSON(s, "lists"), json::parse(R"([{"qq":"10001"}])"));
  EXPECT_EQ(rowsJSON(s, "global-lists"), json::parse(R"([{"qq":"10002"}])"));
  ASSERT_EQ(s.logs.size(), 2u);
  EXPECT_EQ(s.logs[0].module, "a");
  EXPECT_EQ(s.logs[1].module, "b");
}

// The first pass keeps 3 and drops the others: 3.0 reads as 3 and is taken, 0 is below 1, one is
// missing and "2.5" is no integer. The second pass hands out 1 and 2, skips 3, then gives 4 and 5,
// in row order.
TEST(NormalizeTest, GoodsGetDistinctDisplayNumbers) {
  const json scoped = {{"self_id", "20001"}, {"groups", {"30001"}}};
  auto good = [&](json extra) {
    json v = scoped;
    v.update(extra);
    return v;
  };
  State s = stateFrom({{"items",
                        {{"points-store",
                          {good({{"display_id", 3}}), good({{"display_id", 3.0}}), good({{"display_id", 0}}),
                           good(json::object()), good({{"display_id", "2.5"}})}}}}});
  normalizeTwice(s);
  std::vector<int64_t> got;
  for (const auto& v : rowsJSON(s, "points-store")) got.push_back(v["display_id"].get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{3, 1, 2, 4, 5}));
}

// The first good has no bot, the second fits one bot and one group but carries a stale mark and a
// wrong card count, and the third names two groups. Only the second may stay on sale.
TEST(NormalizeTest, GoodsRowsAreRepairedAndUnscopedOnesPutAside) {
  State s = stateFrom({{"items",
                        {{"points-store",
                          {{{"self_id", ""}, {"groups", {"30001"}}, {"enabled", true}, {"delivery", "card"}},
                           {{"self_id", "20001"}, {"groups", {"30001"}}, {"delivery", "发货说明"},
                            {"cards", {"A", "B", "C"}}, {"card_count", 5}, {"scope_status", "unclaimed"}},
                           {{"self_id", "20001"}, {"groups", {"30001", "30002"}}, {"enabled", "是"},
                            {"delivery_content", "keep"}, {"delivery", "text"}}}}}}});
  normalizeTwice(s);
  json rows = rowsJSON(s, "points-store");

  EXPECT_EQ(rows[0]["enabled"], false);
  EXPECT_EQ(rows[0]["scope_status"], "unclaimed");
  EXPECT_EQ(rows[0]["scope_error"], kGoodsScopeMessage);
  // "card" named a kind of delivery and not a content, so nothing is carried over; the second
  // row's text is neither "text" nor "card" and becomes its content.
  EXPECT_EQ(rows[0]["delivery_content"], "");
  EXPECT_FALSE(rows[0].contains("delivery"));
  EXPECT_EQ(rows[0]["stock"], -1);
  EXPECT_EQ(rows[0]["limit"], 0);
  EXPECT_EQ(rows[0]["description"], "");
  EXPECT_EQ(rows[0]["cards"], json::array());
  EXPECT_EQ(rows[0]["card_count"], 0);

  EXPECT_EQ(rows[1]["delivery_content"], "发货说明");
  EXPECT_EQ(rows[1]["card_count"], 3);
  // The row had no switch, so the default true was added, and having a single scope spares it from
  // being turned off.
  EXPECT_EQ(rows[1]["enabled"], true);
  EXPECT_FALSE(rows[1].contains("scope_status"));

  EXPECT_EQ(rows[2]["delivery_content"], "keep");
  EXPECT_FALSE(rows[2].contains("delivery"));
  // "是" reads as on in the store's switch test, so the unscoped row gets a real false; a value
  // reading as off would have been left as it was.
  EXPECT_EQ(rows[2]["enabled"], false);
  EXPECT_EQ(rows[2]["scope_status"], "unclaimed");

  // Claiming the good for one bot and group clears the marks at the next run.
  auto& first = s.items["points-store"].Mut(0);
  // Row values are shared and immutable, so the edit is made on a copy that then replaces the
  // pointer. The row already names one group; only the bot was missing.
  json claimed = *first.values;
  claimed["self_id"] = "20001";
  first.values = shared(claimed);
  EXPECT_TRUE(ensureBuiltInSettingsLocked(s));
  EXPECT_FALSE(s.items["points-store"][0].values->contains("scope_status"));
  EXPECT_FALSE(s.items["points-store"][0].values->contains("scope_error"));
  EXPECT_EQ((*s.items["points-store"][0].values)["enabled"], false);  // stays off until the operator says so
}

// Of six points rows two are copied. The first member already has 7 coins, the third row repeats
// the second's member, 1.5 is no integer and the last has no group. A missing bot is accepted and
// stored as empty text.
TEST(NormalizeTest, PointsAreCopiedIntoCoinsOnce) {
  State s =
      stateFrom({{"items",
                  {{"coin-ledger", {{{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10001"}, {"coins", 7}}}},
                   {"points-ledger",
                    {{{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10001"}, {"points", 50}},
                     {{"self_id", "20001"}, {"group_id", 30001}, {"qq", "10002"}, {"points", 12.0}},
                     {{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10002"}, {"points", 99}},
                     {{"group_id", "30001"}, {"qq", "10003"}, {"points", "8"}},
                     {{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10004"}, {"points", 1.5}},
                     {{"self_id", "20001"}, {"group_id", ""}, {"qq", "10005"}, {"points", 3}}}}}}});
  s.items["points-ledger"].Mut(1).created_at = base::SystemTime(std::chrono::seconds(1000));
  normalizeTwice(s);
  EXPECT_TRUE(s.migrations["points_to_coins_v1"]);
  json coins = rowsJSON(s, "coin-ledger");
  ASSERT_EQ(coins.size(), 3u);
  EXPECT_EQ(coins[0]["coins"], 7);
  // The numeric group 30001 and the balance 12.0 come out as text and as an integer. The later row
  // with 99 builds the same bot/group/qq key and is skipped.
  EXPECT_EQ(coins[1], json({{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10002"}, {"coins", 12}}));
  EXPECT_EQ(coins[2], json({{"self_id", ""}, {"group_id", "30001"}, {"qq", "10003"}, {"coins", 8}}));
  const Item& copied = s.items["coin-ledger"][1];
  // The coin row takes over the id and times of its points row; only the module name is new.
  EXPECT_EQ(copied.id, "r1");
  EXPECT_EQ(copied.module, "coin-ledger");
  EXPECT_EQ(copied.created_at, base::SystemTime(std::chrono::seconds(1000)));
  EXPECT_EQ(s.items["points-ledger"].size(), 6u);

  // A balance added after the first run is never copied.
  s.items["points-ledger"].push_back(
      row({{"self_id", "20001"}, {"group_id", "30001"}, {"qq", "10009"}, {"points", 5}}, "late"));
  // The flag set by the first run is what stops this row: copyPointsToCoinsLocked itself would
  // copy it, as the member has no coins yet.
  EXPECT_FALSE(ensureBuiltInSettingsLocked(s));
  EXPECT_EQ(rowsJSON(s, "coin-ledger").size(), 3u);
}

// Hand-edited files hold values of every type in every place: the
// normalisation reads them as not set and never fails.
TEST(NormalizeTest, OddValueTypesAreReadAsNotSet) {
  State s = stateFrom(json::parse(R"({
    "settings": {
      "plugin-home": {"profiles": [1, 2]},
      "join-switches": {"welcome_content": 5, "voice_content": ["x"], "leave_recall": null},
      "zever-udizavaver": {"leave_recall": {"a": 1}},
      "qq-card": {"enabled": [1]},
      "media-policy": {"blocked_types": {"a": 1}, "action": ["kick"]},
      "review": {"action": 5, "enabled": "no"},
      "card-management": {"violation_action": {}},
      "behavior": {"quote_reply": null},
      "recall-notice": {"skip_admins": []},
      "points": {"transfer": {}},
      "titles": {"self_apply": null},
      "lottery": {"enabled": "x"},
      "join-email": {"groups": {"a": 1}, "smtp_port": "0"}
    },
    "items": {
      "group-authorizations": [
        {"group_settings": {"modules": [1], "features": "x", "templates": 3},
         "account_group_settings": {"1": 5, "2": {"modules": {"join-switches": "x", "zever-udizavaver": [], "qq-card": 1}}}},
        {"group_id": 30001, "group_settings": {"modules": {"join-switches": {"welcome_content": null}}}}
      ],
      "tips": [
        {"event": 5, "groups": {"a": 1}, "self_id": ["x"]},
        {"event": "join", "self_id": 20001, "group_id": 30001.0, "content": 7}
      ],
      "points-store": [{"display_id": "abc", "cards": 5, "card_count": "x", "groups": [null, 1], "self_id": 20001},
                       {"display_id": 1e300, "delivery": {"kind": "card"}}],
      "points-ledger": [{"points": 1e300, "group_id": "1", "qq": "2"}, {"points": "99999999999999999999", "group_id": "1", "qq": "3"}],
      "qa": [{"scope": {"x": 1}, "enabled": []}],
      "scheduled": [{"groups": {"a": 1}, "self_id": "20001", "enabled": [1]}]
    }
  })"));
  normalizeTwice(s);
  json goods = rowsJSON(s, "points-store");
  // Neither "abc" nor 1e300 reads as a valid integer, so both numbers are dropped and the rows are
  // numbered 1 and 2 in order.
  EXPECT_EQ(goods[0]["display_id"], 1);
  EXPECT_EQ(goods[0]["card_count"], 0);  // a number is no list of codes
  EXPECT_FALSE(goods[0].contains("scope_status"));  // 20001 and one group "1"
  EXPECT_EQ(goods[1]["display_id"], 2);
  // Both balances lie outside the 64-bit range and are skipped. With nothing to copy, the
  // collection is not even created.
  EXPECT_FALSE(s.items.contains("coin-ledger"));
  json record = rowsJSON(s, "group-authorizations")[1];
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["join-switches"]["join_welcome"], true);
  // The 7 is the content of the second tip, whose bot 20001 and group 30001.0 match this record.
  // It arrives as a number, not turned into text.
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["join-switches"]["welcome_content"], 7);
  EXPECT_EQ(rowsJSON(s, "tips")[0]["scope_status"], "quarantined");
  // This task names a bot, but its groups are an object and not a list, so it has no usable
  // target.
  EXPECT_EQ(rowsJSON(s, "scheduled")[0]["scope_status"], "quarantined");
}

TEST(NormalizeTest, UnchangedDocumentKeepsItsSharedValues) {
  State s = stateFrom({{"items", {{"points-store", {{{"self_id", "20001"}, {"groups", {"30001"}}}}}}}});
  ASSERT_TRUE(ensureBuiltInSettingsLocked(s));
  const JsonPtr settings = s.settings["media-policy"].Doc();
  // Holding these pointers keeps the old values alive, so a replacement cannot land at the same
  // address and pass for the original.
  const JsonPtr values = s.items["points-store"][0].values;
  ASSERT_FALSE(ensureBuiltInSettingsLocked(s));
  EXPECT_EQ(s.settings["media-policy"], settings);
  // Compares pointers, not contents: putting in an equal copy would fail. This relies on editRow
  // and Commit leaving the stored value in place when nothing differs.
  EXPECT_EQ(s.items["points-store"][0].values, values);
}

}  // namespace
}  // namespace suite

/*
 * Follows a configured command from its text to its handler: which texts resolve, which arguments
 * or cool-downs stop it, which table row takes it, and how its event is rewritten for the older
 * handlers. The dispatcher's steps are called one by one rather than through
 * handleConfiguredCommand, so a failure points at a single step. The fixture tests work on a
 * manager whose settings are saved through store_, whose outgoing calls are read back from fw_ and
 * whose time moves only with clock_. Within a test the order of the lines matters, because saved
 * settings, added rows and cool-down stamps carry over to the later checks.
 */
#include "plugin/dispatch/commands.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/event_context.h"
#include "plugin/services/resolve.h"
#include "sdk/event.h"
#include "suite/default_commands.h"
#include "suite/menu_contracts.h"

namespace plugin::dispatch {
namespace {

using nlohmann::json;

class DispatchTest : public plugin::testing::CommandFixture {};

// An empty trigger falls back to the canonical word. It is copied before canonical is moved from,
// so a usage text built from such a command shows the word itself.
ConfiguredCommand cmd(std::string canonical, std::string args, std::string trigger = "") {
  if (trigger.empty()) trigger = canonical;
  return {std::move(canonical), std::move(trigger), std::move(args), "", true};
}

TEST_F(DispatchTest, ArgumentContracts) {
  ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
  const suite::MenuCommandContract* needs = nullptr;
  const suite::MenuCommandContract* bare = nullptr;
  // The samples come from the contract table instead of fixed words, so the test survives changes
  // to single commands. A contract that needs arguments counts only with a usage text, which the
  // check on u1 relies on.
  for (const auto& [name, c] : suite::DefaultMenuCommandContracts()) {
    if (!needs && c.RequiresArguments() && !c.PrimaryUsage.empty()) needs = &c;
    if (!bare && c.RejectsArguments()) bare = &c;
  }
  // Both pointers are dereferenced below, so a table lacking either kind must end the test here.
  ASSERT_TRUE(needs && bare);
  // Usage texts show the group's trigger behind the prefix.
  auto [u1, ok1] = validateMenuCommandArguments(*m_, {}, cmd(needs->Command, "", "自定义"));
  EXPECT_FALSE(ok1);
  EXPECT_EQ(u1, "/自定义" + needs->PrimaryUsage);
  // A mention alone meets the need for an argument, even with empty text.
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {"123"}, cmd(needs->Command, "")).second);
  auto [u2, ok2] = validateMenuCommandArguments(*m_, {}, cmd(bare->Command, "x"));
  EXPECT_FALSE(ok2);
  EXPECT_EQ(u2, "/" + bare->Command);
  // The same holds the other way round: a mention without text already breaks a contract that
  // rejects arguments.
  EXPECT_FALSE(validateMenuCommandArguments(*m_, {"1"}, cmd(bare->Command, "")).second);
  // Without a contract only the switch words refuse arguments.
  EXPECT_FALSE(validateMenuCommandArguments(*m_, {}, cmd("开启某某未知", "x")).second);
  // Begins with the same 开启 as the refused word above, yet takes an argument: the prefix alone
  // does not decide.
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {}, cmd("开启指令", "x")).second);
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {}, cmd("某某未知", "x")).second);
}

TEST_F(DispatchTest, ResolutionSeesSavedPrefixMenusAndCommands) {
  EXPECT_FALSE(services::resolveConfiguredCommand(*m_, "禁言 123"));
  addCommand("禁言", "禁言");
  EXPECT_TRUE(services::resolveConfiguredCommand(*m_, "禁言 123"));
  ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
  EXPECT_FALSE(services::resolveConfiguredCommand(*m_, "禁言 123"));
  EXPECT_TRUE(services::resolveConfiguredCommand(*m_, "/禁言 123"));
  // Menu and command now share a word. The bare word no longer resolves as a command, while the
  // one with an argument still does.
  addRow("menu-management", {{"command", "禁言"}, {"enabled", true}});
  EXPECT_FALSE(services::resolveConfiguredCommand(*m_, "/禁言"));  // a menu name
  EXPECT_TRUE(services::resolveConfiguredCommand(*m_, "/禁言 123"));
}

TEST_F(DispatchTest, CoolDownOnTheInjectedClock) {
  using namespace std::chrono_literals;
  auto event = [](std::string sender, std::string group = "20002") {
    sdk::Event e;
    e.PostType = group.empty() ? "friend_message" : "group_message";
    e.SelfID = "10001";
    e.GroupID = std::move(group);
    e.Sender.UserID = std::move(sender);
    return e;
  };
  auto cooling = [&](const sdk::Event& e, std::string canonical = "禁言") {
    return commandCoolingDown(*m_, nullptr, e, cmd(std::move(canonical), ""));
  };
  // Joins the text segments of the latest group message. The text is cleared at each send, so
  // earlier answers do not leak into the result.
  auto lastText = [&]() -> std::string {
    std::string text;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      text.clear();
      for (const auto& seg : c.params["message"])
        if (seg.value("type", "") == "text") text += seg["data"].value("text", "");
    }
    return text;
  };
  const sdk::Event a = event("30003");

  // Off: nothing is stamped, so switching on later starts fresh.
  EXPECT_FALSE(cooling(a));
  ASSERT_TRUE(store_->UpdateSettings("command-cooldown", {{"enabled", "开启"}, {"seconds", 2.9}}));
  EXPECT_FALSE(cooling(a));
  // The call before this stamped the command at 0 s. At 1.5 s of the 2 s window, 0.5 s remain, the
  // figure the answer must show.
  clock_->Advance(1500ms);
  EXPECT_TRUE(cooling(a));  // the window is 2 s: fractions are cut
  EXPECT_EQ(lastText(), "指令冷却中，请 0.5 秒后再试");
  EXPECT_FALSE(cooling(event("30004")));        // another member
  EXPECT_FALSE(cooling(a, "解禁"));             // another command
  EXPECT_FALSE(cooling(a, "设置冷却"));         // can always be changed
  EXPECT_FALSE(cooling(event("30003", "")));    // private chats never cool down
  // 1.5 s + 0.4 s = 1.9 s since the stamp, which leaves 0.1 s.
  clock_->Advance(400ms);
  EXPECT_TRUE(cooling(a));
  EXPECT_EQ(lastText(), "指令冷却中，请 0.1 秒后再试");
  clock_->Advance(100ms);  // the refused attempts did not renew the stamp
  // Exactly 2 s after the stamp the command runs again and is stamped anew, so the next call is
  // refused at once.
  EXPECT_FALSE(cooling(a));
  EXPECT_TRUE(cooling(a));

  // Seconds 0: the 5 s default.
  ASSERT_TRUE(store_->UpdateSettings("command-cooldown", {{"enabled", true}, {"seconds", 0}}));
  // Still measured from the last run that was let through, under the old setting: 4.9 s is within
  // the new 5 s window though far past the former 2 s. The length is therefore read at the check,
  // not fixed when the stamp is made.
  clock_->Advance(4900ms);
  EXPECT_TRUE(cooling(a));
  clock_->Advance(100ms);
  EXPECT_FALSE(cooling(a));
}

TEST(CommandTable, EveryDefaultCommandHasExactlyOneHandler) {
  std::map<std::string, std::vector<std::string>> handlers;
  // Grouped by word, so a word listed in two rows shows up as two names instead of one hiding the
  // other.
  for (const auto& [word, handler] : commandTable()) handlers[std::string(word)].emplace_back(handler);
  std::set<std::string> defaults;
  for (const json& row : suite::DefaultGlobalCommands()) {
    const std::string word = row.value("original_command", "");
    defaults.insert(word);
    // Indexing adds an empty entry for a word the table lacks, which then fails with size 0.
    EXPECT_EQ(handlers[word].size(), 1u) << word;
  }
  // Older spellings the list handler still takes (see the table).
  const std::set<std::string> older = {"查看全局黑名单", "查看全局白名单"};
  // The opposite direction: a table word that is neither a default nor an older spelling is
  // reported, as is an older one with two handlers.
  for (const auto& [word, names] : handlers) {
    EXPECT_TRUE(defaults.contains(word) || older.contains(word)) << word << " is no default command";
    EXPECT_EQ(names.size(), 1u) << word;
  }
}

TEST_F(DispatchTest, AWordReachesItsHandlerAndADeclinedOneTheOlderHandlers) {
  // taken is the expected return value. It is also true when the handler merely answers with a
  // refusal.
  struct Case {
    std::string canonical;
    bool group;
    bool taken;
  };
  const Case cases[] = {
      {"禁言列表", true, true},
      {"禁言列表", false, true},         // answers that it needs a group
      {"禁言", false, false},            // group administration declines private chats
      {"查看全局黑名单", true, true},    // an older spelling
      {"申请头衔", true, true},          // only the older title handler knows it
      {"某某未知", true, false},
  };
  for (const Case& c : cases) {
    sdk::Event ev;
    ev.PostType = c.group ? "group_message" : "friend_message";
    ev.SelfID = "10001";
    ev.GroupID = c.group ? "20002" : "";
    ev.Sender.UserID = "30003";
    EventContext ectx(*clock_);
    EXPECT_EQ(executeConfiguredCommand(*m_, ectx, ev, cmd(c.canonical, "")), c.taken) << c.canonical;
  }
}

// Each handler takes the words of its own row only: a word of another row,
// in a managed group or in a private chat, bare or with an argument, is
// declined (the table itself never sends one there, but a handler that took
// it would act on a command it does not know).
TEST_F(DispatchTest, EveryHandlerDeclinesTheWordsOfTheOtherRows) {
  // Makes 20002 a managed group owned by the sender 30003, so that in the group runs a decline is
  // not simply owed to an unmanaged group or a sender without rank.
  addRow("group-authorizations", {{"group_id", "20002"},
                                  {"enabled", true},
                                  {"initialized", true},
                                  {"owner_qq", "30003"},
                                  {"deputy_owner_qq", json::array()},
                                  {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
  const auto table = commandTable();
  // Several words can share a handler; the set offers each handler the foreign words once per
  // round.
  std::set<std::string_view> handlers;
  for (const auto& [word, handler] : table) handlers.insert(handler);
  for (const bool group : {true, false}) {
    for (const std::string args : {"", "123456"}) {
      for (std::string_view handler : handlers) {
        for (const auto& [word, owner] : table) {
          if (owner == handler) continue;
          sdk::Event ev;
          ev.PostType = group ? "group_message" : "friend_message";
          ev.SelfID = "10001";
          ev.GroupID = group ? "20002" : "";
          ev.Sender.UserID = "30003";
          // The text matches the command, for example the word followed by " 123456", so a handler
          // that reads the event instead of cmd is tested too.
          ev.AltMessage = std::string(word) + (args.empty() ? "" : " " + args);
          EventContext ectx(*clock_);
          EXPECT_FALSE(offerToTableHandler(handler, *m_, ectx, ev, cmd(std::string(word), args)))
              << handler << " took " << word << (group ? " in a group" : " in a private chat") << " with \"" << args
              << "\"";
        }
      }
    }
  }
}

TEST(CommandEvent, CarriesTheBuiltInWordAndMentions) {
  sdk::Event ev;
  ev.AltMessage = "头衔 x";
  ev.Message = {sdk::Segment("text", json{{"text", "头衔 x"}}), sdk::Segment("at", json{{"qq", "5"}}),
                sdk::Segment("image", json{{"url", "u"}})};
  // The trigger 头衔 in the text gives way to the built-in word 申请头衔, with the argument x kept. Of
  // the three segments the image is left out.
  auto out = commandEvent(ev, {"申请头衔", "头衔", "x", "", true});
  EXPECT_EQ(out.AltMessage, "申请头衔 x");
  ASSERT_EQ(out.Message.size(), 2u);
  EXPECT_EQ(out.Message[0].Type, "text");
  EXPECT_EQ(out.Message[1].Type, "at");
  // Without arguments no space trails the word.
  EXPECT_EQ(commandEvent(ev, {"申请头衔", "头衔", "", "", true}).AltMessage, "申请头衔");
}

}  // namespace
}  // namespace plugin::dispatch

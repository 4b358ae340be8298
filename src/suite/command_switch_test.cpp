/*
 * Runs SwitchValueOn over a table of values with their wanted results, then checks RowSwitchedOn
 * on objects with and without the switch and on a value that is no object.
 */
#include "suite/command_switch.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace suite {
namespace {

using nlohmann::json;

TEST(CommandSwitch, ValueTest) {
  // json(uint64_t{7}) makes an unsigned number, which the library keeps apart from the signed 1
  // and the floating 0.5. " 1 " and "True" show that texts are neither trimmed nor case folded.
  const std::vector<std::pair<json, bool>> cases = {
      {true, true},        {false, false},     {1, true},           {-3, true},
      {0, false},          {0.0, false},       {0.5, true},         {json(uint64_t{7}), true},
      {"true", true},      {"1", true},        {"enabled", true},   {"开启", true},
      {"True", false},     {" 1 ", false},     {"0", false},        {"false", false},
      {"关闭", false},     {"on", false},      {"是", false},       {"", false},
      {nullptr, false},    {json::array({true}), false},            {json::object(), false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(SwitchValueOn(value), want) << value.dump();
}

TEST(CommandSwitch, RowTest) {
  EXPECT_TRUE(RowSwitchedOn(json::object()));
  EXPECT_TRUE(RowSwitchedOn(json{{"original_command", "禁言"}}));
  EXPECT_FALSE(RowSwitchedOn(json{{"enabled", nullptr}}));
  EXPECT_FALSE(RowSwitchedOn(json{{"enabled", 0.0}}));
  EXPECT_TRUE(RowSwitchedOn(json{{"enabled", 1.0}}));
  EXPECT_TRUE(RowSwitchedOn(json()));  // no object: no `enabled`
}

}  // namespace
}  // namespace suite

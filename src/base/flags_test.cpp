/*
 * Checks option parsing from outside, through the outcome, the bound variables, the remaining
 * arguments and the text written to the stream. The fixture's parse helper builds a new option set
 * for each call, so the table rows do not influence one another. One test covers accepted forms,
 * one the error messages, and one the exact usage text.
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Opts {
  std::string config;
  std::string apply;
  bool check = false;
  bool version = false;
};

class FlagsTest : public ::testing::Test {
 protected:
  FlagSet::Outcome parse(std::vector<std::string> args) {
    // The reset must come before registration, because the option set copies the current values as
    // printed defaults. Otherwise a string left by the previous row would show up in the usage.
    opts = Opts{};
    err.str("");
    // The new set binds to members of the fixture, which stay at the same address between calls,
    // so tests can read opts after parsing.
    set = std::make_unique<FlagSet>("zever-udizavaver");
    set->String("config", &opts.config, "配置文件路径（默认使用程序目录/config.json）");
    set->Bool("check-config", &opts.check, "校验配置后退出");
    set->Bool("version", &opts.version, "显示版本后退出");
    set->String("apply-update", &opts.apply, "内部更新参数");
    return set->Parse(args, err);
  }

  Opts opts;
  std::ostringstream err;
  std::unique_ptr<FlagSet> set;
};

TEST_F(FlagsTest, AcceptedForms) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string config;
    bool check;
    bool version;
    V rest;
  } cases[] = {
      {{}, "", false, false, {}},
      {{"-config", "a.json"}, "a.json", false, false, {}},
      {{"--config", "a.json"}, "a.json", false, false, {}},
      {{"-config=a=b.json"}, "a=b.json", false, false, {}},
      {{"--config="}, "", false, false, {}},
      {{"-config", "-version"}, "-version", false, false, {}},  // a string takes the next argument as is
      {{"-version"}, "", false, true, {}},
      {{"--check-config", "-version=false"}, "", true, false, {}},
      {{"-version=1"}, "", false, true, {}},
      {{"-version=T"}, "", false, true, {}},
      {{"-version=TRUE"}, "", false, true, {}},
      {{"-version", "false"}, "", false, true, {"false"}},  // a switch never takes the next argument
      {{"-version", "run", "-config", "x"}, "", false, true, {"run", "-config", "x"}},
      {{"--", "-version"}, "", false, false, {"-version"}},
      {{"-", "-version"}, "", false, false, {"-", "-version"}},
      {{"-config", "a", "-config", "b"}, "b", false, false, {}},
  };
  // The message of err is attached to the outcome check, since a refused row explains itself
  // there. An accepted row must leave the stream empty.
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.args), FlagSet::Outcome::Ok) << err.str();
    EXPECT_EQ(opts.config, c.config);
    EXPECT_EQ(opts.check, c.check);
    EXPECT_EQ(opts.version, c.version);
    EXPECT_EQ(set->Rest(), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(FlagsTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), FlagSet::Outcome::Error) << c.first_line;
    std::string out = err.str();
    // Only the text before the first line break is the message; the usage follows it.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    EXPECT_NE(out.find("Usage of zever-udizavaver:\n"), std::string::npos);
  }
}

TEST_F(FlagsTest, HelpAndUsageText) {
  // The unknown "-x" after the help option would be an error if it were reached, so the Help
  // outcome shows that parsing stops at once.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(parse({h, "-x"}), FlagSet::Outcome::Help) << h;
    EXPECT_EQ(err.str().rfind("Usage of zever-udizavaver:\n", 0), 0u);
  }
  // This is the text of the last round only, as parse empties the stream each time. The options
  // appear in name order, not in the order they were registered.
  EXPECT_EQ(err.str(),
            "Usage of zever-udizavaver:\n"
            "  -apply-update string\n"
            "    \t内部更新参数\n"
            "  -check-config\n"
            "    \t校验配置后退出\n"
            "  -config string\n"
            "    \t配置文件路径（默认使用程序目录/config.json）\n"
            "  -version\n"
            "    \t显示版本后退出\n");

  FlagSet fs("p");
  std::string name = "bot";
  // A switch that is on by default prints "(default true)", while q, which is off, prints no
  // default.
  bool v = true;
  bool q = false;
  fs.String("name", &name, "the `who` to greet\nsecond line");
  fs.Bool("v", &v, "verbose");
  fs.Bool("q", &q, "quiet");
  std::ostringstream out;
  fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of p:\n"
            "  -name who\n"
            "    \tthe who to greet\n"
            "    \tsecond line (default \"bot\")\n"
            "  -q\tquiet\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace base

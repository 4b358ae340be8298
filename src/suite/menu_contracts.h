// Argument contracts of the built-in commands, read from the default menus:
// a command shown only bare refuses arguments, one shown only with a usage
// ("+QQ 10分钟") requires them, one shown both ways accepts either. The
// table comes from the built-in texts alone; menus or commands edited in the
// store do not change it.
//
// The table is built once, on first use, under a run-once guard, and only
// read afterwards: every function here is thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

struct MenuCommandContract {
  std::string Command;                // canonical command name
  std::string PrimaryUsage;           // first non-empty usage; empty when shown only bare
  std::vector<std::string> Usages;    // distinct usages in order met ("" when shown bare)
  std::vector<std::string> Menus;     // default menus showing the command, in order met
  bool AllowsNoArguments = false;     // some line shows the command bare
  bool AllowsWithArguments = false;   // some line shows it with a usage

  bool RejectsArguments() const { return AllowsNoArguments && !AllowsWithArguments; }
  bool RequiresArguments() const { return AllowsWithArguments && !AllowsNoArguments; }
};

using MenuCommandContractTable = std::map<std::string, MenuCommandContract, std::less<>>;

// The table (canonical name to contract), built on the first call and kept
// for the life of the process.
const MenuCommandContractTable& DefaultMenuCommandContracts();

// A copy of the contract of the trimmed name, or nothing when it has none.
std::optional<MenuCommandContract> DefaultMenuCommandContractFor(std::string_view name);

// Builds a new table from the default commands and menus.
MenuCommandContractTable buildDefaultMenuCommandContracts();

// The text after the bullet ("-" or "•") of a menu command line, or nothing
// when the line is no command line (empty, "---…", no bullet, nothing after
// the bullet, or a bracket or parenthesis after it).
std::optional<std::string> menuCommandBulletBody(std::string_view line);

// The usage of the rest of a command line: trimmed and cut before a remark
// in full-width or half-width parentheses.
std::string cleanMenuUsage(std::string_view rest);

}  // namespace suite

/*
 * Keeps a table of named options, each holding a pointer to a variable of the caller, and writes
 * parsed values through those pointers. String and Bool fill a map ordered by name, so the usage
 * text is sorted whatever the order of registration. Parse then walks the arguments with a single
 * index, looks each name up in that map and keeps what follows the options for Rest. A failure
 * prints its message and the usage to the stream passed in, and the caller decides what to do with
 * the returned outcome.
 */
#include "base/flags.h"

#include <ostream>

#include "base/log.h"

namespace base {

namespace {

// strconv.ParseBool
bool parseBool(std::string_view v, bool& out) {
  // The spelling must match exactly: "yes" or "tRue" is refused and leaves out untouched.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

std::string replaceNewlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      // Continuation lines get the same indent as the first usage line, four spaces and a tab.
      out.append("\n    \t");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_(std::move(program_name)) {}

void FlagSet::String(std::string_view name, std::string* target, std::string_view usage) {
  // The default text is taken now, so a value stored later by Parse does not change the printed
  // default. A name registered again replaces its earlier entry.
  flags_[std::string(name)] = Flag{false, target, nullptr, std::string(usage), target != nullptr ? *target : ""};
}

void FlagSet::Bool(std::string_view name, bool* target, std::string_view usage) {
  bool def = target != nullptr && *target;
  flags_[std::string(name)] = Flag{true, nullptr, target, std::string(usage), def ? "true" : "false"};
}

void FlagSet::PrintUsage(std::ostream& err) const {
  if (program_.empty()) {
    err << "Usage:\n";
  } else {
    err << "Usage of " << program_ << ":\n";
  }
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes in the usage names the value (flag.UnquoteUsage).
    std::string usage = f.usage;
    std::string value_name = f.is_bool ? "" : "string";
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        // For "the `who` to greet" the quotes are at 4 and 8, so the name is "who" and the usage
        // becomes "the who to greet".
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter switches keep their usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceNewlines(usage);
    if (f.is_bool) {
      if (f.default_text != "false") line += " (default " + f.default_text + ")";
    } else if (!f.default_text.empty()) {
      line += " (default " + GoQuote(f.default_text) + ")";
    }
    err << line << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  // Options are applied as they are read: after an error, targets set earlier keep their new
  // values and rest_ stays empty.
  rest_.clear();
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::Error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option ("-" included)
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name(s);
    name.remove_prefix(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    // Stepping on here makes args[i] the next argument when a string option looks for its value.
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "-config=a=b.json" gives "a=b.json".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program may register its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      bool b = true;
      if (has_value && !parseBool(value, b)) {
        return fail("invalid boolean value " + GoQuote(value) + " for -" + std::string(name) + ": parse error");
      }
      if (f.flag != nullptr) *f.flag = b;
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + std::string(name));
      if (f.str != nullptr) *f.str = std::string(value);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace base

// Go-style command-line options: one or two dashes, "-name=value" or
// "-name value" for strings, a switch by its name alone or "-name=true|false",
// parsing stops at the first argument that is not an option (or after "--").
// "-h"/"-help" print the usage to standard error (exit 0 for the caller);
// an unknown or malformed option prints the error and the usage (exit 2).
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // The pointers must outlive Parse. Defaults are the current values.
  void String(std::string_view name, std::string* target, std::string_view usage);
  void Bool(std::string_view name, bool* target, std::string_view usage);

  enum class Outcome { Ok, Help, Error };
  // args excludes the program name. Usage and errors go to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // Arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  void PrintUsage(std::ostream& err) const;

 private:
  struct Flag {
    bool is_bool;
    std::string* str;
    bool* flag;
    std::string usage;
    std::string default_text;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base

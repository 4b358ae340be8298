// The one way an expression a member or the operator wrote (question-and-
// answer and message rules) is compiled: the validators of the chat commands
// and of the console and the matcher all call it, so a pattern that is
// accepted also answers. Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace suite {

// Compiled with no error log and at most 1 MiB of memory. Never null;
// check ok().
std::unique_ptr<const re2::RE2> CompileUserPattern(std::string_view pattern);

}  // namespace suite

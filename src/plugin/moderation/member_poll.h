// Member-list polling of one connection (see member_poll.cpp): the steps,
// exposed for tests. Called on the poll task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace sdk {
struct Member;
}
namespace plugin {
class Manager;
}

namespace plugin::moderation {

// The QQ numbers of one member list, held compactly: decimal numbers as
// sorted 64-bit values (8 bytes a member), anything else as text. Set-like.
class MemberSnapshot {
 public:
  MemberSnapshot() = default;
  MemberSnapshot(std::initializer_list<std::string_view> qqs);
  // qqs in any order; duplicates are kept once.
  explicit MemberSnapshot(const std::vector<std::string_view>& qqs);

  size_t count(std::string_view qq) const;
  void insert(std::string_view qq);
  void erase(std::string_view qq);
  size_t size() const { return numbers_.size() + others_.size(); }
  // Heap bytes held.
  size_t bytes() const;

 private:
  std::vector<uint64_t> numbers_;    // sorted, unique
  std::vector<std::string> others_;  // sorted, unique
};

// Spaces the poller's requests at least 20 ms apart on the manager's clock.
class PollPacer {
 public:
  // False when ctx ended while waiting.
  bool next(Manager& m, const base::ContextPtr& ctx);

 private:
  bool started_ = false;
  base::SystemTime last_{};
};

// One round over the online bots and their planned groups.
void pollJoinedMembers(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer);
// Compare a fresh list with the group's snapshot and replay what changed.
void detectJoinedMembers(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                         const std::vector<sdk::Member>& members);
void detectAdminRoleChanges(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                            const std::vector<sdk::Member>& members);

}  // namespace plugin::moderation

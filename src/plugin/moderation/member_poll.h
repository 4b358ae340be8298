// Member-list polling of one connection (see member_poll.cpp): the steps,
// exposed for tests. Called on the poll task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "plugin/fwd.h"

namespace sdk {
struct Member;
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

// The admin role (true) or plain-member role (false) of each member of one
// list whose role is tracked, held like MemberSnapshot.
class AdminRoleSnapshot {
 public:
  AdminRoleSnapshot() = default;
  AdminRoleSnapshot(std::initializer_list<std::pair<std::string_view, bool>> roles);
  // A QQ named twice keeps its last role.
  explicit AdminRoleSnapshot(const std::vector<std::pair<std::string_view, bool>>& roles);

  std::optional<bool> role(std::string_view qq) const;
  void set(std::string_view qq, bool is_admin);
  size_t size() const { return numbers_.size() + others_.size(); }
  // Heap bytes held.
  size_t bytes() const;

 private:
  struct Numbered {
    uint64_t qq;
    bool admin;
  };
  std::vector<Numbered> numbers_;                  // sorted by qq, unique
  std::vector<std::pair<std::string, bool>> others_;  // sorted by qq, unique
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

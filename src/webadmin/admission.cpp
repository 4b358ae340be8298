#include "webadmin/admission.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace webadmin::internal {

namespace {

// Where a connection stands when a place is wanted (see Decide).
enum class Standing {
  kKeeps,         // never closed for room
  kStalled,       // 1
  kStalling,      // will be kStalled soon
  kSilent,        // 2
  kYoung,         // will be kSilent soon
  kSending,       // 3
  kSendingYoung,  // will be kSending soon (at the total)
};

struct Judged {
  Standing standing;
  base::SteadyTime since;  // the order within its standing: the earliest first
  // False for one that may be gone at the next look: a kept-alive one
  // between two requests.
  bool lasting = true;
};

// How long a connection may be new (silent since its accept), and be
// sending its request, before it can be closed for room; a kept-alive one
// and a reply not taken always have quiet.
struct Graces {
  std::chrono::milliseconds fresh;
  std::chrono::milliseconds sending;
};

Judged judge(const Connection& c, base::SteadyTime now, std::chrono::milliseconds quiet, Graces grace) {
  auto unread_reply = [&](base::SteadyTime from) {
    const base::SteadyTime last = std::max(from, c.taken);
    return Judged{now - last >= quiet ? Standing::kStalled : Standing::kStalling, last};
  };
  switch (c.phase) {
    case Phase::kBusy:
      return {Standing::kKeeps, c.since};
    case Phase::kReplying:
      if (c.unsent_output == 0) return {Standing::kKeeps, c.since};
      return unread_reply(c.since);
    case Phase::kNew:
    case Phase::kKept:
    case Phase::kReceiving:
      break;
  }
  if (c.unread_input > 0) return {Standing::kKeeps, c.since};
  if (c.phase == Phase::kReceiving) {
    return {now - c.since >= grace.sending ? Standing::kSending : Standing::kSendingYoung, c.since};
  }
  if (c.unsent_output > 0) return unread_reply(c.since);
  if (c.phase == Phase::kKept && c.answered > 1) return {Standing::kSilent, c.since, now - c.since >= quiet};
  const auto silent_for = c.phase == Phase::kNew ? grace.fresh : quiet;
  return {now - c.since >= silent_for ? Standing::kSilent : Standing::kYoung, c.since};
}

// The connections of a group of addresses, judged.
struct Group {
  std::vector<std::pair<Judged, uint64_t>> closable[3];  // stalled, silent, sending
  bool stalling = false, young = false, sending_young = false;

  void add(const Connection& c, const Judged& j) {
    switch (j.standing) {
      case Standing::kKeeps:
        break;
      case Standing::kStalled:
        closable[0].push_back({j, c.id});
        break;
      case Standing::kStalling:
        stalling = true;
        break;
      case Standing::kSilent:
        closable[1].push_back({j, c.id});
        break;
      case Standing::kYoung:
        young = true;
        break;
      case Standing::kSending:
        closable[2].push_back({j, c.id});
        break;
      case Standing::kSendingYoung:
        sending_young = true;
        break;
    }
  }

  // The ones that may go now, in their order. last: the newcomer will not
  // wait any longer for a reply that is beginning to stall.
  std::vector<std::pair<uint64_t, bool>> mayGo(bool last) {  // id, lasting
    std::vector<std::pair<uint64_t, bool>> out;
    auto take = [&](auto& list) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.since, a.second) < std::tie(b.first.since, b.second);
      });
      for (const auto& [j, id] : list) out.push_back({id, j.lasting});
    };
    take(closable[0]);
    if (!stalling || last) take(closable[1]);
    if (!stalling && !young) take(closable[2]);
    return out;
  }

  bool soon() const { return stalling || young || sending_young; }
};

Decision decideAtTheTotal(const Snapshot& snapshot, const Newcomer& newcomer, base::SteadyTime now,
                          const HttpLimits& limits) {
  if (snapshot.connections.size() < std::max<size_t>(limits.max_connections, 1)) return {Decision::kAdmit};
  std::map<std::string_view, size_t> held;
  for (const auto& c : snapshot.connections) ++held[c.address];
  std::map<size_t, Group, std::greater<>> levels;  // by connections held, the most first
  for (const auto& c : snapshot.connections) {
    levels[held[c.address]].add(c, judge(c, now, limits.quiet, Graces{limits.idle_grace, limits.idle_grace}));
  }
  const bool last = now - newcomer.since >= limits.admission_wait;
  for (auto& [count, group] : levels) {
    if (auto go = group.mayGo(last); !go.empty()) return {Decision::kClose, go.front().first};
    if (group.soon()) return {Decision::kWait};
  }
  return {Decision::kWait};
}

Decision decideAtTheAddress(const Snapshot& snapshot, const Newcomer& newcomer, base::SteadyTime now,
                            const HttpLimits& limits) {
  size_t held = 0;
  Group group;
  for (const auto& c : snapshot.connections) {
    if (c.address != newcomer.address) continue;
    ++held;
    group.add(c, judge(c, now, limits.quiet, Graces{limits.quiet, std::chrono::milliseconds(0)}));
  }
  // Its place in the line: the ones of its address before it, all of them
  // when it has not joined yet. Those that have sent something come before
  // those that have sent nothing, each in the order they came.
  size_t in_line = 0, sent = 0, sent_before = 0, silent_before = 0;
  std::optional<base::SteadyTime> since;
  bool has_sent = false;
  const Waiter* silent = nullptr;  // the first of its address to have sent nothing
  for (const auto& w : snapshot.line) {
    if (newcomer.waiting && w.id == *newcomer.waiting) {
      since = w.since;
      has_sent = w.unread_input > 0;
      sent_before = sent;
      silent_before = in_line - sent;
    }
    if (w.address != newcomer.address) continue;
    ++in_line;
    if (w.unread_input > 0) {
      ++sent;
    } else if (silent == nullptr) {
      silent = &w;
    }
  }
  size_t ahead = in_line;
  if (since) ahead = has_sent ? sent_before : sent + silent_before;
  const bool may_wait = since ? now - *since < limits.admission_wait
                              : limits.admission_wait.count() > 0 && in_line < limits.max_deferred_per_address &&
                                    snapshot.line.size() < limits.max_deferred;
  // One that cannot join the line is not in it: it takes what it can now.
  if (!since && !may_wait) ahead = 0;
  const size_t share = std::max<size_t>(limits.max_connections_per_address, 1);
  const size_t total = std::max<size_t>(limits.max_connections, 1);
  const size_t free = std::min(share - std::min(share, held), total - std::min(total, snapshot.connections.size()));
  const auto go = group.mayGo(!may_wait);
  // Free places and the ones that can be closed go to the line in its
  // order, except one that may be gone at the next look: whoever asks first
  // takes it.
  const auto lasting = static_cast<size_t>(std::count_if(go.begin(), go.end(), [](const auto& c) { return c.second; }));
  if (ahead < free) return {Decision::kAdmit};
  if (ahead < free + lasting) return {Decision::kClose, go.front().first};
  for (const auto& [id, last] : go) {
    if (!last) return {Decision::kClose, id};
  }
  if (may_wait) return {Decision::kWait};
  if (!since && silent != nullptr && in_line >= limits.max_deferred_per_address && limits.admission_wait.count() > 0) {
    return {Decision::kWaitInstead, silent->id};
  }
  return {Decision::kRefuse};
}

}  // namespace

Decision Decide(const Snapshot& snapshot, const Newcomer& newcomer, base::SteadyTime now, const HttpLimits& limits) {
  if (newcomer.address.empty()) return decideAtTheTotal(snapshot, newcomer, now, limits);
  return decideAtTheAddress(snapshot, newcomer, now, limits);
}

}  // namespace webadmin::internal

#include "webadmin/admission.h"

#include <algorithm>
#include <tuple>

namespace webadmin::internal {

namespace {

int roomClass(Phase p) {
  switch (p) {
    case Phase::kReceiving:
      return 0;
    case Phase::kIdle:
      return 1;
    case Phase::kReplying:
      return 2;
    case Phase::kHandled:
      break;
  }
  return -1;
}

}  // namespace

Decision Decide(const Snapshot& snapshot, const AdmissionLimits& limits) {
  Decision out;
  const auto& all = snapshot.connections;
  const size_t places = std::max<size_t>(limits.max_connections, 1);
  if (snapshot.newcomer && all.size() + 1 > places) {
    std::vector<const Connection*> order;
    size_t receiving = 0;
    for (const auto& c : all) {
      if (roomClass(c.phase) >= 0) order.push_back(&c);
      if (c.phase == Phase::kReceiving) ++receiving;
    }
    // Only the first few are ever needed: one that moves on in the
    // meantime is rare, and a sort of thousands per accept would slow the
    // accepts of a flood.
    const size_t first = std::min(order.size(), kRoomCandidates);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(first), order.end(),
                      [](const Connection* a, const Connection* b) {
                        return std::make_tuple(roomClass(a->phase), a->since, a->id) <
                               std::make_tuple(roomClass(b->phase), b->since, b->id);
                      });
    for (size_t i = 0; i < first; ++i) out.room_order.push_back(order[i]->id);
    if (!out.room_order.empty()) {
      out.room_close = receiving > 0 ? std::clamp<size_t>(receiving / 8, 1, first) : 1;
    }
  }
  size_t held = 0;
  for (const auto& c : all) held += c.held_bytes;
  if (held > limits.max_held_bytes) {
    std::vector<const Connection*> order;
    for (const auto& c : all) {
      if (c.phase != Phase::kHandled && c.held_bytes > 0) order.push_back(&c);
    }
    std::sort(order.begin(), order.end(), [](const Connection* a, const Connection* b) {
      return std::make_tuple(b->held_bytes, a->since, a->id) < std::make_tuple(a->held_bytes, b->since, b->id);
    });
    for (const auto* c : order) {
      if (held <= limits.max_held_bytes) break;
      out.bytes_order.push_back(c->id);
      held -= c->held_bytes;
    }
  }
  return out;
}

bool KeepsPace(size_t waiting, uint64_t taken, size_t queued_now, const AdmissionLimits& limits) {
  if (queued_now == 0) return true;
  const auto window_ms = static_cast<uint64_t>(std::max<int64_t>(limits.rate_window.count(), 0));
  const uint64_t due = std::min<uint64_t>(limits.min_reply_rate * window_ms / 1000, waiting);
  return taken >= due;
}

}  // namespace webadmin::internal

// The mail family's per-manager state: the mail lane of the join and
// leave notices, made on the first notice and stopped with the manager.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "plugin/mail/join_email.h"

namespace plugin::mail {

struct State {
  std::mutex mu;  // guards the three fields below
  std::unique_ptr<JoinEmailLane> lane;
  bool stopped = false;
  // Parent of every mail job's context; cancelled when the lane stops so a
  // running dialogue does not hold the shutdown for its 30 s.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
};

}  // namespace plugin::mail

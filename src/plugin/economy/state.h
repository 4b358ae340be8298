// The economy family's state inside the manager: the pseudo-random source of
// sign-in awards and games. Game cool-down stamps live in the shared map of
// cool-down stamps (services::CommandsState::commandLast, under commandMu)
// with their own prefix.
#pragma once

#include <memory>
#include <mutex>

#include "base/random.h"
#include "base/time.h"

namespace plugin::economy {

struct State {
  std::mutex randomMu;  // guards random
  std::shared_ptr<base::Random> random = std::make_shared<base::DefaultRandom>();
  // Last sweep of stale game stamps; guarded by CommandsState::commandMu,
  // like the stamps themselves.
  base::SystemTime stampsSweptAt{};
};

}  // namespace plugin::economy

// Runs a function when the scope ends, on every path out of it (Go's defer).
// Typical use ends a time-out context:
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s);
//   base::ScopeExit end_ctx(cancel);
#pragma once

#include <type_traits>
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (!armed_) return;
    // An empty std::function (a context that was never made) is skipped.
    if constexpr (std::is_constructible_v<bool, const F&>) {
      if (!static_cast<bool>(fn_)) return;
    }
    fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace base

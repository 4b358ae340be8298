// The console's login sessions: one random bearer token per login, held in
// memory only (a restart ends every session), each valid for a fixed time
// from its login until it expires or is revoked by logout. The table is
// bounded: a login beyond the capacity drops the oldest session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace webadmin {

// Thread-safe.
class SessionTokens {
 public:
  static constexpr std::chrono::hours kLifetime{24};
  static constexpr size_t kDefaultCapacity = 32;

  explicit SessionTokens(std::shared_ptr<const base::Clock> clock, size_t capacity = kDefaultCapacity);

  // A new token of 64 lower-case hexadecimal digits from 32 random bytes;
  // nothing when the random source fails.
  std::optional<std::string> Issue();
  // True while the token is live (issued, not expired, not revoked). An
  // expired token is dropped on the way.
  bool Valid(std::string_view token);
  void Revoke(std::string_view token);
  size_t Size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    base::SystemTime expires;
    std::list<Digest>::iterator order;
  };
  void dropExpired(base::SystemTime now);

  std::shared_ptr<const base::Clock> clock_;
  size_t capacity_;
  mutable std::mutex mu_;  // guards live_ and order_; never held across anything else
  // Keyed by the token's SHA-256 digest: the tokens themselves are not kept,
  // and a lookup reveals nothing of a live token through its timing.
  std::map<Digest, Entry> live_;
  std::list<Digest> order_;  // oldest login first
};

}  // namespace webadmin

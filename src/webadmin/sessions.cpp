/*
 * Issues random login tokens and checks them against a table that holds only their digests. Issue
 * enters a digest in a map for lookup and in a list kept in login order; Valid and Revoke hash the
 * given token and search the map. Both containers change together under one mutex, and each map
 * entry keeps its list position, so removal needs no search.
 */
#include "webadmin/sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/text.h"

namespace webadmin {

namespace {

std::array<unsigned char, 32> digestOf(std::string_view token) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

SessionTokens::SessionTokens(std::shared_ptr<const base::Clock> clock, size_t capacity)
    : clock_(clock ? std::move(clock) : base::DefaultClock()), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::string> SessionTokens::Issue() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string token = base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const Digest d = digestOf(token);
  const auto now = clock_->Now();
  std::lock_guard lk(mu_);
  // Expired sessions go first, so a live one is dropped only when the table is really full.
  dropExpired(now);
  // With 32 live sessions and a capacity of 32, one is dropped and the new login makes 32 again.
  while (live_.size() >= capacity_ && !order_.empty()) {
    live_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(d);
  live_[d] = Entry{now + kLifetime, std::prev(order_.end())};
  return token;
}

bool SessionTokens::Valid(std::string_view token) {
  if (token.empty()) return false;
  const Digest d = digestOf(token);
  const auto now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = live_.find(d);
  if (it == live_.end()) return false;
  // A session ends at the exact moment of expiry. The list node goes first, since its iterator is
  // stored in the map entry.
  if (now >= it->second.expires) {
    order_.erase(it->second.order);
    live_.erase(it);
    return false;
  }
  return true;
}

void SessionTokens::Revoke(std::string_view token) {
  const Digest d = digestOf(token);
  std::lock_guard lk(mu_);
  auto it = live_.find(d);
  if (it == live_.end()) return;
  order_.erase(it->second.order);
  live_.erase(it);
}

size_t SessionTokens::Size() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

// The caller must hold mu_.
void SessionTokens::dropExpired(base::SystemTime now) {
  // Every session lives equally long, so the oldest logins expire first.
  while (!order_.empty()) {
    auto it = live_.find(order_.front());
    if (it != live_.end() && now < it->second.expires) break;
    if (it != live_.end()) live_.erase(it);
    order_.pop_front();
  }
}

}  // namespace webadmin

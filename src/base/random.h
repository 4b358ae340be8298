// Chance: the injected pseudo-random source and the cryptographic one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/error.h"

namespace base {

// Pseudo-random source for games, verification sums and random picks; every
// random choice goes through one so tests can fix it. Thread-safe.
class Random {
 public:
  virtual ~Random() = default;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, n); n must be positive.
  int64_t Intn(int64_t n);
};

// Seeded from the cryptographic source, or from the seed given (tests).
class DefaultRandom final : public Random {
 public:
  DefaultRandom();
  explicit DefaultRandom(uint64_t seed);
  uint64_t Uint64() override;

 private:
  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

// n bytes from the operating system's cryptographic source (OpenSSL).
Result<std::string> CryptoRandomBytes(size_t n);
// 24 lower-case hexadecimal digits from 12 cryptographic random bytes: the id
// of every stored row and audit entry. NewRandomID reports a failing source;
// RandomID throws std::runtime_error then.
Result<std::string> NewRandomID();
std::string RandomID();

}  // namespace base

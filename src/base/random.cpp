/*
 * Supplies pseudo-random numbers from a locked engine, and random bytes and ids from OpenSSL. Ids
 * are the hexadecimal form of random bytes.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace base {

int64_t Random::Intn(int64_t n) {
  if (n <= 0) throw std::invalid_argument("Random::Intn: n must be positive");
  // Rejection sampling keeps every result equally likely.
  const uint64_t bound = static_cast<uint64_t>(n);
  // The largest multiple of bound that fits, so each remainder has equally many values below it.
  // For n = 7, UINT64_MAX % 7 is 1, so only the top two values are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return static_cast<int64_t>(v % bound);
}

namespace {
uint64_t cryptoSeed() {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    // Fallback when OpenSSL fails: two draws fill the high and low halves of the seed.
    seed = std::random_device{}();
    seed = (seed << 32) ^ std::random_device{}();
  }
  return seed;
}
}  // namespace

DefaultRandom::DefaultRandom() : engine_(cryptoSeed()) {}
DefaultRandom::DefaultRandom(uint64_t seed) : engine_(seed) {}

uint64_t DefaultRandom::Uint64() {
  // Drawing advances the engine's state, so concurrent calls must take turns.
  std::lock_guard lock(mu_);
  return engine_();
}

Result<std::string> CryptoRandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes its length as an int, so large requests go in pieces of at most 1 MiB.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(p + done, chunk) != 1) return Fail("读取随机数失败", ErrorKind::Io);
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> NewRandomID() {
  auto bytes = CryptoRandomBytes(12);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

std::string RandomID() {
  auto id = NewRandomID();
  if (!id) throw std::runtime_error(id.error().message());
  return *id;
}

}  // namespace base

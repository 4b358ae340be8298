#include "plugin/services/address_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace plugin::services {
namespace {

bool inV4(uint32_t ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

constexpr uint32_t v4(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

enum class Verdict { Allowed, Refused, Loopback };

Verdict judgeV4(uint32_t ip) {
  if (inV4(ip, v4(127, 0, 0, 0), 8)) return Verdict::Loopback;
  static const std::pair<uint32_t, int> kRefused[] = {
      {v4(0, 0, 0, 0), 8},       // this network, unspecified
      {v4(10, 0, 0, 0), 8},      // private
      {v4(100, 64, 0, 0), 10},   // shared address space
      {v4(169, 254, 0, 0), 16},  // link-local
      {v4(172, 16, 0, 0), 12},   // private
      {v4(192, 0, 0, 0), 24},    // protocol assignments
      {v4(192, 0, 2, 0), 24},    // documentation
      {v4(192, 168, 0, 0), 16},  // private
      {v4(198, 18, 0, 0), 15},   // benchmarking
      {v4(198, 51, 100, 0), 24}, // documentation
      {v4(203, 0, 113, 0), 24},  // documentation
      {v4(224, 0, 0, 0), 4},     // multicast
      {v4(240, 0, 0, 0), 4},     // reserved, limited broadcast
  };
  for (auto [net, bits] : kRefused) {
    if (inV4(ip, net, bits)) return Verdict::Refused;
  }
  return Verdict::Allowed;
}

uint32_t v4At(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

Verdict judgeV6(const uint8_t* b) {
  static const uint8_t kZero[16] = {};
  auto prefixZero = [&](int n) { return std::memcmp(b, kZero, n) == 0; };
  // ::ffff:a.b.c.d is the IPv4 address itself.
  if (prefixZero(10) && b[10] == 0xff && b[11] == 0xff) return judgeV4(v4At(b + 12));
  if (prefixZero(16)) return Verdict::Refused;                      // ::
  if (prefixZero(15) && b[15] == 1) return Verdict::Loopback;       // ::1
  if (b[0] == 0xff) return Verdict::Refused;                        // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Verdict::Refused;  // link-local
  if ((b[0] & 0xfe) == 0xfc) return Verdict::Refused;               // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return Verdict::Refused;  // site-local fec0::/10
  static const uint8_t kDoc[4] = {0x20, 0x01, 0x0d, 0xb8};
  if (std::memcmp(b, kDoc, 4) == 0) return Verdict::Refused;        // documentation 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return Verdict::Refused;  // protocol assignments 2001::/23
  static const uint8_t kDiscard[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kDiscard, 8) == 0) return Verdict::Refused;    // discard-only 100::/64
  static const uint8_t kLocalNat64[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  if (std::memcmp(b, kLocalNat64, 6) == 0) return Verdict::Refused;  // local-use NAT64 64:ff9b:1::/48
  // Forms that carry an IPv4 address: refused when that address is.
  auto embedded = [](uint32_t ip) { return judgeV4(ip) == Verdict::Allowed ? Verdict::Allowed : Verdict::Refused; };
  if (prefixZero(12)) return embedded(v4At(b + 12));  // IPv4-compatible ::a.b.c.d
  static const uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) return embedded(v4At(b + 12));  // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return embedded(v4At(b + 2));      // 6to4 2002::/16
  return Verdict::Allowed;
}

bool allowLoopback() {
  const char* v = std::getenv(kAllowLoopbackEnv);
  return v != nullptr && std::string_view(v) == "1";
}

bool admit(Verdict v, std::string_view ip, base::Logger* log) {
  if (v == Verdict::Allowed) return true;
  if (v == Verdict::Loopback && allowLoopback()) {
    if (log) log->Warn("测试开关已放行回环地址", {{"ip", ip}});
    return true;
  }
  return false;
}

}  // namespace

bool webmasterAddressAllowed(std::string_view ip, base::Logger* log) {
  std::string s(ip);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return admit(judgeV4(ntohl(a4.s_addr)), ip, log);
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return admit(judgeV6(a6.s6_addr), ip, log);
  return false;
}

}  // namespace plugin::services

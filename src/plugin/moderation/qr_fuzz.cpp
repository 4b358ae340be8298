// libFuzzer target for the decode entry of the QR scan: bytes, size check,
// header, decoding, variants and both decoders. Built by the fuzz build
// (make fuzz, flags in tests/fuzz/qr.options); every test run replays
// tests/fuzz/qr.
// Checks: no crash, and every refusal is one of the documented errors. A few
// hundred bytes can hold a picture of 20 megapixels, whose scan takes seconds
// under the sanitizers; the deadline stops such scans between attempts, as
// the event's deadline does in the program.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/moderation/qr_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
  const auto r = plugin::moderation::detectQRCodeBytes(ctx, bytes);
  if (r) return 0;
  const std::string& m = r.error().message();
  for (const char* prefix : {"解析图片尺寸: ", "图片像素尺寸超出限制", "解析图片: ", "识别二维码: ", "图片超过 8MB 限制"}) {
    if (m.starts_with(prefix)) return 0;
  }
  std::abort();
}

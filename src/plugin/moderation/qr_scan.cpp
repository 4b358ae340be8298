// From bytes to a verdict: size checks, the diagnostic copy, image decoding
// and the scan of every variant with both decoders.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <stb_image.h>

#include "base/file.h"
#include "base/text.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation {
namespace qrinternal {

namespace {

std::mutex g_slot_mu;  // guards g_slots_free, g_slot_waiting
std::condition_variable g_slot_cv;
int g_slots_free = kScanSlots;
int g_slot_waiting = 0;

base::Error contextError(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : base::CanceledError();
}

// Joined texts of the remembered failures, one per line.
base::Error joinFailures(const std::vector<base::Error>& failures) {
  std::string text;
  for (const base::Error& e : failures) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return base::Error(std::move(text));
}

}  // namespace

base::Result<ScanSlot> ScanSlot::Acquire(const base::Context& ctx) {
  auto reg = ctx.OnDone([] {
    std::lock_guard lk(g_slot_mu);
    g_slot_cv.notify_all();
  });
  std::unique_lock lk(g_slot_mu);
  ++g_slot_waiting;
  g_slot_cv.wait(lk, [&] { return g_slots_free > 0 || ctx.Done(); });
  --g_slot_waiting;
  if (ctx.Done()) return base::Fail(contextError(ctx));
  --g_slots_free;
  ScanSlot slot;
  slot.held_ = true;
  return slot;
}

int ScanSlot::Waiting() {
  std::lock_guard lk(g_slot_mu);
  return g_slot_waiting;
}

ScanSlot::~ScanSlot() {
  if (!held_) return;
  std::lock_guard lk(g_slot_mu);
  ++g_slots_free;
  g_slot_cv.notify_all();
}

base::Result<bool> ScanSource(const base::ContextPtr& ctx_ptr, const Source& src) {
  const base::ContextPtr ctx = ctx_ptr ? ctx_ptr : base::Background();
  std::vector<base::Error> failures;
  // The picture itself goes first; the rest of the list (which needs the
  // dense-region profiles) is worked out only when it gave no hit.
  std::vector<VariantPlan> plans(1);
  plans[0].width = src.gray.width;
  plans[0].height = src.gray.height;
  for (size_t index = 0;; ++index) {
    if (index == 1) plans = VariantPlans(src.gray);
    if (index >= plans.size()) break;
    if (ctx->Done()) return base::Fail(contextError(*ctx));
    const VariantPlan plan = plans[index];
    Gray made;
    const Gray* variant = &src.gray;
    if (plan.kind != VariantPlan::Self) {
      made = MakeVariant(src, plan);
      variant = &made;
    }
    // Attempts within a variant may come in any order: any hit is the
    // answer. The bitmap decoder goes first because it is the faster one,
    // and the inverted copy is made only when the picture itself gave none.
    Gray inverted;
    for (const bool invert : {false, true}) {
      if (invert) inverted = Inverted(*variant);
      const Gray& luminance = invert ? inverted : *variant;
      for (ZXingBinarizer binarizer : {ZXingBinarizer::LocalAverage, ZXingBinarizer::GlobalHistogram}) {
        if (ctx->Done()) return base::Fail(contextError(*ctx));
        // The library binarises by itself; where our binariser of the same
        // kind fails, the library's finds nothing either.
        auto decoded = ZXingDecode(luminance, binarizer);
        if (!decoded) {
          failures.push_back(decoded.error());
        } else if (*decoded) {
          return true;
        }
        auto bits = binarizer == ZXingBinarizer::LocalAverage ? BinarizeHybrid(luminance)
                                                              : BinarizeGlobalHistogram(luminance);
        if (!bits) {
          failures.push_back(bits.error());
          continue;
        }
        if (FindFinderPatterns(*bits)) return true;
      }
    }
    if (ctx->Done()) return base::Fail(contextError(*ctx));
    auto direct = ZBarDecode(*variant);
    if (!direct) {
      failures.push_back(direct.error());
    } else if (*direct) {
      return true;
    }
  }
  if (!failures.empty()) return base::Fail(joinFailures(failures));
  return false;
}

base::Status WriteDiagnosticFile(const std::string& path, std::string_view bytes) {
  base::AtomicReplaceOptions options;
  options.temp_prefix = "." + std::filesystem::path(path).filename().string() + ".";
  options.sync_file = false;
  // Only the latest picture matters, and the shared directory is never
  // created by us: no backup, no directory.
  options.keep_backup = false;
  options.create_dir = false;
  return base::ReplaceFileAtomic(path, bytes, options);
}

}  // namespace qrinternal

namespace {

using moderation::qrinternal::Source;

// PNG, JPEG and GIF only: the image library knows more formats, some of
// them without a signature, and nothing else should reach it.
bool knownSignature(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a");
}

// A PNG's header may claim up to 2^31-1 pixels a side, more than the image
// library reads; such a claim is a size refusal, not a broken header. PNGs of
// 16 bits per channel are decoded at that depth first (an RGBA one needs
// twice the memory of an 8-bit picture of twice its pixels), so they are held
// to the memory of 20 megapixels of 8-bit RGBA.
bool pngClaimsTooMuch(std::string_view b) {
  if (!b.starts_with("\x89PNG\r\n\x1a\n") || b.size() < 26 || b.substr(12, 4) != "IHDR") return false;
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
  };
  const uint64_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w * h > static_cast<uint64_t>(kQRMaxImagePixels)) return true;
  if (static_cast<uint8_t>(b[24]) != 16) return false;
  uint64_t channels = 1;
  switch (static_cast<uint8_t>(b[25])) {
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: break;
  }
  return w * h * channels * 2 > static_cast<uint64_t>(kQRMaxImagePixels) * 4;
}

std::string stbReason() {
  const char* r = stbi_failure_reason();
  return r != nullptr && *r != '\0' ? r : "unknown error";
}

}  // namespace

bool qrDiagnosticEnabled() {
  const char* v = std::getenv("ZEVER_UDIZAVAVER_QR_DIAGNOSTIC");
  return v != nullptr && base::TrimSpace(v) == "1";
}

namespace qrinternal {

base::Status CheckHeader(std::string_view bytes) {
  if (!knownSignature(bytes)) return base::Fail("解析图片尺寸: 未知的图片格式");
  if (pngClaimsTooMuch(bytes)) return base::Fail("图片像素尺寸超出限制");
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &comp) == 0) {
    return base::Fail("解析图片尺寸: " + stbReason());
  }
  if (w <= 0 || h <= 0 || int64_t{w} * int64_t{h} > kQRMaxImagePixels) return base::Fail("图片像素尺寸超出限制");
  return base::Ok();
}

base::Result<Source> DecodeSource(std::string_view bytes) {
  if (auto st = CheckHeader(bytes); !st) return base::Fail(st.error());
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &channels, 0),
      &stbi_image_free);
  if (!px) return base::Fail("解析图片: " + stbReason());
  // The header was checked, but the decoder answers for what it produced.
  if (w <= 0 || h <= 0 || int64_t{w} * int64_t{h} > kQRMaxImagePixels || channels < 1 || channels > 4) {
    return base::Fail("解析图片: 图像尺寸与文件头不符");
  }
  return SourceFromPixels(px.get(), w, h, channels);
}

}  // namespace qrinternal

base::Result<bool> detectQRCodeBytes(const base::ContextPtr& ctx_ptr, std::string_view bytes) {
  const base::ContextPtr ctx = ctx_ptr ? ctx_ptr : base::Background();
  if (static_cast<int64_t>(bytes.size()) > kQRMaxImageBytes) return base::Fail("图片超过 8MB 限制");
  if (qrDiagnosticEnabled()) (void)moderation::qrinternal::WriteDiagnosticFile(kQRDiagnosticPath, bytes);
  if (auto st = moderation::qrinternal::CheckHeader(bytes); !st) return base::Fail(st.error());
  // Decoding is what needs the memory, so the slot is taken before it.
  auto slot = moderation::qrinternal::ScanSlot::Acquire(*ctx);
  if (!slot) return base::FailWrap("识别二维码", slot.error());
  auto src = moderation::qrinternal::DecodeSource(bytes);
  if (!src) return base::Fail(src.error());
  auto found = moderation::qrinternal::ScanSource(ctx, *src);
  if (!found) return base::FailWrap("识别二维码", found.error());
  return *found;
}

base::Result<bool> detectQRCodeImage(const base::ContextPtr& ctx_ptr, const QRImage& image) {
  const base::ContextPtr ctx = ctx_ptr ? ctx_ptr : base::Background();
  if (image.width <= 0 || image.height <= 0 ||
      int64_t{image.width} * int64_t{image.height} > kQRMaxImagePixels ||
      image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
    return base::Fail("图片像素尺寸超出限制");
  }
  auto slot = moderation::qrinternal::ScanSlot::Acquire(*ctx);
  if (!slot) return base::Fail(slot.error());
  return moderation::qrinternal::ScanSource(
      ctx, moderation::qrinternal::SourceFromPixels(image.rgba.data(), image.width, image.height, 4));
}

}  // namespace plugin::moderation

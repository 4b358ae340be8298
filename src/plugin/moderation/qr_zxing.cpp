// The bitmap decoder. Its headers define macros that break the other
// decoder's headers, so it stays alone in this file.
#include <exception>
#include <string>

#define ZX_USE_UTF8 1  // text() as UTF-8; the content is never read anyway
#include <ZXing/ReadBarcode.h>

#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation::qrinternal {

base::Result<bool> ZXingDecode(const Gray& gray, ZXingBinarizer binarizer) {
  if (gray.width <= 0 || gray.height <= 0) return false;
  // Try-harder and nothing else: the variants already cover scaling, and a
  // QR code reads in any rotation.
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(false);
  hints.setTryDownscale(false);
  hints.setMaxNumberOfSymbols(1);
  hints.setBinarizer(binarizer == ZXingBinarizer::LocalAverage ? ZXing::Binarizer::LocalAverage
                                                               : ZXing::Binarizer::GlobalHistogram);
  try {
    const ZXing::Result r =
        ZXing::ReadBarcode(ZXing::ImageView(gray.px.data(), gray.width, gray.height, ZXing::ImageFormat::Lum), hints);
    return r.isValid();
  } catch (const std::exception& e) {
    return base::Fail(std::string("二维码解码器出错: ") + e.what());
  }
}

}  // namespace plugin::moderation::qrinternal

// The direct decoder, alone in this file (see qr_zxing.cpp).
#include <exception>
#include <memory>
#include <string>

#include <zbar.h>

#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation::qrinternal {

// Answers whether at least one QR code was found; its content is not read. An empty picture is a
// plain no, while lack of memory or a failed scan is an error.
base::Result<bool> ZBarDecode(const Gray& gray) {
  if (gray.width <= 0 || gray.height <= 0) return false;
  std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
      zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
  std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                              &zbar::zbar_image_destroy);
  if (!scanner || !image) return base::Fail("二维码解码器出错: 内存不足");
  // ZBAR_NONE addresses all symbologies, so this comes first: everything off, then QR codes alone
  // back on. In the other order nothing would stay enabled.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Y800 is one byte of brightness per pixel, so the data must hold width times height bytes.
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(gray.width), static_cast<unsigned>(gray.height));
  // The plane stays ours: no cleanup handler.
  zbar::zbar_image_set_data(image.get(), gray.px.data(), gray.px.size(), nullptr);
  // A symbol count: 0 means none found, below 0 an error.
  const int n = zbar::zbar_scan_image(scanner.get(), image.get());
  if (n < 0) return base::Fail("二维码解码器出错: 扫描失败");
  return n > 0;
}

}  // namespace plugin::moderation::qrinternal

// QR-code detection in the pictures of group messages: download, image
// decoding, a fixed series of image variants and two decoders over each.
// The content of a code is never used; a code counts as present when either
// decoder reads one, or when the three finder patterns of a code are found.
//
// This header is the whole contract: the HTTP client, the image decoder and
// both QR decoders stay behind it.
//
// Limits: each download has kQRDownloadTimeout in all (connection,
// redirects and body; the caller's context ends it sooner), and the pictures
// of one message are fetched at the same time. Bodies of at most 8,388,608
// bytes, images of at most 20,000,000 pixels, at
// most six variants per image and nine decoder attempts per variant. At most two
// images are decoded and scanned at once in the process; a scan that cannot
// start before the caller's context ends fails with the context's error.
//
// Every function is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {
class Logger;
}  // namespace base

namespace plugin::moderation {

// An 8-bit RGBA picture, rows packed top to bottom, colour not premultiplied
// by alpha (the way image files store it).
struct QRImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  // A picture of the given size filled with one colour.
  static QRImage Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
};

inline constexpr int64_t kQRMaxImageBytes = 8388608;
// Time of one download, connection, redirects and body together.
inline constexpr std::chrono::seconds kQRDownloadTimeout{12};
inline constexpr int64_t kQRMaxImagePixels = 20000000;
inline constexpr const char* kQRDiagnosticPath = "/tmp/quorlin-qr-diagnostic-latest.img";

// Downloads and scans the addresses at the same time (the caller's thread
// and one more thread for each further address): true at the first code,
// which ends the downloads and scans still running. When every address
// failed, the error joins their texts with line breaks, in list order; when
// at least one was scanned cleanly, the answer is false without error.
base::Result<bool> detectQRCodeURLs(const base::ContextPtr& ctx, const std::vector<std::string>& addresses,
                                    base::Logger* log = nullptr);

// One download (HTTP or HTTPS only, redirects too, at most 10; 2xx only) and
// the scan of its bytes with detectQRCodeBytes. Every connection, redirects
// included, meets the ping tools' address guard (webmasterAddressAllowed): no
// host-local, private or reserved address is fetched; log gets the warning
// when the test switch admits loopback.
base::Result<bool> detectQRCodeURL(const base::ContextPtr& ctx, const std::string& address,
                                   base::Logger* log = nullptr);

// The scan of a downloaded body: size check ("图片超过 8MB 限制"), the
// diagnostic copy, the header ("解析图片尺寸: …", "图片像素尺寸超出限制"),
// decoding (PNG, JPEG, GIF's first frame; "解析图片: …") and the scan
// ("识别二维码: …"). Any byte string is safe here.
base::Result<bool> detectQRCodeBytes(const base::ContextPtr& ctx, std::string_view bytes);

// The scan of one decoded picture over qrImageVariants. Fails with the
// context's error when it ends between variants, or with the joined
// binarisation failures when nothing was found and some occurred.
base::Result<bool> detectQRCodeImage(const base::ContextPtr& ctx, const QRImage& image);

// The pictures scanned, in order: the picture itself, the dense-region crops,
// copies scaled to a longer side of 1600, 1000 and 640 (each when the longer
// side exceeds five quarters of it), and an enlarged copy of small pictures.
std::vector<QRImage> qrImageVariants(const QRImage& image);

// Zero to two crops of the rectangle where light and dark alternate most
// densely, each with a white margin.
std::vector<QRImage> qrDenseRegionVariants(const QRImage& image);

struct QRBand {
  int start = 0;
  int end = 0;  // exclusive
  bool found = false;
};
// The best band of a transition profile, at least min_length long.
QRBand qrProjectionBand(std::span<const int> counts, int min_length);

// Nearest-neighbour copy whose longer side is target (the picture itself when
// target is not positive or already the longer side). Fully transparent
// pixels become white.
QRImage qrScaleImage(const QRImage& image, int target);

// True when ZEVER_UDIZAVAVER_QR_DIAGNOSTIC, trimmed, is exactly "1"; read at
// each call. Then every downloaded body is copied to kQRDiagnosticPath.
bool qrDiagnosticEnabled();

}  // namespace plugin::moderation

// The picture addresses of a group message, for the QR scan (qr_detect.h).
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sdk/event.h"

namespace plugin::moderation {

inline constexpr size_t kQRMaxImageURLs = 4;

// The HTTP and HTTPS addresses of the message's image segments, in message
// order, without repeats, at most kQRMaxImageURLs. Each segment gives the
// first non-empty of its data keys url, image_url, download_url, origin_url,
// src, file, file_path, path, with HTML character references decoded.
std::vector<std::string> qrImageURLs(const sdk::Event& ev);

// One address candidate from a segment data value: a text, trimmed; of an
// object, the first non-blank text among url, image_url, download_url,
// origin_url, src, path, trimmed; otherwise empty.
std::string qrImageStringValue(const nlohmann::json& value);

// For the log when no address was usable: the number of image segments and
// the sorted distinct data keys found in them.
struct QRImageSegmentInfo {
  size_t count = 0;
  std::vector<std::string> keys;
};
QRImageSegmentInfo qrImageSegmentInfo(const sdk::Event& ev);

}  // namespace plugin::moderation

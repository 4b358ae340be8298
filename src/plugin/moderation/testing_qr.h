// Test support for the QR tests: the fixture pictures and hand-made PNG
// headers. Header-only; include from *_test.cpp files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/testing_support.h"

namespace plugin::moderation::qrtesting {

// tests/fixtures/qr, found above the working directory (tests run in the
// build directory, the fixtures sit in the source tree).
inline std::filesystem::path fixtureDir(const char* sub = "tests/fixtures/qr") {
  namespace fs = std::filesystem;
  for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / sub)) return p / sub;
    if (p == p.root_path()) break;
  }
  // The build directory may sit outside the tree; the source path is known.
#ifdef ZV_SOURCE_DIR
  return fs::path(ZV_SOURCE_DIR) / sub;
#else
  return {};
#endif
}

inline std::string fixture(const std::string& name) { return base::testing::readFile(fixtureDir() / name); }

inline uint32_t crc32(const std::string& s) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

inline std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG signature and header claiming width x height (8-bit gray unless
// told otherwise; colour 6 is RGBA) followed
// by a tiny image data chunk: the header reads, decoding fails or is cut.
inline std::string pngClaiming(uint32_t width, uint32_t height, char depth = 8, char colour = 0) {
  std::string ihdr = be32(width) + be32(height) + std::string{depth, colour, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + pngChunk("IEND", "");
}

}  // namespace plugin::moderation::qrtesting

#include "app/services/qr.h"

#include <zlib.h>

#include <iostream>
#include <qrcodegen/QrCode.hpp>

#include "support/encoding.h"
#include "support/errors.h"

namespace pagelark {
namespace {

qrcodegen::QrCode encode(std::string_view value) {
  using qrcodegen::QrSegment;
  // The text segment helpers stop at a NUL byte; raw bytes keep the text exact.
  std::vector<QrSegment> segments;
  if (value.find('\0') == std::string_view::npos) {
    segments = QrSegment::makeSegments(std::string(value).c_str());
  } else {
    segments.push_back(QrSegment::makeBytes(std::vector<uint8_t>(value.begin(), value.end())));
  }
  return qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM);
}

}  // namespace

// The PNG is written directly with zlib: a 1-bit grayscale image is a few
// hundred bytes, and going through the image library's pipeline cost about
// 2 ms per home page request against a few microseconds here.
static void append_chunk(std::string& png, const char* type, const std::string& data) {
  const auto put32 = [&png](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  };
  put32(static_cast<uint32_t>(data.size()));
  const size_t type_at = png.size();
  png.append(type, 4);
  png += data;
  const auto* bytes = reinterpret_cast<const Bytef*>(png.data() + type_at);
  put32(static_cast<uint32_t>(crc32(0L, bytes, static_cast<uInt>(4 + data.size()))));
}

std::string qr_png(std::string_view value) {
  const qrcodegen::QrCode qr = encode(value);
  const int modules = qr.getSize() + 2 * QR_PNG_QUIET_ZONE;
  const int side = modules * QR_PNG_MODULE_PIXELS;
  const size_t row_bytes = static_cast<size_t>((side + 7) / 8);
  // Each row: filter byte 0, then pixels packed 8 per byte, 1 = white.
  // A row of modules is packed once and repeated for its pixel rows.
  std::string raw;
  raw.reserve((row_bytes + 1) * static_cast<size_t>(side));
  std::string row(row_bytes + 1, '\0');
  for (int my = -QR_PNG_QUIET_ZONE; my < qr.getSize() + QR_PNG_QUIET_ZONE; ++my) {
    std::fill(row.begin() + 1, row.end(), '\0');
    for (int x = 0; x < side; ++x) {
      const int mx = x / QR_PNG_MODULE_PIXELS - QR_PNG_QUIET_ZONE;
      if (!qr.getModule(mx, my)) row[1 + static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
    for (int repeat = 0; repeat < QR_PNG_MODULE_PIXELS; ++repeat) raw += row;
  }
  uLongf compressed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(compressed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw ImageError("Cannot compress the QR code image");
  }
  compressed.resize(compressed_size);

  std::string header;
  for (uint32_t v : {static_cast<uint32_t>(side), static_cast<uint32_t>(side)}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xFF);
  }
  header += std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, grayscale, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", compressed);
  append_chunk(png, "IEND", "");
  return png;
}

std::string qr_data_url(std::string_view value) { return "data:image/png;base64," + base64_encode(qr_png(value)); }

std::vector<std::string> terminal_qr_lines(std::string_view value) {
  const qrcodegen::QrCode qr = encode(value);
  const int size = qr.getSize();
  const int border = QR_TERMINAL_QUIET_ZONE;
  // Light means filled; everything outside the symbol is quiet zone (light).
  const auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= size || y >= size) return true;
    return !qr.getModule(x, y);
  };
  std::vector<std::string> lines;
  for (int y = -border; y < size + border; y += 2) {
    std::string line;
    for (int x = -border; x < size + border; ++x) {
      const bool top = light(x, y);
      // The row below the last one is past the quiet zone: the terminal's
      // own background, so it stays blank.
      const bool bottom = (y + 1 < size + border) && light(x, y + 1);
      if (top && bottom) {
        line += "\u2588";
      } else if (top) {
        line += "\u2580";
      } else if (bottom) {
        line += "\u2584";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void print_terminal_qr(std::string_view value) {
  for (const auto& line : terminal_qr_lines(value)) std::cout << line << '\n';
  std::cout.flush();
}

}  // namespace pagelark

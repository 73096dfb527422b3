#include "app/services/qr.h"

#include <vips/vips.h>

#include <iostream>
#include <qrcodegen/QrCode.hpp>

#include "support/encoding.h"
#include "support/vips_runtime.h"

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

std::string qr_png(std::string_view value) {
  const qrcodegen::QrCode qr = encode(value);
  const int modules = qr.getSize() + 2 * QR_PNG_QUIET_ZONE;
  const int side = modules * QR_PNG_MODULE_PIXELS;
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) {
      if (!qr.getModule(x, y)) continue;
      for (int dy = 0; dy < QR_PNG_MODULE_PIXELS; ++dy) {
        const int row = (y + QR_PNG_QUIET_ZONE) * QR_PNG_MODULE_PIXELS + dy;
        const int col = (x + QR_PNG_QUIET_ZONE) * QR_PNG_MODULE_PIXELS;
        std::fill_n(pixels.begin() + static_cast<ptrdiff_t>(row) * side + col, QR_PNG_MODULE_PIXELS, 0);
      }
    }
  }
  ensure_vips();
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), side, side, 1, VIPS_FORMAT_UCHAR);
  if (!image) throw_vips_error("Cannot build the QR code image");
  void* buffer = nullptr;
  size_t length = 0;
  const int status = vips_pngsave_buffer(image, &buffer, &length, "compression", 9, "bitdepth", 1, nullptr);
  g_object_unref(image);
  if (status != 0) throw_vips_error("Cannot encode the QR code as PNG");
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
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

/*
 * QR helpers for tests. decode_qr_image uses libvips to turn any encoded image into one-band 8-bit
 * gray pixels, then passes them to decode_qr_gray, which scans them with zbar set to read QR codes
 * only. render_terminal_lines paints console QR text (half-block characters) into gray pixels of
 * the same kind, so console output can be decoded with decode_qr_gray too.
 */
#include "support/qr_decode.h"

#include <vips/vips.h>
#include <zbar.h>

#include <stdexcept>

#include "support/text.h"
#include "support/vips_runtime.h"

namespace pagelark::testing {

std::vector<std::string> decode_qr_gray(const std::vector<unsigned char>& pixels, int width, int height) {
  using namespace zbar;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // All symbologies are switched off first, and then QR alone is switched back on.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Binary mode returns the payload bytes as they are encoded, without text conversion.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  // Y800 means one byte of gray per pixel, which matches the vector's layout.
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Without a cleanup handler, zbar only borrows the vector's memory and never frees it.
  zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  zbar_scan_image(scanner, image);
  std::vector<std::string> found;
  for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol; symbol = zbar_symbol_next(symbol)) {
    // Passing the length keeps payloads that contain NUL bytes intact.
    found.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

std::vector<std::string> decode_qr_image(const std::string& encoded) {
  ensure_vips();
  VipsImage* image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (!image) throw std::runtime_error("cannot decode image");
  VipsImage* gray = nullptr;
  VipsImage* flat = nullptr;
  VipsImage* uchar = nullptr;
  // Converting to B_W, keeping band 0 (which drops any alpha) and casting to uchar yields the Y800
  // layout that zbar expects.
  if (vips_colourspace(image, &gray, VIPS_INTERPRETATION_B_W, nullptr) != 0 ||
      vips_extract_band(gray, &flat, 0, nullptr) != 0 || vips_cast_uchar(flat, &uchar, nullptr) != 0) {
    throw std::runtime_error("cannot convert image");
  }
  size_t size = 0;
  // The pixels are copied into a vector so the libvips buffer can be freed with g_free straight
  // away.
  auto* memory = static_cast<unsigned char*>(vips_image_write_to_memory(uchar, &size));
  std::vector<unsigned char> pixels(memory, memory + size);
  const int width = vips_image_get_width(uchar), height = vips_image_get_height(uchar);
  g_free(memory);
  for (VipsImage* i : {image, gray, flat, uchar}) g_object_unref(i);
  return decode_qr_gray(pixels, width, height);
}

// Each text row stands for two module rows: "▀" lights the upper one, "▄" the lower one, "█" both,
// and any other character leaves both dark. Columns are counted in code points, because each block
// character is three UTF-8 bytes. For example, 3 lines of 21 blocks with margin 4 and scale 2 give
// 29×14 modules, which is 58×28 pixels.
std::vector<unsigned char> render_terminal_lines(const std::vector<std::string>& lines, int scale, int margin,
                                                 int& width, int& height) {
  std::vector<std::u32string> rows;
  size_t columns = 0;
  for (const auto& line : lines) {
    rows.push_back(decode_utf8(line));
    columns = std::max(columns, rows.back().size());
  }
  const int modules_w = static_cast<int>(columns) + 2 * margin;
  const int modules_h = static_cast<int>(rows.size()) * 2 + 2 * margin;
  width = modules_w * scale;
  height = modules_h * scale;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, 0);
  // Fills the scale×scale square of one module, shifted by the margin.
  const auto paint = [&](int mx, int my) {
    for (int dy = 0; dy < scale; ++dy)
      for (int dx = 0; dx < scale; ++dx)
        pixels[static_cast<size_t>((my + margin) * scale + dy) * width + (mx + margin) * scale + dx] = 255;
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const char32_t ch = rows[r][c];
      const int x = static_cast<int>(c), y = static_cast<int>(r) * 2;
      if (ch == U'\u2588' || ch == U'\u2580') paint(x, y);
      if (ch == U'\u2588' || ch == U'\u2584') paint(x, y + 1);
    }
  }
  return pixels;
}

}  // namespace pagelark::testing

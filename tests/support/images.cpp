/*
 * Test image helpers built on libvips. make_image takes a two-band coordinate image (x in band 0,
 * y in band 1) and adds x+y as a third band. It saves (x, y, x+y) as an sRGB colour image, or x+y
 * alone as black and white, with y appended as alpha when asked. An EXIF orientation is written
 * only when it is not 1. image_info decodes a buffer and reads back its size, band count,
 * orientation and loader name.
 */
#include "support/images.h"

#include <vips/vips.h>

#include <stdexcept>
#include <vector>

#include "support/vips_runtime.h"

namespace pagelark::testing {

void make_image(const std::filesystem::path& path, const ImageShape& shape) {
  ensure_vips();
  VipsImage* xy = nullptr;
  VipsImage* sum = nullptr;
  VipsImage* joined = nullptr;
  VipsImage* pixels = nullptr;
  if (vips_xyz(&xy, shape.width, shape.height, nullptr) != 0) throw std::runtime_error("vips_xyz");
  VipsImage* bands[2] = {nullptr, nullptr};
  vips_extract_band(xy, &bands[0], 0, nullptr);
  vips_extract_band(xy, &bands[1], 1, nullptr);
  vips_add(bands[0], bands[1], &sum, nullptr);
  std::vector<VipsImage*> parts = {bands[0], bands[1], sum};
  if (shape.grayscale) parts = {sum};
  if (shape.alpha) parts.push_back(bands[1]);
  vips_bandjoin(parts.data(), &joined, static_cast<int>(parts.size()), nullptr);
  vips_cast_uchar(joined, &pixels, nullptr);
  VipsImage* out = nullptr;
  // Setting the interpretation tells the saver whether to write a gray image or a colour one.
  vips_copy(pixels, &out, "interpretation", shape.grayscale ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr);
  if (shape.orientation != 1) vips_image_set_int(out, VIPS_META_ORIENTATION, shape.orientation);
  const int status = vips_image_write_to_file(out, path.c_str(), nullptr);
  // Every intermediate image is released before any throw, so a failed write still frees them.
  for (VipsImage* i : {xy, bands[0], bands[1], sum, joined, pixels, out}) g_object_unref(i);
  if (status != 0) throw std::runtime_error("cannot write test image " + path.string());
}

ImageInfo image_info(const std::string& encoded) {
  ensure_vips();
  VipsImage* image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (!image) throw std::runtime_error("not an image");
  ImageInfo info;
  info.width = vips_image_get_width(image);
  info.height = vips_image_get_height(image);
  info.bands = vips_image_get_bands(image);
  info.orientation = vips_image_get_orientation(image);
  const char* loader = nullptr;
  // The "vips-loader" field names the decoder that read the buffer. It stays empty when that field
  // is absent.
  if (vips_image_get_string(image, "vips-loader", &loader) == 0 && loader) info.loader = loader;
  g_object_unref(image);
  return info;
}

}  // namespace pagelark::testing

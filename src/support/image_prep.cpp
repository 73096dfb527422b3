/*
 * Produces a resized, upright, 8-bit sRGB JPEG from a photo file through a chain of libvips
 * operations. Each step's result is owned by an ImageRef, so every intermediate image is released
 * on any exit, including throws. Sizes are planned once with fitted_size in the upright
 * orientation and then mapped back to the stored axes, because resizing happens before the EXIF
 * rotation. The final size is checked against that plan before encoding.
 */
#include "support/image_prep.h"

#include <vips/vips.h>

#include <cfenv>
#include <cmath>
#include <memory>

#include "support/errors.h"
#include "support/vips_runtime.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// Owns one VipsImage reference.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : image(i) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
  // out() hands libvips the empty slot to fill; it is only called on an ImageRef that holds no
  // image yet.
  VipsImage** out() { return &image; }
  VipsImage* get() const { return image; }
};

// EXIF orientations 5 to 8 include a quarter turn, so width and height trade places once the image
// is upright.
bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

long round_half_even(double value) {
  // nearbyint rounds with the current mode; make sure it is to-nearest-even.
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long rounded = std::lrint(value);
  std::fesetround(mode);
  return rounded;
}

}  // namespace

std::pair<int, int> fitted_size(int width, int height, int max_edge) {
  const int longest = std::max(width, height);
  if (longest <= max_edge) return {width, height};
  const double ratio = static_cast<double>(max_edge) / longest;
  // e.g. 3000x2000 with max_edge 1600: ratio 0.5333 gives 1600 and 1066.67, which rounds to 1067.
  const long w = round_half_even(width * ratio);
  const long h = round_half_even(height * ratio);
  // Only an extreme aspect ratio gets here, e.g. 10000x1 cut to 1000 gives 0.1, which rounds to 0.
  if (w <= 0 || h <= 0) {
    throw ImageError("The image is " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels, too narrow to scale to " + std::to_string(max_edge) + " pixels on its longest edge.");
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

PreparedImage prepare_jpeg(const fs::path& path, int max_edge, int quality) {
  ensure_vips();
  const std::string name = path.filename().string();
  // fail appends the file name to the message before passing it to throw_vips_error.
  const auto fail = [&](const std::string& what) { throw_vips_error(what + " " + name); };

  ImageRef source(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!source.get()) fail("Cannot read as an image:");
  const int orientation = vips_image_get_orientation(source.get());
  const bool swap = swaps_axes(orientation);
  const int stored_w = vips_image_get_width(source.get()), stored_h = vips_image_get_height(source.get());
  const auto [upright_w, upright_h] = fitted_size(swap ? stored_h : stored_w, swap ? stored_w : stored_h, max_edge);
  // Resizing works on stored axes, e.g. an orientation-6 photo stored as 4000x3000 fits upright to
  // 1200x1600, so it is resized to 1600x1200.
  const int target_w = swap ? upright_h : upright_w;  // in the stored orientation
  const int target_h = swap ? upright_w : upright_h;

  // Shrinking inside the JPEG decoder is much faster but softer; use it only
  // where a Lanczos reduction of at least 2x remains after it.
  ImageRef shrunk;
  VipsImage* decoded = source.get();
  const char* loader = nullptr;
  // Only images that the JPEG loader read take the shrink-on-load path; others go straight to the
  // resize.
  if (vips_image_get_string(source.get(), "vips-loader", &loader) == 0 && loader && std::string(loader) == "jpegload") {
    const double reduction = static_cast<double>(std::max(stored_w, stored_h)) / std::max(target_w, target_h);
    int shrink = 1;
    while (shrink < 8 && reduction / (shrink * 2) >= 2.0) shrink *= 2;
    if (shrink > 1) {
      // The file is decoded a second time with the shrink factor; source keeps its reference until
      // the function returns.
      if (vips_jpegload(path.c_str(), shrunk.out(), "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0) {
        fail("Cannot decode");
      }
      decoded = shrunk.get();
    }
  }

  ImageRef opaque;
  VipsImage* current = decoded;
  if (vips_image_hasalpha(current)) {
    // Keeps every band but the last, dropping alpha without blending it onto a background.
    if (vips_extract_band(current, opaque.out(), 0, "n", vips_image_get_bands(current) - 1, nullptr) != 0) {
      fail("Cannot drop the alpha channel of");
    }
    current = opaque.get();
  }

  ImageRef resized;
  if (vips_image_get_width(current) != target_w || vips_image_get_height(current) != target_h) {
    // Separate horizontal and vertical scales land exactly on the target size even after
    // shrink-on-load changed the starting dimensions.
    const double hscale = static_cast<double>(target_w) / vips_image_get_width(current);
    const double vscale = static_cast<double>(target_h) / vips_image_get_height(current);
    if (vips_resize(current, resized.out(), hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      fail("Cannot resize");
    }
    current = resized.get();
  }
  // Rotating needs random access; do it on the small image, held in memory.
  ImageRef in_memory(vips_image_copy_memory(current));
  if (!in_memory.get()) fail("Cannot decode");
  ImageRef upright;
  if (vips_autorot(in_memory.get(), upright.out(), nullptr) != 0) fail("Cannot turn upright");
  ImageRef srgb;
  if (vips_colourspace(upright.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    fail("Cannot convert to RGB");
  }
  ImageRef three;
  current = srgb.get();
  // Any band beyond the three of sRGB is dropped.
  if (vips_image_get_bands(current) > 3) {
    if (vips_extract_band(current, three.out(), 0, "n", 3, nullptr) != 0) fail("Cannot convert to RGB");
    current = three.get();
  }
  ImageRef eight_bit;
  if (vips_cast_uchar(current, eight_bit.out(), nullptr) != 0) fail("Cannot convert to 8 bits");

  PreparedImage prepared;
  prepared.width = vips_image_get_width(eight_bit.get());
  prepared.height = vips_image_get_height(eight_bit.get());
  // Guards the plan: the output must have exactly the upright size that fitted_size computed.
  if (prepared.width != upright_w || prepared.height != upright_h) {
    throw ImageError("Prepared " + name + " at " + std::to_string(prepared.width) + "x" +
                     std::to_string(prepared.height) + " instead of " + std::to_string(upright_w) + "x" +
                     std::to_string(upright_h) + ".");
  }
  void* buffer = nullptr;
  size_t length = 0;
  // "strip" leaves the metadata out, including the EXIF orientation that has already been applied
  // to the pixels.
  if (vips_jpegsave_buffer(eight_bit.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
    fail("Cannot encode as JPEG");
  }
  prepared.jpeg.assign(static_cast<const char*>(buffer), length);
  // The libvips buffer has been copied into the string, so it is freed here with g_free.
  g_free(buffer);
  return prepared;
}

}  // namespace pagelark

// Test images made with libvips: a colour gradient of a given size, saved in
// the format of the file name's suffix, optionally with an alpha channel and
// an EXIF orientation.
#pragma once

#include <filesystem>
#include <string>

namespace pagelark::testing {

struct ImageShape {
  int width = 64;
  int height = 48;
  bool alpha = false;
  int orientation = 1;
  bool grayscale = false;
};

void make_image(const std::filesystem::path& path, const ImageShape& shape);

// Width, height and bands of an encoded image, and its loader name.
struct ImageInfo {
  int width = 0, height = 0, bands = 0;
  std::string loader;
  int orientation = 1;
};
ImageInfo image_info(const std::string& encoded);

}  // namespace pagelark::testing

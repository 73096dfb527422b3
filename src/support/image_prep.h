// Preparing a stored photo for the vision model with libvips: decoded from
// its content (not its name), turned upright by its EXIF orientation, cut to
// a longest edge, converted to 8-bit sRGB with any alpha channel dropped
// (not blended), and encoded as JPEG in memory without metadata.
//
// Large JPEGs are shrunk while decoding when the reduction is 4x or more,
// and the rest is done with a Lanczos filter, so the output has exactly the
// computed size. Safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace pagelark {

// The size of a `width` x `height` picture whose longest edge is cut to
// `max_edge`: each side times max_edge / longest, rounded to the nearest
// integer with halves going to the even one. Pictures that fit keep their
// size. Throws ImageError when a side would round to 0.
std::pair<int, int> fitted_size(int width, int height, int max_edge);

struct PreparedImage {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// Throws ImageError naming the file when it cannot be read, decoded,
// converted or encoded.
PreparedImage prepare_jpeg(const std::filesystem::path& path, int max_edge, int quality);

}  // namespace pagelark

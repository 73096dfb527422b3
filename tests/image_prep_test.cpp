/*
 * Tests image preparation. fitted_size scales the longer side down to a limit, keeping the aspect
 * ratio and rounding halves to even. prepare_jpeg picks a decoder by file content, applies the
 * orientation tag, shrinks with fitted_size and re-encodes as 8-bit RGB JPEG with orientation
 * reset to 1. Undecodable, missing or refused files all surface as ImageError.
 */
#include "support/image_prep.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/images.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::ImageShape;

// Worked cases at limit 1600: 3000x2000 gives 2000*1600/3000 = 1066.67, which rounds to 1067;
// 3200x1601 gives 800.5, which goes to the even 800; 3200x3 gives 1.5, which rounds to 2.
TEST(FittedSize, RoundsHalvesToEven) {
  struct Case {
    int w, h, out_w, out_h;
  } cases[] = {
      {3000, 2000, 1600, 1067}, {3200, 1601, 1600, 800},  {1601, 1601, 1600, 1600}, {1600, 1200, 1600, 1200},
      {2000, 3000, 1067, 1600}, {1601, 3202, 800, 1600},  {4032, 3024, 1600, 1200}, {100, 50, 100, 50},
      {3200, 3, 1600, 2},       {3200, 1, 1600, 0},
  };
  for (const auto& c : cases) {
    // 3200x1 would round 0.5 down to 0, and a zero side must throw instead of returning a size.
    if (c.out_h == 0) {
      EXPECT_THROW(fitted_size(c.w, c.h, 1600), ImageError);
      continue;
    }
    EXPECT_EQ(fitted_size(c.w, c.h, 1600), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

TEST(PrepareJpeg, SizesOrientationAndFormats) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    ImageShape shape;
    int width, height;
  } cases[] = {
      {"landscape.jpg", {3000, 2000}, 1600, 1067},
      {"half.png", {3200, 1601}, 1600, 800},
      {"square.webp", {1601, 1601}, 1600, 1600},
      {"small.jpg", {1600, 1200}, 1600, 1200},
      {"rotated.jpg", {4032, 3024, false, 6}, 1200, 1600},
      {"mirrored.jpg", {400, 300, false, 5}, 300, 400},
      {"flipped.jpg", {400, 300, false, 3}, 400, 300},
      {"alpha.png", {800, 600, true}, 800, 600},
      {"gray.png", {2000, 1000, false, 1, true}, 1600, 800},
      {"gray-alpha.png", {300, 200, true, 1, true}, 300, 200},
      {"big.jpg", {8000, 6000}, 1600, 1200},  // shrunk while decoding, then Lanczos
      {"not-a-jpeg.jpg", {640, 480}, 640, 480},
  };
  // Made before the loop as a real PNG, then renamed to .jpg when its case comes up.
  testing::make_image(dir / "not-a-jpeg.png", {640, 480});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (std::string(c.name) == "not-a-jpeg.jpg") {
      // The output is still a 640x480 JPEG, so the decoder follows the bytes, not the extension.
      fs::rename(dir / "not-a-jpeg.png", path);  // a PNG with a .jpg name: the content decides
    } else {
      testing::make_image(path, c.shape);
    }
    // The expected sizes for the rotated and mirrored cases have their sides swapped, so
    // orientation is applied before the size is reported.
    const PreparedImage prepared = prepare_jpeg(path, 1600, 85);
    EXPECT_EQ(prepared.width, c.width);
    EXPECT_EQ(prepared.height, c.height);
    const auto info = testing::image_info(prepared.jpeg);
    EXPECT_EQ(info.loader, "jpegload_buffer");
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.bands, 3) << "8-bit RGB, no alpha";
    EXPECT_EQ(info.orientation, 1) << "no orientation tag left to turn it again";
  }
}

TEST(PrepareJpeg, UndecodableFilesFailNamingTheFile) {
  testing::TempDir dir;
  testing::write_text(dir / "fake.jpg", "this is not an image");
  try {
    prepare_jpeg(dir / "fake.jpg", 1600, 85);
    FAIL() << "prepared a text file";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("fake.jpg"), std::string::npos) << e.what();
  }
  // A missing file also raises ImageError, not a filesystem error.
  EXPECT_THROW(prepare_jpeg(dir / "missing.jpg", 1600, 85), ImageError);
  // A file that only a loader unfit for outside data could read (here SVG
  // through librsvg) is refused, whatever its name says.
  testing::write_text(dir / "drawing.png",
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
                      "<rect width=\"40\" height=\"30\" fill=\"red\"/></svg>");
  EXPECT_THROW(prepare_jpeg(dir / "drawing.png", 1600, 85), ImageError);
}

}  // namespace
}  // namespace pagelark

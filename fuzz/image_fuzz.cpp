// Image preparation on arbitrary bytes: a JPEG of the fitted size, or an
// ImageError naming the file.
#include "support/errors.h"
#include "fuzz_support.h"
#include "support/image_prep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelark;
  const auto path = fuzzing::write_input("photo.jpg", data, size);
  try {
    const PreparedImage image = prepare_jpeg(path, 1600, 85);
    if (image.jpeg.empty() || image.width <= 0 || image.height <= 0 || image.width > 1600 || image.height > 1600) {
      std::abort();
    }
  } catch (const ImageError&) {
  }
  return 0;
}

#include "support/vips_runtime.h"

#include <vips/vips.h>

#include <mutex>

#include "support/errors.h"
#include "support/text.h"

namespace pagelark {

void ensure_vips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = VIPS_INIT("pagelark") == 0;
    if (started) {
      // The program handles one small request at a time per image; libvips'
      // operation cache would only hold memory.
      vips_cache_set_max(0);
      // Photos come from anyone on the network. Loaders libvips itself marks
      // as unfit for untrusted data (ImageMagick, PDF, SVG, FITS, MATLAB,
      // raw and more) stay off; JPEG, PNG, WEBP and the other photo formats
      // are unaffected.
      vips_block_untrusted_set(TRUE);
    }
  });
  if (!started) throw_vips_error("Cannot start the image library");
}

void throw_vips_error(const std::string& what) {
  std::string detail = trim(sanitize_utf8(vips_error_buffer()));
  vips_error_clear();
  throw ImageError(detail.empty() ? what : what + ": " + detail);
}

}  // namespace pagelark

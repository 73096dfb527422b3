// The libvips runtime, started once per process, and the translation of
// libvips' error codes into exceptions. Thread-safe.
#pragma once

#include <string>

namespace pagelark {

// Starts libvips on first use; later calls return at once.
// Throws ImageError when libvips cannot start.
void ensure_vips();

// Throws ImageError with `what` and libvips' own error text, clearing
// libvips' error buffer.
[[noreturn]] void throw_vips_error(const std::string& what);

}  // namespace pagelark

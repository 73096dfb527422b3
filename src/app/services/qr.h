// QR codes of a text: a PNG data URL for the home page and a compact text
// rendering for the console.
//
// The symbol is the smallest version that holds the text, at error
// correction level M (raised when the same version allows). The encoders do
// no I/O except print_terminal_qr(). Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pagelark {

inline constexpr int QR_PNG_MODULE_PIXELS = 8;
inline constexpr int QR_PNG_QUIET_ZONE = 4;
inline constexpr int QR_TERMINAL_QUIET_ZONE = 2;

// The PNG image of the QR code of `value`: dark modules on white, with a
// quiet zone of four modules. Throws ImageError when encoding fails.
std::string qr_png(std::string_view value);

// "data:image/png;base64,{payload}" of qr_png(value).
std::string qr_data_url(std::string_view value);

// The console rendering, inverted for dark terminals: dark modules are
// blank, light modules are filled. Half-block characters put two module rows
// on one line, so a typical upload address fits in about 37 columns.
std::vector<std::string> terminal_qr_lines(std::string_view value);

// Prints terminal_qr_lines(value) on standard output.
void print_terminal_qr(std::string_view value);

}  // namespace pagelark

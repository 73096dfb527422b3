// A real QR decoder (zbar) for the tests.
#pragma once

#include <string>
#include <vector>

namespace pagelark::testing {

// Texts of every QR code found in an 8-bit grayscale image.
std::vector<std::string> decode_qr_gray(const std::vector<unsigned char>& pixels, int width, int height);

// Texts of every QR code found in an encoded image (PNG, JPEG, ...).
std::vector<std::string> decode_qr_image(const std::string& encoded);

// Turns console QR lines (half blocks, filled = light) into a grayscale
// image as a dark terminal shows them: `scale` pixels per module and a dark
// margin of `margin` modules around the text.
std::vector<unsigned char> render_terminal_lines(const std::vector<std::string>& lines, int scale, int margin,
                                                 int& width, int& height);

}  // namespace pagelark::testing

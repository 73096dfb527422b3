#include "app/services/qr.h"

#include <gtest/gtest.h>

#include "support/qr_decode.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {

const char* const TEXTS[] = {
    "http://192.168.1.20:8765/upload",
    "http://fe80::1:65535/upload",
    "1234567890",                   // numeric mode
    "HTTP://EXAMPLE:8765/UPLOAD",   // alphanumeric mode
    "http://notes.local:8765/upload?x=é",
};

TEST(Qr, DataUrlDecodesBackToTheText) {
  for (const char* text : TEXTS) {
    SCOPED_TRACE(text);
    const std::string url = qr_data_url(text);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string payload = url.substr(prefix.size());
    EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(payload.size() % 4, 0u) << "padded Base64";
    const std::string png = testing::decode_base64(payload);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(testing::decode_qr_image(png), std::vector<std::string>{text});
  }
}

TEST(Qr, TerminalRenderingScansOnADarkTerminal) {
  for (const char* text : TEXTS) {
    SCOPED_TRACE(text);
    const auto lines = terminal_qr_lines(text);
    // Compact: the upload address of a LAN host fits well inside 80 columns.
    EXPECT_LE(code_point_count(lines.front()), 45u);
    int width = 0, height = 0;
    const auto pixels = testing::render_terminal_lines(lines, 6, 4, width, height);
    EXPECT_EQ(testing::decode_qr_gray(pixels, width, height), std::vector<std::string>{text});
  }
}

TEST(Qr, TerminalRenderingIsInverted) {
  // Dark modules are blank: the finder pattern's dark outer ring starts
  // right after the quiet zone, so the first symbol row begins with spaces
  // or lower-half blocks after the filled border.
  const auto lines = terminal_qr_lines("x");
  EXPECT_EQ(decode_utf8(lines.front()).find(U' '), std::u32string::npos) << "quiet zone is all filled";
  EXPECT_NE(decode_utf8(lines[1]).find(U'\u2584'), std::u32string::npos);
}

}  // namespace
}  // namespace pagelark

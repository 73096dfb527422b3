/*
 * Checks the UTF-8 text helpers: trimming Unicode whitespace, counting and cutting by code points,
 * replacing ill-formed bytes with U+FFFD, splitting at every kind of line break, and lower-casing
 * beyond ASCII.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace pagelark {
namespace {

TEST(Text, TrimRemovesUnicodeWhitespaceOnly) {
  // The trailing bytes 0x1c and 0x1f in the second case are trimmed as whitespace.
  struct Case {
    std::string input, trimmed;
  } cases[] = {
      {"  hello  ", "hello"},
      {"\t\n\r\v\f x \x1c\x1f", "x"},
      {"\u00a0\u2003note\u3000", "note"},      // no-break, em and ideographic spaces
      {"\u2028line\u2029", "line"},            // line and paragraph separators
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // Cf, not whitespace
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
  // trim_end keeps the leading spaces and drops the trailing spaces and newline.
  EXPECT_EQ(trim_end("  a b  \n"), "  a b");
}

TEST(Text, CountsAndCutsByCodePoints) {
  // é is 2 bytes, the emoji 4 and "a" 1, so 7 bytes give 3 code points.
  EXPECT_EQ(code_point_count("é😀a"), 3u);
  EXPECT_EQ(first_code_points("é😀a", 2), "é😀");
  // Asking for more code points than exist returns the whole string, and asking for zero returns
  // an empty one.
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("ab", 0), "");
}

TEST(Text, SanitizeReplacesEachIllFormedSequence) {
  EXPECT_TRUE(is_valid_utf8("plain é 😀"));
  struct Case {
    std::string input, sanitized;
  } cases[] = {
      {"a\xff" "b", "a\uFFFDb"},
      {"\xc3", "\uFFFD"},                      // truncated two-byte form
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong '/'
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82" "x", "\uFFFDx"},             // maximal subpart gives one U+FFFD
  };
  // Each sanitized result must itself pass is_valid_utf8.
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.input));
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  }
}

TEST(Text, SplitLinesAtEveryBreakKind) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\nc\n"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\rb\x0b" "c\x0c" "d\x1c" "e\x1d" "f\x1e" "g\u0085h\u2028i\u2029j"),
            (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  // A final break adds no empty line after it, so "\n" gives one empty line and "" gives none.
  EXPECT_EQ(split_lines("\n"), (Lines{""}));
  EXPECT_EQ(split_lines(""), Lines{});
  // 0x1f is trimmed as whitespace by trim but does not split lines.
  EXPECT_EQ(split_lines("a\x1f" "b"), (Lines{"a\x1f" "b"}));  // unit separator is not a break
}

TEST(Text, LowerCasesBeyondAscii) { EXPECT_EQ(to_lower("TRUE Ünïcode ÉTÉ"), "true ünïcode été"); }

}  // namespace
}  // namespace pagelark

/*
 * Turns raw bytes into well-formed UTF-8 text and works on that text by code point.
 * next_code_point is the one decoder under every scan here; it turns each maximal ill-formed
 * subpart into U+FFFD and always moves forward by at least one byte. Validation, sanitizing,
 * decoding, trimming, counting, cutting, lower-casing and line splitting all walk the input with
 * it, while append_utf8 handles the reverse direction. Whitespace tests and lower-casing use
 * utf8proc's character properties.
 */
#include "support/text.h"

#include <utf8proc.h>

namespace pagelark {
namespace {

// Decodes one code point at `pos`. On success returns the code point and
// advances `pos`; on an ill-formed sequence returns U+FFFD and advances past
// its maximal ill-formed subpart (at least one byte).
char32_t next_code_point(std::string_view s, size_t& pos, bool& ok) {
  // Precondition for every caller: pos < s.size(), because the lead byte is read without a bounds
  // check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  ok = true;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // E0 needs a second byte of at least A0, which rules out overlong three-byte forms. So "E0 80"
    // ends here with pos one past E0, and the lone 80 later becomes a second U+FFFD.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < length; ++k, ++i) {
    // A truncated sequence at the end gives a single U+FFFD for all of its bytes: "E2 82" at the
    // end yields pos == size.
    if (i >= s.size()) {
      ok = false;
      // The bytes read so far are consumed, but the byte that broke the sequence is left for the
      // next call.
      pos = i;
      return REPLACEMENT_CHARACTER;
    }
    const unsigned char b = byte(i);
    const unsigned char lo = (k == 1) ? lower : 0x80;
    const unsigned char hi = (k == 1) ? upper : 0xBF;
    if (b < lo || b > hi) {
      ok = false;
      pos = i;
      return REPLACEMENT_CHARACTER;
    }
    // Example: E2 82 AC gives 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    // ASCII fast path, so the decoder only runs for multi-byte sequences.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    next_code_point(bytes, pos, ok);
    if (!ok) return false;
  }
  return true;
}

// Picks the shortest form by magnitude. For example, 0xE9 becomes C3 A9 (0xC0 | 3, then 0x80 |
// 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view bytes) {
  // Valid input is copied unchanged, so the rebuild below only runs when there is something to
  // replace.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Each replacement takes three bytes but may stand for a single byte, so the output can outgrow
  // the input; the reserve is only a hint.
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos, ok));
  return out;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // A byte yields at most one code point, so this reserve is an upper bound.
  out.reserve(bytes.size());
  size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) out += next_code_point(bytes, pos, ok);
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_unicode_space(char32_t cp) {
  if (cp < 0x80) {
    // Tab, LF, VT, FF, CR, U+001C..U+001F and space.
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  }
  // Values beyond the Unicode range get no property lookup.
  if (cp > 0x10FFFF) return false;
  const auto* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  if (property->category == UTF8PROC_CATEGORY_ZS) return true;
  const auto bidi = property->bidi_class;
  return bidi == UTF8PROC_BIDI_CLASS_WS || bidi == UTF8PROC_BIDI_CLASS_B || bidi == UTF8PROC_BIDI_CLASS_S;
}

namespace {

// Byte offsets of the first non-space code point and just past the last one;
// {0, 0} for a text of whitespace only.
std::pair<size_t, size_t> content_range(std::string_view text) {
  // begin starts at npos to mean "no content seen yet". end moves past each non-space code point,
  // so trailing whitespace never extends it.
  size_t begin = std::string_view::npos, end = 0, pos = 0;
  bool ok = true;
  while (pos < text.size()) {
    const size_t start = pos;
    // Ill-formed bytes decode to U+FFFD, which is not space, so they count as content. The offsets
    // still point into the original bytes.
    if (!is_unicode_space(next_code_point(text, pos, ok))) {
      if (begin == std::string_view::npos) begin = start;
      end = pos;
    }
  }
  if (begin == std::string_view::npos) return {0, 0};
  return {begin, end};
}

}  // namespace

std::string trim(std::string_view text) {
  auto [begin, end] = content_range(text);
  // Example: "  ab " gives {2, 4}, so the result is "ab". Text that is all whitespace gives {0,
  // 0}, so the result is "".
  return std::string(text.substr(begin, end - begin));
}

std::string trim_end(std::string_view text) { return std::string(text.substr(0, content_range(text).second)); }

// Each ill-formed subpart counts as one code point, the same as the U+FFFD it would become.
size_t code_point_count(std::string_view text) {
  size_t count = 0, pos = 0;
  bool ok = true;
  while (pos < text.size()) {
    next_code_point(text, pos, ok);
    ++count;
  }
  return count;
}

std::string first_code_points(std::string_view text, size_t count) {
  size_t pos = 0;
  bool ok = true;
  for (size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos, ok);
  // The cut always falls on a decoder boundary, so a well-formed sequence is never split. A count
  // of 0 gives "".
  return std::string(text.substr(0, pos));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Decoding first means bad bytes come out as an encoded U+FFFD. Each code point maps to exactly
  // one code point.
  for (char32_t cp : decode_utf8(text)) {
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool is_line_break(char32_t cp) {
  return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
         cp == 0x2028 || cp == 0x2029;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0, line_start = 0;
  bool ok = true;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos, ok);
    // Only line breaks end a line; all other code points stay inside the current line.
    if (!is_line_break(cp)) continue;
    lines.emplace_back(text.substr(line_start, start - line_start));
    // LF is a single byte, so a byte check is enough to fold CR LF into one break.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    line_start = pos;
  }
  // When the text ends with a break, line_start equals size and no empty last line is added. For
  // example, "a\r\nb\n" gives ["a", "b"], "\n\nx" gives ["", "", "x"], and "" gives [].
  if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so an empty vector gives "" and one part gives that
    // part unchanged.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace pagelark

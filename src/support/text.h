// Unicode text helpers: UTF-8 decoding with replacement, trimming by Unicode
// whitespace, counting and cutting by code points, case folding for
// comparisons, and line splitting.
//
// Every length, cap and cut in the program counts code points, and "to trim"
// means removing leading and trailing Unicode whitespace; these functions are
// the single definition of both. Text from outside (file names, headers,
// settings values) goes through sanitize_utf8() once where it enters, so no
// later JSON write or page render can fail on a bad byte sequence.
// All functions are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string sanitize_utf8(std::string_view bytes);

// Decodes UTF-8, replacing ill-formed sequences with U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// Whitespace as the trimming rules define it: Unicode category Zs, or the
// bidirectional classes WS, B and S (tab, line feed, U+001C..U+001F, ...).
bool is_unicode_space(char32_t code_point);

std::string trim(std::string_view text);
std::string trim_end(std::string_view text);

size_t code_point_count(std::string_view text);
// The first `count` code points of `text` (all of it when shorter).
std::string first_code_points(std::string_view text, size_t count);

// Simple per-code-point lower-casing, for comparisons of keywords.
std::string to_lower(std::string_view text);

// True for the characters that end a line: LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028, U+2029 (CR LF counts as one break).
bool is_line_break(char32_t code_point);

// Splits at every line break above; a break at the very end starts no further
// line, and empty lines inside the text are kept.
std::vector<std::string> split_lines(std::string_view text);

// Joins `parts` with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace pagelark

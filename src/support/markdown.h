// Markdown to HTML with cmark-gfm (tables, task lists, strikethrough,
// autolinks), in its safe mode: raw HTML in the text is left out and links
// with dangerous schemes (javascript:, vbscript:, file:, most data:) are
// dropped, so model output can never become markup or script.
// Thread-safe: each call parses on its own.
#pragma once

#include <string>
#include <string_view>

namespace pagelark {

// HTML that the program made itself and may insert into a page unescaped.
struct TrustedHtml {
  std::string html;
};

TrustedHtml markdown_to_html(std::string_view markdown);

// `text` HTML-escaped, with "[[unclear: …]]" and "[[illegible]]" markers
// wrapped in <mark> so a reader sees at once what could not be read.
TrustedHtml highlight_markers(std::string_view text);

}  // namespace pagelark

/*
 * Turns model text into HTML in two ways: markdown_to_html parses it with cmark-gfm and four
 * extensions attached, while highlight_markers escapes all of it and wraps bracketed reading
 * markers in <mark>. Both first pass the input through sanitize_utf8, and both return their output
 * as TrustedHtml.
 */
#include "support/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>

#include "support/text.h"

namespace pagelark {
namespace {

// Replaces the five HTML-special characters, quotes included, so the result also fits inside
// attribute values; every other byte, including multi-byte UTF-8, is copied unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

TrustedHtml markdown_to_html(std::string_view markdown) {
  static std::once_flag once;
  // Extension registration is process-wide in cmark-gfm, so it runs once, before any lookup by
  // name below.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // No CMARK_OPT_UNSAFE: raw HTML and unsafe link schemes are left out.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    // A name that is not registered is skipped, and the render goes on without it.
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, extension);
    }
  }
  const std::string text = sanitize_utf8(markdown);
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* document = cmark_parser_finish(parser);
  char* html = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
  TrustedHtml result{html ? html : ""};
  std::free(html);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return result;
}

TrustedHtml highlight_markers(std::string_view raw) {
  const std::string text = sanitize_utf8(raw);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("[[", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find("]]", open + 2);
    if (close == std::string::npos) break;
    const std::string_view inside = std::string_view(text).substr(open + 2, close - open - 2);
    // Example: "a [[unclear: x]] b" gives "a <mark>[[unclear: x]]</mark> b", while "[[note]]" is
    // escaped as plain text; either way scanning resumes after that "]]".
    if (inside == "illegible" || inside.rfind("unclear:", 0) == 0) {
      out += escape_html(std::string_view(text).substr(pos, open - pos));
      out += "<mark>" + escape_html(std::string_view(text).substr(open, close + 2 - open)) + "</mark>";
    } else {
      out += escape_html(std::string_view(text).substr(pos, close + 2 - pos));
    }
    pos = close + 2;
  }
  out += escape_html(std::string_view(text).substr(pos));
  return {out};
}

}  // namespace pagelark

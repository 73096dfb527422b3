#include "support/json_format.h"

#include <cstdio>

#include "support/text.h"

namespace pagelark {
namespace {

void append_hex4(std::string& out, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", value & 0xFFFF);
  out += buffer;
}

void append_string(std::string& out, std::string_view text, NonAscii non_ascii) {
  out += '"';
  for (char32_t cp : decode_utf8(text)) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      append_hex4(out, cp);
    } else if (cp <= 0x7E || non_ascii == NonAscii::Keep) {
      append_utf8(out, cp);
    } else if (cp <= 0xFFFF) {
      append_hex4(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& value, NonAscii non_ascii) {
  if (value.is_string()) {
    append_string(out, value.get_ref<const std::string&>(), non_ascii);
  } else {
    // null, booleans and numbers: nlohmann writes integers in decimal and
    // floats in the shortest form that reads back to the same value.
    out += value.dump();
  }
}

void append_pretty(std::string& out, const Json& value, int depth) {
  // Members sit one level deeper than the closing brace or bracket, at two spaces per level.
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<size_t>(depth) * 2, ' ');
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      // Pretty output escapes non-ASCII in keys and scalar values alike.
      append_string(out, key, NonAscii::Escape);
      out += ": ";
      append_pretty(out, member, depth + 1);
    }
    out += "\n" + outer + "}";
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      append_pretty(out, element, depth + 1);
    }
    out += "\n" + outer + "]";
  } else {
    append_scalar(out, value, NonAscii::Escape);
  }
}

void append_compact(std::string& out, const Json& value, NonAscii non_ascii) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_string(out, key, non_ascii);
      out += ": ";
      append_compact(out, member, non_ascii);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_compact(out, element, non_ascii);
    }
    out += ']';
  } else {
    append_scalar(out, value, non_ascii);
  }
}

}  // namespace

std::string pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

std::string compact_json(const Json& value, NonAscii non_ascii) {
  std::string out;
  append_compact(out, value, non_ascii);
  return out;
}

const Json& member_of(const Json& object, const std::string& key) {
  static const Json null_value;
  // Non-objects and absent keys both return one shared static null, so callers can test is_null
  // without checking the shape first.
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string value_text(const Json& value) {
  // Strings pass through sanitize_utf8, null reads as empty, and any other value becomes compact
  // JSON with non-ASCII kept.
  if (value.is_string()) return sanitize_utf8(value.get_ref<const std::string&>());
  if (value.is_null()) return "";
  return compact_json(value, NonAscii::Keep);
}

Json parse_json(std::string_view text) {
  // A leading UTF-8 byte-order mark is refused as a parse error rather than skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw Json::parse_error::create(101, 1, "unexpected byte-order mark; expected a JSON value", nullptr);
  }
  try {
    return Json::parse(text);
  } catch (const Json::out_of_range& e) {
    // A number too large for a double ("1e999"): every caller treats the
    // text as invalid JSON rather than meeting a second kind of failure.
    throw Json::parse_error::create(101, 0, std::string("number out of range: ") + e.what(), nullptr);
  }
}

std::string json_string_literal(std::string_view text, NonAscii non_ascii) {
  std::string out;
  append_string(out, text, non_ascii);
  return out;
}

}  // namespace pagelark

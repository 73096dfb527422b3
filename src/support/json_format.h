// The JSON text forms the program writes.
//
// Pretty JSON is the form of every JSON file: two-space indentation, one
// member or element per line, ": " between key and value, keys in insertion
// order, `{}` and `[]` for empty containers, no final line feed, and every
// character outside printable ASCII escaped as \uXXXX (lower-case hex,
// surrogate pairs above U+FFFF). Compact JSON is one line with ", " and ": "
// separators, either ASCII-only (escaped like the pretty form) or with
// non-ASCII characters kept. Strings holding ill-formed UTF-8 are written
// with U+FFFD in place of the bad bytes, so writing never fails on them.
// Pure functions; safe on any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pagelark {

// Insertion-ordered JSON value, used for every record the program stores.
using Json = nlohmann::ordered_json;

std::string pretty_json(const Json& value);

enum class NonAscii { Escape, Keep };
std::string compact_json(const Json& value, NonAscii non_ascii);

// Parses a JSON text. Unlike the library's own parser it refuses a leading
// byte-order mark, as a strict JSON reader does. Throws a nlohmann
// parse_error on invalid JSON, numbers too large for a double included.
Json parse_json(std::string_view text);

// The member `key` of `object`; a null value when `object` is not an object
// or has no such member.
const Json& member_of(const Json& object, const std::string& key);

// The text form of a value in a note or a document: a text as it is, null
// as nothing, anything else as compact JSON with non-ASCII kept.
std::string value_text(const Json& value);

// A JSON string literal (with its quotation marks) for `text`.
std::string json_string_literal(std::string_view text, NonAscii non_ascii);

}  // namespace pagelark

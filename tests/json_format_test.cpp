#include "support/json_format.h"

#include <gtest/gtest.h>

namespace pagelark {
namespace {

TEST(PrettyJson, LayoutMatchesTheFileFormat) {
  Json value = Json::object();
  // Keys go in as b, then a, and the expected output keeps that order, so objects keep insertion
  // order rather than sorting.
  value["b"] = 1;
  value["a"] = Json::array({"x", true, nullptr, 2.5});
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  value["nested"] = {{"k", -3}};
  EXPECT_EQ(pretty_json(value),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    \"x\",\n"
            "    true,\n"
            "    null,\n"
            "    2.5\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": -3\n"
            "  }\n"
            "}");
  // An empty top-level object prints as {} on one line, with no newline inside.
  EXPECT_EQ(pretty_json(Json::object()), "{}");
}

TEST(PrettyJson, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"é", R"("\u00e9")"},
      {"😀", R"("\ud83d\ude00")"},
      {"\x7f", R"("\u007f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\u2028", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},  // ill-formed bytes never make a write fail
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_json(Json(c.text)), c.literal) << c.text;
  Json keyed = Json::object();
  keyed["clé"] = "v";
  // Object keys are escaped the same way as string values.
  EXPECT_EQ(pretty_json(keyed), "{\n  \"cl\\u00e9\": \"v\"\n}");
}

TEST(PrettyJson, NumbersReadBackToTheSameValue) {
  for (double d : {0.1, 1.0, 1e-7, 123456789.125, 1e22, -2.5e-300}) {
    // Each double must parse back bit-for-bit equal, including 1e22 and -2.5e-300.
    EXPECT_EQ(Json::parse(pretty_json(Json(d))).get<double>(), d);
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers are written from the
  // integer itself.
  EXPECT_EQ(pretty_json(Json(9007199254740993LL)), "9007199254740993");
}

TEST(CompactJson, SeparatorsAndTheTwoEscapingModes) {
  Json value = Json::object();
  value["text"] = "é\n😀\x7f";
  value["list"] = Json::array({1, "a"});
  value["none"] = Json::object();
  EXPECT_EQ(compact_json(value, NonAscii::Escape),
            R"({"text": "\u00e9\n\ud83d\ude00\u007f", "list": [1, "a"], "none": {}})");
  // Keep leaves é, the emoji and the DEL byte raw, but still escapes the newline.
  EXPECT_EQ(compact_json(value, NonAscii::Keep), "{\"text\": \"é\\n😀\x7f\", \"list\": [1, \"a\"], \"none\": {}}");
}

TEST(ParseJson, RefusesAByteOrderMark) {
  EXPECT_THROW(parse_json("\xEF\xBB\xBF{}"), Json::parse_error);
  EXPECT_THROW(parse_json("{\"a\": [2e2222]}"), Json::parse_error) << "overflow is invalid JSON, not out_of_range";
  // Whitespace around the value is accepted.
  EXPECT_TRUE(parse_json(" {} ").is_object());
}

}  // namespace
}  // namespace pagelark

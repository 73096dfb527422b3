/*
 * Tests the processor used in practice mode. process returns a fixed result object whose only
 * input-dependent part is the image count in raw_transcription. summarize returns fixed text that
 * lists note titles. Results are compared through pretty_json, which pins key order as well as
 * values.
 */
#include "app/services/mock_processor.h"

#include <gtest/gtest.h>

namespace pagelark {
namespace {

TEST(MockProcessor, ProcessGivesTheSampleResult) {
  MockProcessor processor;
  // The third path names no file, yet it still counts: the transcript says 3 image(s).
  const ProcessorResult result = processor.process({"a.jpg", "b.png", "missing.webp"}, Json::object());
  EXPECT_EQ(pretty_json(result),
            "{\n"
            "  \"raw_transcription\": \"Mock transcript from 3 image(s).\\nExample line with [[unclear: meeting "
            "date]].\\nExample line with [[illegible]].\",\n"
            "  \"cleaned_note\": \"## Mock Cleaned Note\\n\\n- Cleaned bullet one\\n- Cleaned bullet two\",\n"
            "  \"summary\": \"Mock summary for local testing.\",\n"
            "  \"key_points\": [\n    \"Key point 1\",\n    \"Key point 2\"\n  ],\n"
            "  \"action_items\": [\n    \"Action item 1\"\n  ],\n"
            "  \"questions_or_unclear_sections\": [\n    \"[[unclear: meeting date]]\"\n  ],\n"
            "  \"tags\": [\n    \"mock\",\n    \"demo\"\n  ],\n"
            "  \"confidence_notes\": \"Mock output generated without OpenAI API calls.\"\n"
            "}");
  // The first 32 characters are exactly the opening sentence with the count.
  EXPECT_EQ(processor.process({"one.jpg"}, Json::object())["raw_transcription"].get<std::string>().substr(0, 32),
            "Mock transcript from 1 image(s).");
}

TEST(MockProcessor, SummarizeListsTitles) {
  MockProcessor processor;
  const std::string tail = "\n\nSwitch to OpenAI mode in Settings to generate a real master summary.";
  EXPECT_EQ(processor.summarize(Json::array(), Json::object()),
            "Mock master summary for local testing.\n\nNotes included: no notes." + tail);
  // A note without a title is listed as "untitled", in input order, joined with ", " and ending
  // with a period.
  const Json notes = Json::array({Json({{"title", "2025-03-01_140709"}, {"text", "x"}}), Json({{"text", "y"}}),
                                  Json({{"title", "2025-03-02_090000"}, {"text", "z"}})});
  EXPECT_EQ(processor.summarize(notes, Json::object()),
            "Mock master summary for local testing.\n\nNotes included: 2025-03-01_140709, untitled, "
            "2025-03-02_090000." + tail);
}

}  // namespace
}  // namespace pagelark

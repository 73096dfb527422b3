/*
 * Produces fixed sample results for practice mode, without network calls and without reading the
 * images. process returns the same eight members every time; only the number of image paths shows
 * in the transcript text. summarize lists the title of each digest record.
 */
#include "app/services/mock_processor.h"

#include "support/text.h"

namespace pagelark {

ProcessorResult MockProcessor::process(const std::vector<std::filesystem::path>& image_paths, const PromptSet&) {
  ProcessorResult result = Json::object();
  // Three paths give "Mock transcript from 3 image(s)."
  result["raw_transcription"] = "Mock transcript from " + std::to_string(image_paths.size()) +
                                " image(s).\nExample line with [[unclear: meeting date]].\n"
                                "Example line with [[illegible]].";
  result["cleaned_note"] = "## Mock Cleaned Note\n\n- Cleaned bullet one\n- Cleaned bullet two";
  result["summary"] = "Mock summary for local testing.";
  result["key_points"] = {"Key point 1", "Key point 2"};
  result["action_items"] = {"Action item 1"};
  result["questions_or_unclear_sections"] = {"[[unclear: meeting date]]"};
  result["tags"] = {"mock", "demo"};
  result["confidence_notes"] = "Mock output generated without OpenAI API calls.";
  return result;
}

std::string MockProcessor::summarize(const Json& notes, const PromptSet&) {
  std::vector<std::string> titles;
  // A value that is not an array lists nothing, so the text says "no notes".
  if (notes.is_array()) {
    for (const auto& note : notes) {
      const bool has_title = note.is_object() && note.contains("title");
      titles.push_back(has_title ? value_text(note["title"]) : "untitled");
    }
  }
  std::string joined = join(titles, ", ");
  // This also covers a single record whose title text is empty.
  if (joined.empty()) joined = "no notes";
  return "Mock master summary for local testing.\n\nNotes included: " + joined +
         ".\n\nSwitch to OpenAI mode in Settings to generate a real master summary.";
}

}  // namespace pagelark

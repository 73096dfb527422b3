// The note processor contract, shared by the practice processor and the
// OpenAI processor.
//
// ProcessorResult is an insertion-ordered JSON object whose members are, in
// the practice processor's order: raw_transcription (text), cleaned_note
// (Markdown text), summary (text), key_points, action_items,
// questions_or_unclear_sections and tags (lists of texts), and
// confidence_notes (text). Only raw_transcription is required; readers take
// an absent key as an empty text or list, and further keys are kept.
//
// A prompt set is a JSON object of the prompt file's sections plus
// user_guidance, which the pipeline sets after every load. Digest records,
// the input of summarize(), are a JSON array of {"title", "text"} objects.
//
// One processor instance serves the pipeline and the collation of one
// service set; implementations must allow concurrent calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/json_format.h"

namespace pagelark {

using ProcessorResult = Json;
using PromptSet = Json;

class ProcessorBase {
 public:
  virtual ~ProcessorBase() = default;

  // Turns the stored photos of one batch (at least one path, upload order)
  // into a result. Failures propagate to the caller.
  virtual ProcessorResult process(const std::vector<std::filesystem::path>& image_paths, const PromptSet& prompts) = 0;

  // The overview text over the digest records, oldest batch first.
  // Failures propagate to the caller.
  virtual std::string summarize(const Json& notes, const PromptSet& prompts) = 0;
};

}  // namespace pagelark

// The practice processor: fixed sample output, no network, no image access,
// no use of the prompt set. Stateless; safe on any thread.
#pragma once

#include "app/services/processor_base.h"

namespace pagelark {

class MockProcessor final : public ProcessorBase {
 public:
  // The eight sample members; only the number of paths shows in the text.
  ProcessorResult process(const std::vector<std::filesystem::path>& image_paths, const PromptSet& prompts) override;
  // Five lines listing the records' titles ("untitled" for a record
  // without one, "no notes" for none).
  std::string summarize(const Json& notes, const PromptSet& prompts) override;
};

}  // namespace pagelark

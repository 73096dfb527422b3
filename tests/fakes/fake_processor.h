// A processor whose answers a test sets, recording every call.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/processor_base.h"

namespace pagelark::testing {

// Each override takes mutex_, appends its arguments to the public call lists, and then either
// throws the scripted error or returns the scripted value. Recording comes before the throw, so a
// failing call still shows up in the lists.
class FakeProcessor : public ProcessorBase {
 public:
  ProcessorResult process(const std::vector<std::filesystem::path>& image_paths, const PromptSet& prompts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    process_calls.push_back(image_paths);
    process_prompts.push_back(prompts);
    if (process_error) throw std::runtime_error(*process_error);
    return result;
  }
  std::string summarize(const Json& notes, const PromptSet& prompts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    summarize_calls.push_back(notes);
    summarize_prompts.push_back(prompts);
    if (summarize_error) throw std::runtime_error(*summarize_error);
    return overview;
  }

  // Public so a test can set them before calling. When process_error or summarize_error holds a
  // message, the matching call throws std::runtime_error with it instead of returning.
  ProcessorResult result = Json::object({{"raw_transcription", "text"}});
  std::optional<std::string> process_error;
  // The spaces around the text let a test see whether a caller trims the overview it gets back.
  std::string overview = "  Overview text.  ";
  std::optional<std::string> summarize_error;
  std::vector<std::vector<std::filesystem::path>> process_calls;
  std::vector<PromptSet> process_prompts;
  std::vector<Json> summarize_calls;
  std::vector<PromptSet> summarize_prompts;

 private:
  std::mutex mutex_;
};

}  // namespace pagelark::testing

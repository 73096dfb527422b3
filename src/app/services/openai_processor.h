// The OpenAI processor: photos and instructions to the Responses API, the
// model's JSON answer back as a ProcessorResult, and the master summary's
// overview.
//
// Every request carries exactly `model`, `instructions` (the prompt set's
// system_prompt) and `input` (one user message of content items). Each call
// runs under _with_retries: 3 attempts, waiting 1.5 s times the number of
// the attempt that failed; within an attempt the client may retry on its
// own. Nothing is caught here: failures reach the caller with their kind.
// Thread-safe: the processor holds only its client, which allows concurrent
// calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/services/processor_base.h"
#include "support/responses_client.h"
#include "support/sleeper.h"

namespace pagelark {

inline constexpr int MAX_IMAGE_EDGE = 1600;
inline constexpr int JPEG_QUALITY = 85;
inline constexpr const char* DEFAULT_MODEL = "gpt-4.1-mini";
inline constexpr int PROCESSOR_ATTEMPTS = 3;
inline constexpr double RETRY_WAIT_STEP_SECONDS = 1.5;

class OpenAIProcessor final : public ProcessorBase {
 public:
  // Without `client`, makes a CurlResponsesClient with the key, `timeout`
  // seconds per attempt and at most 2 retries of its own. With one, the key
  // and time-out are not used. REQUIRES: `sleeper` outlives the processor.
  explicit OpenAIProcessor(std::string api_key, std::shared_ptr<ResponsesClient> client = nullptr,
                           std::string model = DEFAULT_MODEL, double timeout = 60.0,
                           const Sleeper& sleeper = real_sleeper());

  // Prepares every image before sending anything; an image that cannot be
  // prepared, a mode_specific section without full_analysis, a request that
  // fails three times and an answer that is not a JSON object all throw.
  ProcessorResult process(const std::vector<std::filesystem::path>& image_paths, const PromptSet& prompts) override;

  // Throws PromptError at once, sending nothing, without collation_instructions.
  std::string summarize(const Json& notes, const PromptSet& prompts) override;

  std::string _with_retries(const std::function<std::string()>& call) const;
  // The answer as a JSON object: the whole text, else the piece from the
  // first "{" to the last "}". Throws the parse failure, or ValueError for
  // an answer that is JSON but not an object.
  static Json _parse_output(const std::string& text);
  static std::string _prepare_image_data(const std::filesystem::path& path);
  static std::string _to_data_url(const std::filesystem::path& path);

  const std::string& model() const { return model_; }

 private:
  std::string send(const Json& instructions, Json content) const;

  std::shared_ptr<ResponsesClient> client_;
  std::string model_;
  const Sleeper& sleeper_;
};

}  // namespace pagelark

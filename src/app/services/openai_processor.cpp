/*
 * Turns photos and a prompt set into Responses API requests, and the answers into JSON or text.
 * process and summarize each build one content array; send wraps it with the model and the prompt
 * set's system_prompt as instructions, then runs the client call under _with_retries. process
 * sends the instruction sections as one compact JSON text item with non-ASCII escaped, then one
 * data-URL image item per path. summarize sends the collation instructions, guidance and the
 * notes' titles and texts as one text item. _parse_output turns process's raw answer into a JSON
 * object.
 */
#include "app/services/openai_processor.h"

#include "app/services/prompt_loader.h"
#include "support/encoding.h"
#include "support/image_prep.h"
#include "support/text.h"

namespace pagelark {
namespace {

// Looks up a required section and throws PromptError naming it when it is absent. Every lookup
// runs before send, so a missing section never costs a request.
const Json& section(const PromptSet& prompts, const char* name) {
  auto it = prompts.find(name);
  if (it == prompts.end()) throw PromptError(std::string("The prompt set has no ") + name + " section.");
  return *it;
}

// user_guidance, or an empty text when the prompt set lacks it.
Json guidance(const PromptSet& prompts) {
  auto it = prompts.find("user_guidance");
  return it == prompts.end() ? Json("") : *it;
}

Json text_item(std::string text) { return {{"type", "input_text"}, {"text", std::move(text)}}; }

}  // namespace

OpenAIProcessor::OpenAIProcessor(std::string api_key, std::shared_ptr<ResponsesClient> client, std::string model,
                                 double timeout, const Sleeper& sleeper)
    : client_(std::move(client)), model_(std::move(model)), sleeper_(sleeper) {
  if (!client_) {
    ResponsesClientOptions options;
    options.api_key = std::move(api_key);
    options.timeout_seconds = timeout;
    options.max_retries = 2;
    client_ = std::make_shared<CurlResponsesClient>(std::move(options));
  }
}

std::string OpenAIProcessor::send(const Json& instructions, Json content) const {
  Json request = Json::object();
  request["model"] = model_;
  request["instructions"] = instructions;
  request["input"] = Json::array({Json({{"role", "user"}, {"content", std::move(content)}})});
  // The request is built once and captured by reference, so every attempt resends the same
  // request; a throw from create or from output_text counts as a failed attempt.
  return _with_retries([&] { return output_text(client_->create(request)); });
}

ProcessorResult OpenAIProcessor::process(const std::vector<std::filesystem::path>& image_paths,
                                         const PromptSet& prompts) {
  const Json& mode_specific = section(prompts, "mode_specific");
  // full_analysis is the only mode read here; a mode_specific that is not an object is rejected
  // with this message rather than failing at the indexing below.
  if (!mode_specific.is_object() || !mode_specific.contains("full_analysis")) {
    throw PromptError("The prompt file's mode_specific section must be a map with a full_analysis member.");
  }
  Json instruction = Json::object();
  instruction["transcription"] = section(prompts, "transcription_instructions");
  instruction["cleanup"] = section(prompts, "cleanup_instructions");
  instruction["summary"] = section(prompts, "summary_instructions");
  instruction["analysis"] = section(prompts, "analysis_instructions");
  instruction["guidance"] = guidance(prompts);
  instruction["schema"] = section(prompts, "output_schema_instructions");
  instruction["mode"] = mode_specific["full_analysis"];
  instruction["strict_rules"] = "Never invent missing handwriting.";
  const Json& system_prompt = section(prompts, "system_prompt");

  // The instructions go first, as one text item, and the images follow in the given order. Each
  // image is prepared and base64-encoded while content is built, so an image that cannot be
  // prepared throws before send is reached.
  Json content = Json::array({text_item(compact_json(instruction, NonAscii::Escape))});
  for (const auto& path : image_paths) {
    content.push_back({{"type", "input_image"}, {"image_url", _to_data_url(path)}});
  }
  return _parse_output(send(system_prompt, std::move(content)));
}

std::string OpenAIProcessor::summarize(const Json& notes, const PromptSet& prompts) {
  auto collation = prompts.find("collation_instructions");
  if (collation == prompts.end()) {
    throw PromptError("The prompt file has no collation_instructions section, so no overview can be requested.");
  }
  Json records = Json::array();
  // A notes value that is not an array gives an empty list rather than an error; each entry keeps
  // only title and text, and a missing member or a non-object entry gives empty text.
  if (notes.is_array()) {
    for (const auto& note : notes) {
      Json record = Json::object();
      record["title"] = note.is_object() && note.contains("title") ? note["title"] : Json("");
      record["text"] = note.is_object() && note.contains("text") ? note["text"] : Json("");
      records.push_back(std::move(record));
    }
  }
  Json body = Json::object();
  body["collation"] = *collation;
  body["guidance"] = guidance(prompts);
  body["notes"] = std::move(records);
  const Json& system_prompt = section(prompts, "system_prompt");
  // Unlike process, non-ASCII text is kept as is, and the answer is returned trimmed rather than
  // parsed.
  return trim(send(system_prompt, Json::array({text_item(compact_json(body, NonAscii::Keep))})));
}

std::string OpenAIProcessor::_with_retries(const std::function<std::string()>& call) const {
  // With 3 attempts and a 1.5 s step: attempt 1 fails, wait 1.5 s; attempt 2 fails, wait 3.0 s;
  // attempt 3 fails and its exception is rethrown with no wait. Every exception type is retried.
  for (int attempt = 1;; ++attempt) {
    try {
      return call();
    } catch (...) {
      if (attempt == PROCESSOR_ATTEMPTS) throw;
    }
    sleeper_.sleep_for(RETRY_WAIT_STEP_SECONDS * attempt);
  }
}

Json OpenAIProcessor::_parse_output(const std::string& raw) {
  const std::string text = sanitize_utf8(raw);
  Json answer;
  try {
    answer = parse_json(text);
  } catch (const Json::parse_error&) {
    // Fallback for an object wrapped in other text: "Here: {"a":1} done" is parsed as the slice
    // {"a":1}. Without such a brace pair the first parse_error is rethrown; a slice that fails to
    // parse throws its own error.
    const size_t first = text.find('{');
    const size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last <= first) throw;
    answer = parse_json(std::string_view(text).substr(first, last - first + 1));
  }
  if (!answer.is_object()) {
    throw ValueError(std::string("The model's answer is malformed: expected a JSON object, got ") + answer.type_name() +
                     ".");
  }
  return answer;
}

std::string OpenAIProcessor::_prepare_image_data(const std::filesystem::path& path) {
  return prepare_jpeg(path, MAX_IMAGE_EDGE, JPEG_QUALITY).jpeg;
}

std::string OpenAIProcessor::_to_data_url(const std::filesystem::path& path) {
  return "data:image/jpeg;base64," + base64_encode(_prepare_image_data(path));
}

}  // namespace pagelark

// A model's answer, both ways it can arrive: the Responses API body from
// which output_text() extracts the text, and the text that _parse_output()
// turns into the analysis object.
#include "app/services/openai_processor.h"
#include "fuzz_support.h"
#include "support/responses_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelark;
  const std::string text = fuzzing::as_text(data, size);
  try {
    const Json parsed = OpenAIProcessor::_parse_output(text);
    if (!parsed.is_object()) std::abort();
  } catch (const Json::exception&) {
  } catch (const ValueError&) {
  }
  try {
    (void)output_text(parse_json(text));
  } catch (const Json::exception&) {
  } catch (const PagelarkError&) {
  }
  return 0;
}

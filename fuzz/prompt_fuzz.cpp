// The prompt file loader on arbitrary file contents: a prompt set, a
// PromptError or a YAML syntax error, never a crash or a hang.
#include <yaml-cpp/exceptions.h>

#include "app/services/prompt_loader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelark;
  const auto path = fuzzing::write_input("prompts.yaml", data, size);
  try {
    const PromptSet prompts = PromptLoader(path).load();
    for (const auto& key : PromptLoader::REQUIRED_KEYS) {
      if (!prompts.contains(key)) std::abort();
    }
  } catch (const PromptError&) {
  } catch (const YAML::Exception&) {
  }
  return 0;
}

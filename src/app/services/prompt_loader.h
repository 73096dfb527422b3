// The prompt set loader: reads the YAML prompt file into plain JSON data.
//
// Plain scalars resolve as a safe YAML loader resolves them (null, booleans,
// integers, floats; everything else text), quoted scalars stay text, and
// tags that would build application objects are refused. Values that have no
// JSON form (dates and times, .inf, .nan) are kept as the text of the
// scalar, so whatever the file says can always be sent to the model.
// Nothing is cached: every load() reads the file again and returns a new
// map. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "app/services/processor_base.h"
#include "support/errors.h"

namespace pagelark {

PAGELARK_ERROR_KIND(PromptError, PagelarkError);

inline constexpr const char* PROMPT_FILE_NAME = "note_processing_prompts.yaml";

class PromptLoader {
 public:
  // The seven sections load() requires.
  static const std::set<std::string> REQUIRED_KEYS;

  // Without a path: the prompt file in prompts_dir().
  explicit PromptLoader(std::optional<std::filesystem::path> prompt_path = std::nullopt);

  // The prompt file's sections, every one of them. Throws FileError when the
  // file cannot be read, PromptError when it is not UTF-8, holds more than
  // one document, uses a refused tag or is not a map of sections, and
  // PromptError "Prompt file missing required sections: ['a', 'b']" when
  // required sections are missing; YAML syntax errors propagate as they are.
  PromptSet load() const;

  const std::filesystem::path& prompt_path() const { return prompt_path_; }

 private:
  std::filesystem::path prompt_path_;
};

// Parses YAML text (one document) into JSON with the rules above.
Json yaml_to_json(const std::string& text);

}  // namespace pagelark

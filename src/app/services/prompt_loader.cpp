/*
 * Reads the YAML prompt file into plain JSON data. load() reads the file, checks that it is UTF-8,
 * and hands the text to yaml_to_json(). That first runs check_parser_progress(), which drives the
 * event parser with ProgressGuard so a parse that stops advancing is cut off by an event count,
 * and only then builds nodes with LoadAll. A Converter walks the single document's tree
 * recursively, counting nodes and depth across the whole walk. It resolves each scalar through its
 * tag or, for plain scalars, through resolve_plain(). load() finally requires every section in
 * REQUIRED_KEYS.
 */
#include "app/services/prompt_loader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <sstream>

#include "app/resources.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace pagelark {
namespace {

// Prefix of the standard YAML tags; the part after it names the core kind (str, int, map, ...),
// and convert() refuses any other tag except the non-specific "?" and "!".
const std::string YAML_TAG = "tag:yaml.org,2002:";
// Aliases can make a small file expand into a huge tree; no prompt file
// comes near this.
constexpr size_t MAX_NODES = 1'000'000;
// Counted in nested convert() calls; a map key's own conversion in key_text() also takes one
// level.
constexpr size_t MAX_DEPTH = 100;

// The empty text, "~" and three spellings of null count as null; a mixed spelling such as "nULL"
// stays text.
bool is_null_word(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Three casings of each YAML 1.1 boolean word; any other casing, such as "tRUE", gives nullopt and
// stays text in resolve_plain().
std::optional<bool> bool_word(const std::string& s) {
  static const std::set<std::string> yes = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> no = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return std::nullopt;
}

// YAML 1.1 integers: an optional sign, then 0b binary, 0x hexadecimal, 0-led octal, a lone 0 or
// decimal, with "_" allowed after the first digit. Example: "0x1_F" becomes "0x1F", base 16 is
// chosen, and the result is 31; "017" is octal 15.
std::optional<Json> int_value(const std::string& s) {
  static const std::regex pattern(R"([-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0[0-7_]+|0|[1-9][0-9_]*))");
  if (!std::regex_match(s, pattern)) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  const bool negative = digits[0] == '-';
  if (digits[0] == '-' || digits[0] == '+') digits.erase(0, 1);
  int base = 10;
  // Only a leading 0 followed by more characters picks a base; a lone "0" stays decimal.
  if (digits.size() > 1 && digits[0] == '0') {
    if (digits[1] == 'b') {
      base = 2;
      digits.erase(0, 2);
    } else if (digits[1] == 'x') {
      base = 16;
      digits.erase(0, 2);
    } else {
      // The leading 0 stays in, which strtoull in base 8 reads as a digit.
      base = 8;
    }
  }
  // Catches forms such as "0x_", whose only characters after the prefix were separators.
  if (digits.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  // Values above the int64 maximum are refused before the cast.
  if (errno == ERANGE || *end != '\0' || magnitude > 9223372036854775807ULL) return std::nullopt;
  const auto value = static_cast<int64_t>(magnitude);
  return Json(negative ? -value : value);
}

// A float needs a dot: digits, a dot and an optional fraction, or a dot and digits; an exponent
// must carry a sign. So "1_000.5" becomes 1000.5, while "1e5" and "1.5e5" match nothing and stay
// text.
std::optional<Json> float_value(const std::string& s) {
  static const std::regex pattern(R"([-+]?([0-9][0-9_]*)\.[0-9_]*([eE][-+][0-9]+)?|[-+]?\.[0-9_]+([eE][-+][0-9]+)?)");
  if (!std::regex_match(s, pattern)) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  return Json(std::strtod(digits.c_str(), nullptr));
}

// A plain (unquoted, untagged) scalar, resolved as a safe loader does.
Json resolve_plain(const std::string& s) {
  // The order matters: null words first, then booleans, then integers before floats, so "10" stays
  // an integer and "10." becomes a float.
  if (is_null_word(s)) return nullptr;
  if (auto b = bool_word(s)) return *b;
  if (auto i = int_value(s)) return *i;
  if (auto f = float_value(s)) return *f;
  // Anything else, such as ".inf" or a date, stays the scalar's text.
  return s;
}

// One Converter serves one document: nodes_ counts every node converted across the whole tree, so
// an alias is counted again each time it is reached.
class Converter {
 public:
  Json convert(const YAML::Node& node) {
    // Map keys also pass through convert() and count here.
    if (++nodes_ > MAX_NODES) throw PromptError("Prompt file is too large once its aliases are expanded.");
    // An alias inside the node it names makes an endless nesting; the depth
    // limit stops it (and any absurdly deep file) before the stack runs out.
    if (depth_ >= MAX_DEPTH) {
      throw PromptError("Prompt file nests lists and maps more than " + std::to_string(MAX_DEPTH) +
                        " levels deep, or has an alias inside the item it names.");
    }
    // Incremented only after the depth check, and restored on return or throw.
    const DepthGuard guard(depth_);
    const std::string tag = node.Tag();
    // "?" marks an untagged plain scalar and "!" a quoted one; any tag outside the standard prefix
    // is refused.
    if (!tag.empty() && tag != "?" && tag != "!" && tag.rfind(YAML_TAG, 0) != 0) {
      throw PromptError("Prompt file uses the tag " + tag + ", which is not allowed: only plain data can be loaded.");
    }
    const std::string kind = tag.rfind(YAML_TAG, 0) == 0 ? tag.substr(YAML_TAG.size()) : "";
    switch (node.Type()) {
      case YAML::NodeType::Map: {
        if (!kind.empty() && kind != "map") throw PromptError("Prompt file tags a map as !!" + kind + ".");
        Json object = Json::object();
        // Keys are converted to text, so the keys 1 and "1" collide, and a later entry overwrites
        // the value of an earlier one with the same text.
        for (const auto& pair : node) object[key_text(pair.first)] = convert(pair.second);
        return object;
      }
      case YAML::NodeType::Sequence: {
        if (!kind.empty() && kind != "seq") throw PromptError("Prompt file tags a list as !!" + kind + ".");
        Json array = Json::array();
        for (const auto& element : node) array.push_back(convert(element));
        return array;
      }
      case YAML::NodeType::Null:
        // An empty node tagged !!str becomes the empty text; any other empty node becomes null.
        return kind == "str" ? Json("") : Json(nullptr);
      case YAML::NodeType::Scalar:
        return scalar(node, kind, tag);
      default:
        return nullptr;
    }
  }

 private:
  Json scalar(const YAML::Node& node, const std::string& kind, const std::string& tag) {
    const std::string text = sanitize_utf8(node.Scalar());
    // "!" means the scalar was quoted, so its text is kept as it is; plain scalars go through
    // resolve_plain().
    if (kind.empty()) return tag == "!" ? Json(text) : resolve_plain(text);
    // Timestamps and binary have no JSON form and are kept as text.
    if (kind == "str" || kind == "timestamp" || kind == "binary") return text;
    if (kind == "null") return nullptr;
    if (kind == "bool") {
      if (auto b = bool_word(text)) return *b;
    } else if (kind == "int") {
      if (auto i = int_value(text)) return *i;
    } else if (kind == "float") {
      if (auto f = float_value(text)) return *f;
      // "!!float 3" accepts the integer form and stores 3.0.
      if (auto i = int_value(text)) return Json(static_cast<double>(i->get<int64_t>()));
      return text;  // .inf and .nan have no JSON form
    } else {
      throw PromptError("Prompt file uses the tag !!" + kind + ", which is not allowed here.");
    }
    // Reached when a !!bool, !!int or !!float scalar fails its own parser.
    throw PromptError("Prompt file value '" + text + "' is not a valid !!" + kind + ".");
  }

  // JSON keys are texts; scalar keys take the text a JSON writer gives them.
  std::string key_text(const YAML::Node& key) {
    if (!key.IsScalar() && !key.IsNull()) throw PromptError("Prompt file has a key that is a list or a map.");
    const Json value = convert(key);
    // A non-text key takes its JSON text: true gives "true", 3 gives "3", a null key "null".
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  struct DepthGuard {
    explicit DepthGuard(size_t& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    size_t& depth_;
  };

  size_t nodes_ = 0;
  size_t depth_ = 0;
};

// Counts the parser's events and stops it once there are more than the text
// could hold. The YAML library loops forever, allocating all the while, on
// some malformed files (a "," where a block value should start); every event
// of a well-formed file stems from at least one character of it, so a count
// past the bound means the parser is no longer moving through the text.
class ProgressGuard : public YAML::EventHandler {
 public:
  // Example: a 100-byte text allows 416 events; the extra 16 covers the few events of an empty or
  // tiny text.
  explicit ProgressGuard(size_t text_size) : limit_(4 * text_size + 16) {}
  void OnDocumentStart(const YAML::Mark& mark) override { step(mark); }
  // End events carry no mark, so they reuse the position of the previous event.
  void OnDocumentEnd() override { step(last_); }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { step(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { step(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    step(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    step(mark);
  }
  void OnSequenceEnd() override { step(last_); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    step(mark);
  }
  void OnMapEnd() override { step(last_); }

 private:
  void step(const YAML::Mark& mark) {
    last_ = mark;
    if (++events_ > limit_) {
      throw PromptError("Prompt file is not valid YAML: reading stopped making progress at line " +
                        std::to_string(mark.line + 1) + ".");
    }
  }
  size_t limit_;
  size_t events_ = 0;
  YAML::Mark last_;
};

// Only the event parser runs here, and its events are thrown away, so a looping parse is stopped
// before LoadAll builds any nodes; syntax errors throw here as the library's own exceptions.
void check_parser_progress(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  ProgressGuard guard(text.size());
  while (parser.HandleNextDocument(guard)) {
  }
}

}  // namespace

const std::set<std::string> PromptLoader::REQUIRED_KEYS = {
    "mode_specific",
    "system_prompt",
    "cleanup_instructions",
    "summary_instructions",
    "analysis_instructions",
    "output_schema_instructions",
    "transcription_instructions",
};

Json yaml_to_json(const std::string& text) {
  // This must come first: LoadAll on a text that makes the parser loop would never return.
  check_parser_progress(text);
  const std::vector<YAML::Node> documents = YAML::LoadAll(text);
  if (documents.size() > 1)
    throw PromptError("Prompt file must hold one YAML document, not " + std::to_string(documents.size()) + ".");
  // Text without any document gives null, which load() reports as "nothing".
  if (documents.empty()) return nullptr;
  return Converter().convert(documents.front());
}

PromptLoader::PromptLoader(std::optional<std::filesystem::path> prompt_path)
    : prompt_path_(prompt_path ? *prompt_path : prompts_dir() / PROMPT_FILE_NAME) {}

PromptSet PromptLoader::load() const {
  const std::string text = read_file(prompt_path_);
  // Checked before parsing, so the error names the encoding rather than a YAML fault.
  if (!is_valid_utf8(text)) throw PromptError("Prompt file " + prompt_path_.string() + " is not valid UTF-8 text.");
  Json sections = yaml_to_json(text);
  if (!sections.is_object()) {
    throw PromptError("Prompt file " + prompt_path_.string() + " must hold a map of sections at the top, not " +
                      (sections.is_null() ? std::string("nothing") : std::string(sections.type_name())) + ".");
  }
  std::vector<std::string> missing;
  // REQUIRED_KEYS is a std::set, so missing names come out sorted, e.g. ['cleanup_instructions',
  // 'mode_specific'].
  for (const auto& key : REQUIRED_KEYS) {
    if (!sections.contains(key)) missing.push_back("'" + key + "'");
  }
  if (!missing.empty()) throw PromptError("Prompt file missing required sections: [" + join(missing, ", ") + "]");
  // Sections beyond the required ones are returned as well.
  return sections;
}

}  // namespace pagelark

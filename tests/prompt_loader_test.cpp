/*
 * Tests PromptLoader and yaml_to_json. The loader reads a YAML prompt file afresh on each load and
 * turns it into a PromptSet, a Json map. It refuses any file whose top level is not a single map,
 * and then checks that every name in REQUIRED_KEYS is present. Tests write a file into a temporary
 * folder, point a loader at it and rewrite the file between calls. message_of turns any thrown
 * exception into its text, so each bad file can be compared by message.
 */
#include "app/services/prompt_loader.h"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

// Smallest file that passes the required-section check: six string sections plus mode_specific as
// a map, giving seven top-level keys.
const char* const SEVEN_SECTIONS =
    "system_prompt: s\n"
    "transcription_instructions: t\n"
    "cleanup_instructions: c\n"
    "summary_instructions: u\n"
    "analysis_instructions: a\n"
    "output_schema_instructions: o\n"
    "mode_specific:\n  full_analysis: f\n";

// Runs one load and returns the exception text, or "(loaded)" when nothing is thrown, so a case
// that wrongly succeeds shows up as a mismatch instead of aborting the test.
std::string message_of(const PromptLoader& loader) {
  try {
    loader.load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(PromptLoader, ShippedPromptFileHasEverySection) {
  // A default-constructed loader reads the prompt file shipped with the app, so this test fails if
  // that file loses a section or the illegible marker.
  const PromptSet prompts = PromptLoader().load();
  for (const auto& key : PromptLoader::REQUIRED_KEYS) EXPECT_TRUE(prompts[key].is_string() || prompts[key].is_object()) << key;
  EXPECT_TRUE(prompts["mode_specific"]["full_analysis"].is_string());
  EXPECT_TRUE(prompts["collation_instructions"].is_string());
  EXPECT_NE(prompts["transcription_instructions"].get<std::string>().find("[[illegible]]"), std::string::npos);
}

TEST(PromptLoader, RequiredSectionsAndTheirMessage) {
  testing::TempDir dir;
  const fs::path file = dir / "prompts.yaml";
  PromptLoader loader(file);
  write_text(file, SEVEN_SECTIONS);
  const PromptSet prompts = loader.load();
  // Exactly seven: the loader adds no keys of its own to what the file holds.
  EXPECT_EQ(prompts.size(), 7u);
  EXPECT_EQ(prompts["mode_specific"], Json({{"full_analysis", "f"}}));

  write_text(file,
             "transcription_instructions: t\ncleanup_instructions: c\nsummary_instructions: u\n"
             "analysis_instructions: a\noutput_schema_instructions: o\n");
  // The message lists the absent names sorted and quoted inside brackets; here two of the seven
  // are missing.
  EXPECT_EQ(message_of(loader), "Prompt file missing required sections: ['mode_specific', 'system_prompt']");

  // Present with any value, even empty or null, is enough.
  write_text(file, std::string(SEVEN_SECTIONS) + "system_prompt: later\n");
  EXPECT_EQ(loader.load()["system_prompt"], "later") << "a repeated key keeps its last value";
  write_text(file, "system_prompt: ''\ntranscription_instructions:\ncleanup_instructions: c\nsummary_instructions: u\n"
                   "analysis_instructions: a\noutput_schema_instructions: o\nmode_specific: not a map\n");
  // A key with nothing after it parses as null, and mode_specific need not be a map for the
  // required check to pass.
  EXPECT_EQ(loader.load()["transcription_instructions"], nullptr);
}

TEST(PromptLoader, BadFilesFailWithoutTheMissingSectionsMessage) {
  testing::TempDir dir;
  const fs::path file = dir / "prompts.yaml";
  PromptLoader loader(file);
  // Before the file exists, load throws FileError rather than a parse or section error.
  EXPECT_THROW(loader.load(), FileError);
  struct Case {
    std::string content, message_part;
  } cases[] = {
      {"", "must hold a map of sections at the top, not nothing"},
      {"# only a comment\n", "must hold a map of sections at the top, not nothing"},
      {"- a\n- b\n", "not array"},
      {"just text\n", "not string"},
      {"a: 1\n---\nb: 2\n", "one YAML document"},
      {"a: \xff\n", "not valid UTF-8"},
      {"system_prompt: !!python/object:os.system x\n", "tag !!python/object:os.system, which is not allowed"},
      {"system_prompt: !custom x\n", "the tag !custom"},
      {"[a, b]: x\n", "key that is a list or a map"},
      // An alias inside the list it names would nest without end.
      {"a: &x [1, *x]\n", "alias inside the item it names"},
      // Files the YAML library alone would read forever.
      {",\n", "stopped making progress at line 1"},
      {"- x\n,\n", "stopped making progress"},
      {"!s:1s,\np: [1]\n", "stopped making progress"},
      {"a: " + std::string(150, '[') + std::string(150, ']') + "\n", "more than 100 levels deep"},
  };
  for (const auto& c : cases) {
    write_text(file, c.content);
    const std::string message = message_of(loader);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.content << " -> " << message;
    // Each bad file must be rejected by the parsing stage itself, before the required-section
    // check could produce its message.
    EXPECT_EQ(message.find("missing required sections"), std::string::npos);
  }
  write_text(file, "a: [unclosed\n");
  // Unclosed flow brackets are left to the YAML library, whose own exception reaches the caller
  // unwrapped.
  EXPECT_THROW(loader.load(), YAML::Exception);
}

TEST(PromptLoader, ScalarsResolveAsASafeLoaderDoes) {
  // yaml_to_json is called on text directly here, with no file and no required-section check.
  const Json parsed = yaml_to_json(
      "null_word: null\ntilde: ~\nempty:\nyes_word: yes\nOff_word: Off\nTRUE_word: TRUE\nint: 42\nneg: -7\n"
      "under: 1_000\nhex: 0x1f\noctal: 017\nfloat: 3.25\nexp: 1.5e+3\nno_dot_exp: 1e5\nquoted_int: '42'\n"
      "quoted_bool: \"yes\"\nstr_tag: !!str 12\nint_tag: !!int '12'\ndate: 2025-03-01\ninf: .inf\ny: y\n"
      "text: plain words\nlist: [1, two, 3.0]\n");
  EXPECT_EQ(parsed["null_word"], nullptr);
  EXPECT_EQ(parsed["tilde"], nullptr);
  EXPECT_EQ(parsed["empty"], nullptr);
  EXPECT_EQ(parsed["yes_word"], true);
  EXPECT_EQ(parsed["Off_word"], false);
  EXPECT_EQ(parsed["TRUE_word"], true);
  EXPECT_EQ(parsed["int"], 42);
  EXPECT_EQ(parsed["neg"], -7);
  EXPECT_EQ(parsed["under"], 1000);
  EXPECT_EQ(parsed["hex"], 31);
  EXPECT_EQ(parsed["octal"], 15);
  EXPECT_EQ(parsed["float"], 3.25);
  EXPECT_EQ(parsed["exp"], 1500.0);
  // Without a dot the exponent form stays a string, while 1.5e+3 above becomes the number 1500.0.
  EXPECT_EQ(parsed["no_dot_exp"], "1e5");
  EXPECT_EQ(parsed["quoted_int"], "42");
  EXPECT_EQ(parsed["quoted_bool"], "yes");
  EXPECT_EQ(parsed["str_tag"], "12");
  EXPECT_EQ(parsed["int_tag"], 12);
  EXPECT_EQ(parsed["date"], "2025-03-01") << "no JSON form: kept as its text";
  // .inf has no JSON number form, so like the date it is kept as its text.
  EXPECT_EQ(parsed["inf"], ".inf");
  EXPECT_EQ(parsed["y"], "y");
  EXPECT_EQ(parsed["text"], "plain words");
  EXPECT_EQ(parsed["list"], Json::array({1, "two", 3.0}));
  // Non-text keys become the text a JSON writer gives them.
  EXPECT_EQ(yaml_to_json("1: a\ntrue: b\n~: c\n"), Json({{"1", "a"}, {"true", "b"}, {"null", "c"}}));
}

TEST(PromptLoader, EveryLoadReadsTheFileAgainAndKeepsUnknownSections) {
  testing::TempDir dir;
  const fs::path file = dir / "prompts.yaml";
  PromptLoader loader(file);
  write_text(file, std::string(SEVEN_SECTIONS) + "extra_section: kept\n");
  PromptSet first = loader.load();
  EXPECT_EQ(first["extra_section"], "kept");
  // Editing the returned copy must not leak into later loads, which the user_guidance check below
  // confirms.
  first["user_guidance"] = "only in this copy";
  write_text(file, std::string(SEVEN_SECTIONS) + "extra_section: edited\n");
  // The second load sees the edited text, so nothing is cached between calls.
  const PromptSet second = loader.load();
  EXPECT_EQ(second["extra_section"], "edited");
  EXPECT_FALSE(second.contains("user_guidance"));
}

TEST(PromptLoader, AliasBombIsRefused) {
  // Eight lists of ten items each; b through h hold ten aliases of the list before, so h would
  // expand to 10^8 copies of x if every alias were copied out in full.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'h'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    // The first item gets "*" and the rest ", *", producing for example "[*a, *a, ...]".
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
    previous = name;
  }
  // The file is refused with PromptError, not left to build the full expansion.
  EXPECT_THROW(yaml_to_json(bomb), PromptError);
}

}  // namespace
}  // namespace pagelark

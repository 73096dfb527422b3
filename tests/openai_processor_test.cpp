/*
 * Tests the model-calling processor in two ways. Against a fake responses server over real HTTP,
 * it checks the exact request body and how the answer is parsed. With a scripted in-process client
 * and a recording sleeper, it checks the retry rule without real waiting. It also covers errors
 * raised before any request is sent, parsing of the model's answer text, and that the shipped
 * prompt file is complete. prompts() builds one full prompt set with non-ASCII text, so the tests
 * can see where text is escaped and where it is kept.
 */
#include "app/services/openai_processor.h"

#include <gtest/gtest.h>

#include "app/services/prompt_loader.h"
#include "fakes/fake_responses_server.h"
#include "fakes/recording_sleeper.h"
#include "support/images.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::FakeReply;

// analysis_instructions is an array holding a number, to show that non-string sections pass
// through as JSON. mode_specific has an extra key, to show that only full_analysis is read.
PromptSet prompts() {
  PromptSet p = Json::object();
  p["system_prompt"] = "You read notes.";
  p["transcription_instructions"] = "Transcribe café notes.";
  p["cleanup_instructions"] = "Clean.";
  p["summary_instructions"] = "Sum.";
  p["analysis_instructions"] = Json::array({"a", 1});
  p["output_schema_instructions"] = "JSON.";
  p["mode_specific"] = {{"full_analysis", "Full."}, {"other", "unused"}};
  p["collation_instructions"] = "Overview, s'il vous plaît.";
  p["user_guidance"] = "Be brief.";
  return p;
}

// A scripted client, for the processor's own logic.
class ScriptedClient : public ResponsesClient {
 public:
  // Records every request. While failures_left is positive it throws a connection error numbered
  // by the total requests so far; otherwise it returns a completed reply wrapping answer.
  Json create(const Json& request) override {
    requests.push_back(request);
    if (failures_left > 0) {
      --failures_left;
      throw APIConnectionError("attempt failed " + std::to_string(requests.size()));
    }
    return Json::parse(FakeReply::completed(answer).body);
  }
  int failures_left = 0;
  std::string answer = "{\"raw_transcription\": \"x\"}";
  std::vector<Json> requests;
};

class OpenAIProcessorTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::RecordingSleeper sleeper_;
};

// The first image is larger than the resize limit; the second is a PNG made with the extra flag.
// Exactly one request must carry both images.
TEST_F(OpenAIProcessorTest, ProcessSendsOneRequestOverRealHttp) {
  testing::FakeResponsesServer server;
  testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"OPENAI_BASE_URL", server.base_url()}});
  server.script({FakeReply::completed("```json\n{\"raw_transcription\": \"Hello\", \"extra\": [1]}\n```")});
  testing::make_image(dir_ / "a.jpg", {3000, 2000});
  testing::make_image(dir_ / "b.png", {800, 600, true});
  OpenAIProcessor processor("sk-test", nullptr, DEFAULT_MODEL, 60.0, sleeper_);
  const ProcessorResult result = processor.process({dir_ / "a.jpg", dir_ / "b.png"}, prompts());
  EXPECT_EQ(result, Json({{"raw_transcription", "Hello"}, {"extra", Json::array({1})}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0].body;
  const Json body = Json::parse(raw);
  // The body has exactly model, instructions and input. The default model name is checked, and the
  // system prompt goes in instructions, not in the message.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  EXPECT_EQ(body["instructions"], "You read notes.");
  ASSERT_EQ(body["input"].size(), 1u);
  const Json& message = body["input"][0];
  EXPECT_EQ(message.size(), 2u) << "role and content only";
  EXPECT_EQ(message["role"], "user");
  ASSERT_EQ(message["content"].size(), 3u);
  EXPECT_EQ(message["content"][0].size(), 2u);
  EXPECT_EQ(message["content"][0]["type"], "input_text");
  EXPECT_EQ(message["content"][0]["text"],
            R"({"transcription": "Transcribe caf\u00e9 notes.", "cleanup": "Clean.", "summary": "Sum.", )"
            R"("analysis": ["a", 1], "guidance": "Be brief.", "schema": "JSON.", "mode": "Full.", )"
            R"("strict_rules": "Never invent missing handwriting."})");
  // Every image is sent as three-band JPEG. 3000x2000 is scaled so its longer side is 1600:
  // 2000*1600/3000 = 1066.7, which rounds to 1067. The 800x600 PNG keeps its size but is
  // re-encoded.
  const std::pair<int, int> sizes[] = {{1600, 1067}, {800, 600}};
  for (int i = 0; i < 2; ++i) {
    const Json& item = message["content"][i + 1];
    EXPECT_EQ(item.size(), 2u);
    EXPECT_EQ(item["type"], "input_image");
    const std::string url = item["image_url"];
    ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the "data:image/jpeg;base64," prefix.
    const auto info = testing::image_info(testing::decode_base64(url.substr(23)));
    EXPECT_EQ(std::make_pair(info.width, info.height), sizes[i]);
    EXPECT_EQ(info.bands, 3);
  }
}

// summarize trims the answer at both ends, including the trailing spaces on its last line. Unlike
// process, it keeps non-ASCII unescaped in its JSON text (plaît, Résumé).
TEST_F(OpenAIProcessorTest, SummarizeKeepsNonAsciiAndTrims) {
  testing::FakeResponsesServer server;
  testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"OPENAI_BASE_URL", server.base_url()}});
  server.script({FakeReply::completed("\n  ## Themes\n- work  \n")});
  OpenAIProcessor processor("sk-test", nullptr, DEFAULT_MODEL, 60.0, sleeper_);
  const Json notes = Json::array({Json({{"title", "B1"}, {"text", "Résumé"}})});
  EXPECT_EQ(processor.summarize(notes, prompts()), "## Themes\n- work");
  const Json body = Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["instructions"], "You read notes.");
  EXPECT_EQ(body["input"][0]["content"],
            Json::array({Json({{"type", "input_text"},
                               {"text", "{\"collation\": \"Overview, s'il vous plaît.\", \"guidance\": \"Be brief.\", "
                                        "\"notes\": [{\"title\": \"B1\", \"text\": \"Résumé\"}]}"}})}));
}

// A call is tried at most three times, waiting 1.5 and then 3.0 seconds between tries. Two
// failures followed by a success make 3 requests.
TEST_F(OpenAIProcessorTest, ProcessorRetryRule) {
  auto client = std::make_shared<ScriptedClient>();
  OpenAIProcessor processor("unused", client, "m", 60.0, sleeper_);
  testing::make_image(dir_ / "a.jpg", {100, 100});
  client->failures_left = 2;
  EXPECT_EQ(processor.process({dir_ / "a.jpg"}, prompts())["raw_transcription"], "x");
  EXPECT_EQ(client->requests.size(), 3u);
  EXPECT_EQ(sleeper_.waits(), (std::vector<double>{1.5, 3.0}));

  // Three failures in a row: the third exception itself propagates, its message counting 6
  // requests in total. There is no wait after the last try.
  client->failures_left = 3;
  try {
    processor.process({dir_ / "a.jpg"}, prompts());
    FAIL() << "three failures must fail";
  } catch (const APIConnectionError& e) {
    EXPECT_STREQ(e.what(), "attempt failed 6") << "the third failure itself propagates";
  }
  EXPECT_EQ(sleeper_.waits(), (std::vector<double>{1.5, 3.0, 1.5, 3.0}));
}

// A bad second image, a missing collation section and a mode_specific that is a string, or an
// object without full_analysis, all throw before any request. The good first image is not sent,
// and nothing is retried.
TEST_F(OpenAIProcessorTest, FailuresBeforeAnythingIsSent) {
  auto client = std::make_shared<ScriptedClient>();
  OpenAIProcessor processor("unused", client, "m", 60.0, sleeper_);
  testing::make_image(dir_ / "good.jpg", {100, 100});
  testing::write_text(dir_ / "bad.jpg", "not an image");
  EXPECT_THROW(processor.process({dir_ / "good.jpg", dir_ / "bad.jpg"}, prompts()), ImageError);

  PromptSet no_collation = prompts();
  no_collation.erase("collation_instructions");
  EXPECT_THROW(processor.summarize(Json::array(), no_collation), PromptError);

  for (const Json& mode : {Json("text"), Json({{"other", 1}})}) {
    PromptSet bad_mode = prompts();
    bad_mode["mode_specific"] = mode;
    EXPECT_THROW(processor.process({dir_ / "good.jpg"}, bad_mode), PromptError);
  }
  EXPECT_TRUE(client->requests.empty());
  EXPECT_TRUE(sleeper_.waits().empty()) << "nothing retried";

  // Guidance missing from the prompt set goes as an empty text.
  PromptSet no_guidance = prompts();
  no_guidance.erase("user_guidance");
  processor.summarize(Json::array(), no_guidance);
  EXPECT_EQ(Json::parse(client->requests.at(0)["input"][0]["content"][0]["text"].get<std::string>())["guidance"], "");
}

// The cases show what _parse_output accepts: a bare object, a fenced json block, or an object
// inside prose. It rejects two objects, no braces, or braces in the wrong order. Valid JSON that
// is not an object gives ValueError naming the type.
TEST(ParseOutput, Cases) {
  EXPECT_EQ(OpenAIProcessor::_parse_output(R"({"a": 1})"), Json({{"a", 1}}));
  EXPECT_EQ(OpenAIProcessor::_parse_output("```json\n{\"a\": {\"b\": 2}}\n```"), Json({{"a", {{"b", 2}}}}));
  EXPECT_EQ(OpenAIProcessor::_parse_output("Here is the note: {\"a\": 1}. Hope it helps!"), Json({{"a", 1}}));
  EXPECT_THROW(OpenAIProcessor::_parse_output("{\"a\": 1} and then {\"b\": 2}"), Json::parse_error);
  EXPECT_THROW(OpenAIProcessor::_parse_output("no braces at all"), Json::parse_error);
  EXPECT_THROW(OpenAIProcessor::_parse_output("} backwards {"), Json::parse_error);
  try {
    OpenAIProcessor::_parse_output("[1, 2]");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The model's answer is malformed: expected a JSON object, got array.");
  }
  // Key order of the answer is kept.
  EXPECT_EQ(OpenAIProcessor::_parse_output(R"({"z": 1, "a": 2})").begin().key(), "z");
}

// The shipped prompt file, loaded from the default PromptLoader location, must hold every section
// that process and summarize read. Guidance is blanked so the shipped value does not matter.
TEST(OpenAIProcessorPrompts, ShippedPromptFileBuildsARequest) {
  auto client = std::make_shared<ScriptedClient>();
  testing::RecordingSleeper sleeper;
  OpenAIProcessor processor("unused", client, "m", 60.0, sleeper);
  PromptSet shipped = PromptLoader().load();
  shipped["user_guidance"] = "";
  testing::TempDir dir;
  testing::make_image(dir / "a.jpg", {100, 100});
  processor.process({dir / "a.jpg"}, shipped);
  processor.summarize(Json::array(), shipped);
  EXPECT_EQ(client->requests.size(), 2u);
}

}  // namespace
}  // namespace pagelark

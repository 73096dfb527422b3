// The real program in OpenAI mode against a fake model service that
// misbehaves: slow, rate-limited, failing with 500s, dropping connections,
// answering with something that is not JSON. An upload either gives notes or
// the "images were saved" page; nothing stored before is touched, and a
// photo whose processing failed is not taken for a duplicate later.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>

#include "fakes/fake_responses_server.h"
#include "support/images.h"
#include "support/json_format.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::FakeReply;
using testing::read_text;

// The model's note. ANSWER.dump() is the output text of a good reply, and "Call the plumber" is
// the text that expect_first_note_untouched looks for in all_notes.md.
const Json ANSWER = {{"raw_transcription", "Call the plumber"},
                     {"cleaned_note", "- Call the plumber"},
                     {"summary", "House."},
                     {"key_points", {"plumber"}},
                     {"action_items", {"Call the plumber"}},
                     {"questions_or_unclear_sections", Json::array()},
                     {"tags", {"house"}},
                     {"confidence_notes", "Clear."}};
// Both the page text and status 400 are expected for every failure case below.
const char* const FAILED_PAGE = "Note processing failed. Your images were saved.";

class FaultModel : public ::testing::Test {
 protected:
  // Starts the real program in OpenAI mode, pointed at fake_, and makes one good upload. The files
  // it leaves under Notes become the baseline that every fault must leave byte for byte.
  void SetUp() override {
    port_ = testing::free_port();
    auto env = testing::program_env(home_.path(), port_);
    env["PAGELARK_MOCK_MODE"] = "false";
    env["OPENAI_API_KEY"] = "sk-test-fault";
    // base_url ends in /v1, and fake_ answers only POST /v1/responses under it.
    env["OPENAI_BASE_URL"] = fake_.base_url();
    fs::create_directories(home_ / "run");
    program_ = std::make_unique<testing::ProgramProcess>(std::vector<std::string>{PAGELARK_EXE}, env, home_ / "run");
    ASSERT_TRUE(program_->wait_for_output("Press Ctrl+C to stop.")) << program_->err();
    ASSERT_TRUE(testing::wait_for_listening(port_));

    // One good note first, whose files every fault must leave alone.
    fake_.script({FakeReply::completed(ANSWER.dump()), FakeReply::completed("overview")});
    // The two scripted replies serve the note for the photo and then the overview. Any extra
    // request would get the overview reply again.
    const auto res = upload("first");
    ASSERT_EQ(res->status, 200) << res->body;
    for (const auto& entry : fs::recursive_directory_iterator(out() / "Notes")) {
      if (entry.is_regular_file()) first_files_[entry.path()] = read_text(entry.path());
    }
    ASSERT_EQ(first_files_.size(), 5u) << "original, transcription, note, record, processing log";
  }

  fs::path out() const { return home_ / "out"; }

  httplib::Result upload(const std::string& name) {
    const fs::path photo = home_ / (name + ".jpg");
    // Each new name draws a picture 3 pixels wider than the one before: 80x60, then 83x60, and so
    // on. This gives each name different bytes and a different digest. A repeated name reuses its
    // file, and the last upload("prose") relies on this.
    if (!fs::exists(photo)) testing::make_image(photo, {80 + 3 * photos_made_++, 60});  // a new picture each name
    httplib::Client client("127.0.0.1", port_);
    // 120 seconds leaves room for the 2 s delay and the Retry-After wait.
    client.set_read_timeout(120);
    return client.Post("/upload", httplib::MultipartFormDataItems{{"files", read_text(photo), name + ".jpg", "image/jpeg"}});
  }

  std::set<std::string> registered() const { return testing::registered_digests(out() / "hash_registry.json"); }

  // The document must still end with a backtick and a blank line, the ending the tests treat as
  // whole.
  void expect_first_note_untouched() {
    for (const auto& [path, content] : first_files_) EXPECT_EQ(read_text(path), content) << path;
    const std::string all_notes = read_text(out() / "all_notes.md");
    EXPECT_NE(all_notes.find("Call the plumber"), std::string::npos);
    EXPECT_TRUE(all_notes.ends_with("`\n\n")) << "the document is whole";
  }

  testing::TempDir home_;
  testing::FakeResponsesServer fake_;
  int port_ = 0;
  int photos_made_ = 0;
  std::unique_ptr<testing::ProgramProcess> program_;
  std::map<fs::path, std::string> first_files_;
};

TEST_F(FaultModel, SlowAndRateLimitedModelStillGivesNotes) {
  // Slow: the answer takes two seconds; the home page answers meanwhile.
  FakeReply slow = FakeReply::completed(ANSWER.dump());
  slow.delay_ms = 2000;
  fake_.script({slow, FakeReply::completed("overview")});
  // The upload runs on its own thread so the home page can be fetched while the model's reply is
  // still held back.
  auto pending = std::async(std::launch::async, [this] { return upload("slow"); });
  // At 300 ms into the 2000 ms delay, so the upload is still waiting when the page is requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client home("127.0.0.1", port_);
  home.set_read_timeout(1);
  const auto page = home.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A zero wait reports timeout only if the upload had not returned, which shows the page was
  // served during the model call.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waiting on the model";
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // Rate-limited: 429 with Retry-After, then the answer.
  FakeReply limited = FakeReply::error(429, "Rate limit reached");
  // A Retry-After of one second is why the elapsed time must be at least 1000 ms.
  limited.headers["Retry-After"] = "1";
  fake_.script({limited, FakeReply::completed(ANSWER.dump()), FakeReply::completed("overview")});
  // Counting from here leaves out the earlier requests, so only this upload's three requests are
  // compared.
  const size_t before = fake_.requests().size();
  const auto started = std::chrono::steady_clock::now();
  res = upload("limited");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << "Retry-After was honoured";
  EXPECT_EQ(fake_.requests().size() - before, 3u) << "the refused request, its retry, the summary";
  // Three digests: the baseline photo, "slow" and "limited".
  EXPECT_EQ(registered().size(), 3u);
  expect_first_note_untouched();
}

TEST_F(FaultModel, FailingModelKeepsEverythingStored) {
  // Status stays 200, but the handler promises 1000 bytes and sends none.
  FakeReply dropped;
  dropped.drop_connection = true;
  FakeReply html;
  // Status 200 with an HTML body in place of a response object.
  html.body = "<html><body>Bad gateway</body></html>";
  html.headers["Content-Type"] = "text/html";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string event_part;
  } cases[] = {
      {"server-errors", FakeReply::error(500, "The server had an error"), "status 500: The server had an error"},
      {"dropped", dropped, "APIConnectionError"},
      {"not-json", html, "something that is not JSON"},
      {"prose", FakeReply::completed("Sorry, I cannot read this page."), "error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script of one reply repeats for every request in the upload, so no retry can reach a good
    // answer.
    fake_.script({c.reply});
    const auto res = upload(c.name);
    ASSERT_TRUE(res) << "the program answers";
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(FAILED_PAGE), std::string::npos) << res->body;
    // The last line of app.log must be this upload's failure event. For example, the server-errors
    // case must contain "status 500: The server had an error".
    const std::vector<std::string> log = split_lines(read_text(out() / "logs" / "app.log"));
    EXPECT_NE(log.back().find("Processing failed batch="), std::string::npos) << log.back();
    EXPECT_NE(log.back().find(c.event_part), std::string::npos) << log.back();
    // Only the baseline photo stays registered after each case.
    EXPECT_EQ(registered().size(), 1u) << "a failed photo is not registered";
    expect_first_note_untouched();
  }
  // Every failed batch kept its photo.
  size_t originals = 0;
  // One baseline and four failed cases make five originals. Each failure kept its own distinct
  // image.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out() / "Notes" / "originals")) ++originals;
  EXPECT_EQ(originals, 1u + std::size(cases));

  // Once the service works again the same photo is processed, not skipped.
  fake_.script({FakeReply::completed(ANSWER.dump()), FakeReply::completed("overview")});
  // "prose" sends the same bytes as the failed case. Status 200 with one processed shows that the
  // failed photo was never registered as seen, and the registry grows to two.
  const auto res = upload("prose");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<strong>1</strong> processed"), std::string::npos);
  EXPECT_EQ(registered().size(), 2u);
}

}  // namespace
}  // namespace pagelark

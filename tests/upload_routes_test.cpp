// The routes over real HTTP on loopback, with the real templates.
#include "app/routes/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

#include "app/logging_config.h"
#include "app/resources.h"
#include "app/services/mock_processor.h"
#include "app/services/openai_processor.h"
#include "fakes/fake_processor.h"
#include "fakes/gated_processor.h"
#include "fakes/fake_responses_server.h"
#include "fakes/recording_sleeper.h"
#include "support/path_text.h"
#include "support/qr_decode.h"
#include "support/images.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::between;
using testing::raw_http;
using testing::raw_status;
using testing::read_text;
using testing::write_text;

// One short value for each key the prompt loader reads; SetUp writes it before each test, and one
// test overwrites it to make it unreadable as a map.
const char* const PROMPTS =
    "system_prompt: s\ntranscription_instructions: t\ncleanup_instructions: c\nsummary_instructions: u\n"
    "analysis_instructions: a\noutput_schema_instructions: o\nmode_specific:\n  full_analysis: f\n"
    "collation_instructions: overview\n";

// Builds the whole app per test on a real loopback server: a config rooted in a temporary folder,
// a processing service, the real static files and templates, the upload routes and a probe route
// for the local-only guard.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "prompts.yaml", PROMPTS);
    config_.port = 8765;
    config_.public_host = "192.168.1.20";
    config_.output_dir = dir_ / "out";
    config_.config_path = dir_ / "config.json";
    // Called after the paths are set, so the folders it makes follow them.
    config_.ensure_dirs();
  }
  void start(std::shared_ptr<ProcessorBase> processor = std::make_shared<MockProcessor>()) {
    // Any processor that is not an OpenAIProcessor sets mock mode, which the home page shows as
    // "Mock Mode" and the events as mode=mock.
    config_.mock_mode = dynamic_cast<OpenAIProcessor*>(processor.get()) == nullptr;
    auto service = std::make_shared<ProcessingService>(
        std::make_unique<StorageService>(config_.output_dir),
        std::make_unique<HashRegistry>(config_.hash_registry_path()),
        std::make_unique<PromptLoader>(dir_ / "prompts.yaml"), std::move(processor), config_.mock_mode);
    auto routes = std::make_shared<RouteTable>();
    app_ = std::make_unique<HttpApp>(routes);
    app_->mount_static("/static", static_dir(), "static");
    context_ = std::make_shared<UploadRouteContext>(
        config_, std::make_shared<TemplateRenderer>(templates_dir(), routes), std::move(service));
    // 1 << 20 is 1048576 bytes, so the limit test sends 1048577.
    configure_upload_routes(*app_, context_, 1 << 20);  // 1 MiB, so a test can exceed it
    // A route that only runs the local-only guard, so the guard can be tested apart from any
    // upload route.
    app_->post("/local-only-probe", "probe", [](const httplib::Request& req, httplib::Response& res) {
      // The guard writes the refusal itself, so the handler returns without setting content.
      if (_local_only(req, res)) return;
      res.set_content("local", "text/plain");
    });
    app_->finish_routes();
    server_ = std::make_unique<testing::TestServer>(app_->server());
  }
  httplib::Result upload(const httplib::MultipartFormDataItems& parts) {
    auto client = server_->client();
    // This header is what uploads record as source_user_agent.
    client.set_default_headers({{"User-Agent", "TestPhone/1.0"}});
    return client.Post("/upload", parts);
  }
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    // Each log line loses its first 20 characters, so tests compare only the event text after that
    // prefix.
    for (const auto& line : split_lines(read_text(config_.app_log_path()))) lines.push_back(line.substr(20));
    return lines;
  }

  testing::TempDir dir_;
  AppConfig config_;
  std::unique_ptr<HttpApp> app_;
  std::shared_ptr<UploadRouteContext> context_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(RoutesTest, HomePageValuesAndQrImage) {
  start();
  auto client = server_->client();
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_NE(html.find("<h1>Pagelark Local</h1>"), std::string::npos);
  EXPECT_NE(html.find("Mock Mode"), std::string::npos);
  EXPECT_NE(html.find("Practice mode:"), std::string::npos) << "needs_setup hint";
  EXPECT_NE(html.find("<code>http://192.168.1.20:8765/upload</code>"), std::string::npos);
  // With no master summary file yet, its path is followed by the "not created yet" hint.
  EXPECT_NE(html.find(path_text(config_.collated_summary_path()) + "</code> <span class=\"muted\">(not created yet"),
            std::string::npos);
  EXPECT_EQ(html.find("class=\"notice\" role=\"status\""), std::string::npos) << "no summary message";
  // The QR code is a base64 PNG data URL; decoding it must give exactly one text, the upload
  // address.
  const std::string data_url = between(html, "src=\"data:image/png;base64,", "\"");
  EXPECT_EQ(testing::decode_qr_image(testing::decode_base64(data_url)),
            std::vector<std::string>{"http://192.168.1.20:8765/upload"});

  const std::pair<const char*, const char*> messages[] = {
      {"updated", "Master summary updated."},
      {"none", "Nothing to summarize yet. Upload some photos first."},
      {"failed", "The master summary could not be rebuilt right now. Your notes are still safe; check the Logs page."},
  };
  for (const auto& [state, message] : messages) {
    EXPECT_NE(client.Get(std::string("/?summary=") + state)->body.find(message), std::string::npos) << state;
  }
  // Only the three exact lowercase states show a notice; another case, an empty value or markup
  // show none.
  for (const char* other : {"/?summary=Updated", "/?summary=", "/?summary=%3Cb%3E"}) {
    EXPECT_EQ(client.Get(other)->body.find("class=\"notice\" role=\"status\""), std::string::npos) << other;
  }

  auto page = client.Get("/upload");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("name=\"files\" multiple accept=\"image/jpeg,image/png,image/webp\""), std::string::npos);
  EXPECT_NE(page->body.find("enctype=\"multipart/form-data\""), std::string::npos);
}

TEST_F(RoutesTest, UploadsEndToEnd) {
  start();
  // The second file has no content type and an unsafe name, and the "other" part is not a files
  // part, so the counts stay at 2.
  auto res = upload({{"files", "photo A", "a.jpg", "image/jpeg"}, {"files", "photo B", "b <script>.png", ""},
                     {"other", "ignored", "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_NE(html.find("Upload completed and note processed successfully."), std::string::npos);
  EXPECT_NE(html.find("<strong>2</strong> uploaded"), std::string::npos);
  EXPECT_NE(html.find("<strong>2</strong> processed"), std::string::npos);
  EXPECT_NE(html.find("<strong>0</strong> skipped"), std::string::npos);
  EXPECT_NE(html.find(path_text(config_.output_dir)), std::string::npos);
  EXPECT_NE(html.find("href=\"/upload\""), std::string::npos);
  const std::string batch = between(html, "<dt>Batch</dt><dd><code>", "</code>");
  const Json record = Json::parse(read_text(config_.notes_dir() / "metadata" / (batch + ".json")));
  // Runs of unsafe characters become one underscore: "b <script>.png" becomes "b_script_.png".
  EXPECT_EQ(record["originals"][1]["original_filename"], "b_script_.png");
  EXPECT_EQ(record["originals"][1]["source_user_agent"], "TestPhone/1.0");

  // Same bytes as the first photo, so it is recognized as already uploaded.
  auto again = upload({{"files", "photo A", "a.jpg", "image/jpeg"}});
  EXPECT_NE(again->body.find("These images were already uploaded before"), std::string::npos);
  auto client = server_->client();
  // Once the master summary exists, nothing stands between its name and the closing </dd>.
  EXPECT_EQ(between(client.Get("/")->body, "MasterSummary.md</code>", "</dd>"), "");  // exists now: no hint
}

TEST_F(RoutesTest, RefusedUploads) {
  start();
  // A files part with neither a filename nor bytes counts as no image chosen.
  auto res = upload({{"files", "", "", "application/octet-stream"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Please choose at least one image to upload."), std::string::npos);
  res = upload({{"files", "", "empty.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 400);
  // One unsupported type refuses the whole upload, though the other file is JPEG.
  res = upload({{"files", "x", "note.heic", "image/heic"}, {"files", "y", "ok.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Unsupported image type. Please upload JPEG, PNG, or WEBP."), std::string::npos);
  EXPECT_NE(res->body.find("href=\"/upload\""), std::string::npos);

  // No files part at all: refused before the pipeline, which logs nothing.
  const size_t lines = events().size();
  // A part with another name and a form-encoded body both count as having no files part.
  res = upload({{"photos", "x", "a.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 400);
  auto client = server_->client();
  EXPECT_EQ(client.Post("/upload", "files=a", "application/x-www-form-urlencoded")->status, 400);
  // The event count is unchanged, so neither refused request reached the pipeline.
  EXPECT_EQ(events().size(), lines);
  EXPECT_EQ(client.Get("/nowhere")->status, 404);
  // Known paths with a wrong method give 405, unknown paths 404.
  EXPECT_EQ(client.Delete("/upload")->status, 405);
  EXPECT_EQ(client.Post("/", "", "text/plain")->status, 405);
}

TEST_F(RoutesTest, ClientTextThatIsNotUtf8AndNoUserAgent) {
  start();
  // The filename holds a lone 0xE9 byte, not valid UTF-8, and the raw request sends no User-Agent
  // header.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"caf\xe9 <b>.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\nphoto bytes\r\n--B--\r\n";
  const std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string response = raw_http("127.0.0.1", server_->port(), request);
  ASSERT_EQ(raw_status(response), 200) << response;
  const std::string batch = between(response, "<dt>Batch</dt><dd><code>", "</code>");
  const Json record = Json::parse(read_text(config_.notes_dir() / "metadata" / (batch + ".json")));
  // A missing User-Agent is recorded as "unknown".
  EXPECT_EQ(record["originals"][0]["source_user_agent"], "unknown");
  // The 0xE9 byte, the space and "<" collapse into one underscore and ">" becomes another:
  // "caf_b_.jpg".
  EXPECT_EQ(record["originals"][0]["original_filename"], "caf_b_.jpg");
}

TEST_F(RoutesTest, BrokenPromptFileGivesThe500Page) {
  start();
  // Overwritten after start, so the failure shows the prompt file is read during the upload.
  write_text(dir_ / "prompts.yaml", "- not a map\n");
  auto res = upload({{"files", "photo", "a.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("Something went wrong while processing this upload. Please try again."), std::string::npos);
  const auto lines = events();
  // Exactly two events: the start and a generic failure line with no error detail.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Upload started", 0), 0u);
  EXPECT_EQ(lines[1], "Upload failed with an unexpected error.");
}

TEST_F(RoutesTest, LocalOnlyGuardAndRequestLimit) {
  start();
  const std::string probe = "POST /local-only-probe HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string lan = raw_http("127.0.0.2", server_->port(), probe);
  EXPECT_EQ(raw_status(lan), 403);
  EXPECT_EQ(lan.substr(lan.find("\r\n\r\n") + 4), "This page is only available on the Mac running the app.");
  EXPECT_EQ(raw_status(raw_http("127.0.0.1", server_->port(), probe)), 200);
  httplib::Request fake;
  for (const char* peer : {"127.0.0.1", "::1", "localhost"}) {
    fake.remote_addr = peer;
    EXPECT_TRUE(_is_local_request(fake)) << peer;
  }
  // Only the three exact loopback names count as local; an empty address, another 127.x address or
  // the IPv4-mapped loopback do not.
  for (const char* peer : {"", "127.0.0.2", "192.168.1.20", "::ffff:127.0.0.1"}) {
    fake.remote_addr = peer;
    EXPECT_FALSE(_is_local_request(fake)) << peer;
  }

  // One byte over the 1 MiB limit given to configure_upload_routes.
  const std::string body((1 << 20) + 1, 'x');
  const std::string huge = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string refused = raw_http("127.0.0.1", server_->port(), huge);
  EXPECT_EQ(raw_status(refused), 413);
  EXPECT_NE(refused.find("This upload is too large (the limit is 1 MiB)."), std::string::npos);
  // The oversize request is refused before any upload handler runs, so no event is logged.
  EXPECT_TRUE(events().empty()) << "nothing reached the pipeline";
}

TEST_F(RoutesTest, PagesAnswerWhileUploadsWaitOnASlowModel) {
  // Holds each processor call until opened, so uploads pile up while the test checks that other
  // pages still answer.
  auto gated = std::make_shared<testing::GatedProcessor>();
  start(gated);
  std::vector<std::thread> uploads;
  std::atomic<int> succeeded{0};
  // Twenty uploads with distinct bytes, so none is skipped as a duplicate.
  for (int i = 0; i < 20; ++i) {
    uploads.emplace_back([&, i] {
      auto res = upload({{"files", "distinct photo " + std::to_string(i), "p.jpg", "image/jpeg"}});
      if (res && res->status == 200) {
        ++succeeded;
      } else {
        ADD_FAILURE() << "upload " << i << ": " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
      }
    });
  }
  // One upload is inside the model; the others queue behind it.
  gated->wait_inside();
  // Only one call is inside the model at a time; the other uploads wait in front of it.
  EXPECT_EQ(gated->waiting, 1);
  auto client = server_->client();
  auto home = client.Get("/");
  ASSERT_TRUE(home) << "the home page must answer while uploads wait";
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(client.Get("/static/style.css")->status, 200);
  // Opening the gate lets every queued upload finish; all threads are joined before counting.
  gated->open();
  for (auto& t : uploads) t.join();
  EXPECT_EQ(succeeded, 20);

  std::set<std::string> batches;
  for (const auto& line : events()) {
    // Every event must match one of four kinds exactly, so no failure or skip appears under
    // concurrency.
    static const std::regex whole(
        R"((Upload started batch=\S+ files=1|Processing batch=\S+ images=1 mode=mock|Upload finished batch=\S+ processed_new=1 skipped=0|Collation updated notes=\d+ master_summary=MasterSummary.md all_notes=all_notes.md))");
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // The batch id starts at offset 21, the length of "Upload started batch=", and ends at the
    // next space.
    if (line.rfind("Upload started batch=", 0) == 0) batches.insert(line.substr(21, line.find(' ', 21) - 21));
  }
  EXPECT_EQ(batches.size(), 20u);
  // Twenty digests registered and twenty notes in both documents: no upload lost while they ran
  // concurrently.
  EXPECT_EQ(Json::parse(read_text(config_.hash_registry_path()))["processed_hashes"].size(), 20u);
  for (const char* document : {"all_notes.md", "MasterSummary.md"}) {
    EXPECT_NE(read_text(config_.output_dir / document).find("Notes included: 20\n"), std::string::npos);
  }
}

TEST_F(RoutesTest, OpenAiModeEndToEndAgainstTheFakeService) {
  // The fake server answers with scripted replies in order; OPENAI_BASE_URL points the processor
  // at it for this scope only.
  testing::FakeResponsesServer fake;
  testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"OPENAI_BASE_URL", fake.base_url()}});
  testing::RecordingSleeper sleeper;
  // Retry waits go to the recording sleeper, so the test can check them without waiting.
  start(std::make_shared<OpenAIProcessor>("sk-test", nullptr, DEFAULT_MODEL, 60.0, sleeper));
  const Json answer = {{"raw_transcription", "Buy milk"}, {"cleaned_note", "- Buy milk"}, {"summary", "Shopping."},
                       {"key_points", {"milk"}}, {"action_items", {"Buy milk"}},
                       {"questions_or_unclear_sections", Json::array()}, {"tags", {"errands"}},
                       {"confidence_notes", "Clear."}};
  // First the structured note for the image, then the collation text.
  fake.script({testing::FakeReply::completed(answer.dump()), testing::FakeReply::completed("## Themes\n- errands")});
  testing::make_image(dir_ / "page.jpg", {120, 90});
  auto res = upload({{"files", read_text(dir_ / "page.jpg"), "page.jpg", "image/jpeg"}});
  ASSERT_EQ(res->status, 200) << res->body;
  // One request for the note and one for the collation.
  EXPECT_EQ(fake.requests().size(), 2u);
  const std::string batch = between(res->body, "<dt>Batch</dt><dd><code>", "</code>");
  EXPECT_EQ(read_text(config_.notes_dir() / "transcriptions" / (batch + ".txt")), "Buy milk");
  // The collation reply is placed under the "## AI Overview" heading of the master summary.
  EXPECT_NE(read_text(config_.collated_summary_path()).find("## AI Overview\n\n## Themes\n- errands\n"), std::string::npos);
  EXPECT_NE(read_text(config_.all_notes_path()).find("Mode: OpenAI"), std::string::npos);

  // The service refuses: the 400 page, the failure event, originals kept.
  fake.script({testing::FakeReply::error(401, "Incorrect API key provided")});
  testing::make_image(dir_ / "other.jpg", {100, 80});
  res = upload({{"files", read_text(dir_ / "other.jpg"), "other.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Note processing failed. Your images were saved."), std::string::npos);
  EXPECT_EQ(events().back().rfind("Processing failed batch=", 0), 0u);
  EXPECT_NE(events().back().find("error=APIStatusError: The OpenAI service answered with status 401: Incorrect API key "
                                 "provided"),
            std::string::npos);
  // The refused call was retried, with waits of 1.5 then 3.0 seconds recorded.
  EXPECT_EQ(sleeper.waits(), (std::vector<double>{1.5, 3.0}));
  // Uploaded again once the service works, it is processed anew.
  fake.script({testing::FakeReply::completed(answer.dump()), testing::FakeReply::completed("overview")});
  // The failed upload left its digest unregistered, so the same image is processed again and
  // counted as processed.
  res = upload({{"files", read_text(dir_ / "other.jpg"), "other.jpg", "image/jpeg"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<strong>1</strong> processed"), std::string::npos);
}

}  // namespace
}  // namespace pagelark

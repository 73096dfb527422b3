// The notes library pages over real HTTP.
#include <gtest/gtest.h>

#include "app/main.h"
#include "fakes/fake_responses_server.h"
#include "support/images.h"
#include "support/json_format.h"
#include "support/path_text.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::raw_http;
using testing::raw_status;
using testing::read_text;
using testing::write_text;

// Each test gets a temporary home directory and a cleaned environment, so load_config sees only
// the variables set here. Any extra env_.set must come before start(), because start() reads the
// configuration once.
class NotesRoutesTest : public ::testing::Test {
 protected:
  // The config path and output directory both point inside the temp home. The public host set here
  // is used later as the phone's Host header. The model override is unset so the default applies
  // unless a test sets one.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("PAGELARK_PUBLIC_HOST", "192.168.1.20");
    env_.set("PAGELARK_CONFIG_PATH", (home_ / "config.json").string());
    env_.set("PAGELARK_OUTPUT_DIR", (home_ / "out").string());
    env_.set("PAGELARK_OPENAI_MODEL", std::nullopt);
  }
  // The order is required: the config is loaded first, the application is built from it, and only
  // then is a server started on the application's HTTP server.
  void start() {
    config_ = load_config();
    app_ = create_app(config_);
    server_ = std::make_unique<testing::TestServer>(app_.http->server());
  }
  // Posts one JPEG under the "files" form field, then cuts the batch id out of the result page: it
  // takes the text after the Batch marker up to the next '<'.
  std::string upload_photo(const fs::path& image, const std::string& name) {
    auto client = server_->client();
    auto res = client.Post("/upload", httplib::MultipartFormDataItems{{"files", read_text(image), name, "image/jpeg"}});
    const std::string marker = "<dt>Batch</dt><dd><code>";
    const size_t at = res->body.find(marker) + marker.size();
    return res->body.substr(at, res->body.find('<', at) - at);
  }
  // Any missing response or unexpected status is recorded as a test failure. Returning "" when
  // there is no response makes the callers' find checks fail instead of dereferencing null.
  std::string get(const std::string& path, int expected = 200) {
    auto res = server_->client().Get(path);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, expected) << path;
    return res->body;
  }

  testing::TempDir home_;
  testing::CleanSettingsEnv env_;
  AppConfig config_;
  Application app_;
  std::unique_ptr<testing::TestServer> server_;
};

// Starts with an empty library, then uploads one photo; the page text shows the mock processor's
// output. The test then walks the list, the q and tag filters, the note page, the photo and
// thumbnail routes, the summary and the refused paths.
TEST_F(NotesRoutesTest, ListSearchNotePhotosAndSummary) {
  start();
  EXPECT_NE(get("/notes").find("0 notes, newest first."), std::string::npos);
  EXPECT_NE(get("/summary").find("There is no master summary yet."), std::string::npos);
  testing::make_image(home_ / "page.jpg", {900, 600});
  const std::string id = upload_photo(home_ / "page.jpg", "page.jpg");
  const std::string list = get("/notes");
  EXPECT_NE(list.find("href=\"/notes/" + id + "\""), std::string::npos);
  EXPECT_NE(list.find("Mock summary for local testing."), std::string::npos);
  EXPECT_NE(list.find("1 photo(s)"), std::string::npos);
  EXPECT_NE(list.find("href=\"/notes?tag=demo\""), std::string::npos);
  // The q filter matches transcription text: the mock transcript contains "[[illegible]]", and the
  // matching note shows a labelled transcription snippet.
  EXPECT_NE(get("/notes?q=ILLEGIBLE").find("1 of 1 notes match."), std::string::npos);
  EXPECT_NE(get("/notes?q=ILLEGIBLE").find("Transcription:</span>"), std::string::npos);
  EXPECT_NE(get("/notes?q=nowhere").find("0 of 1 notes match."), std::string::npos);
  EXPECT_NE(get("/notes?tag=mock").find("1 of 1 notes match."), std::string::npos);

  const std::string note = get("/notes/" + id);
  EXPECT_NE(note.find("<h2>Cleaned Note</h2>"), std::string::npos) << "the note file rendered as HTML";
  EXPECT_NE(note.find("<mark>[[illegible]]</mark>"), std::string::npos);
  EXPECT_NE(note.find("src=\"/notes/" + id + "/thumbs/1\""), std::string::npos);
  EXPECT_NE(note.find(path_text(config_.notes_dir() / "notes" / (id + ".md"))), std::string::npos);

  auto client = server_->client();
  auto photo = client.Get("/notes/" + id + "/photos/1");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->status, 200);
  EXPECT_EQ(photo->body, read_text(home_ / "page.jpg"));
  auto thumb = client.Get("/notes/" + id + "/thumbs/1");
  ASSERT_EQ(thumb->status, 200);
  const auto info = testing::image_info(thumb->body);
  // The thumbnail's longer side is 320 pixels, so the 900x600 source comes back 320 wide.
  EXPECT_EQ(std::max(info.width, info.height), 320);
  // Cached thumbnails are named after the batch id and a three-digit page number. The second fetch
  // must return identical bytes.
  EXPECT_TRUE(fs::exists(config_.output_dir / "thumbnails" / (id + "_page_001.jpg")));
  EXPECT_EQ(client.Get("/notes/" + id + "/thumbs/1")->body, thumb->body) << "served from the cache";

  const std::string summary = get("/summary");
  EXPECT_NE(summary.find("<a href=\"/notes/" + id + "\">Note 1 \u2014 " + id + "</a>"), std::string::npos);

  // Unknown ids, page 0, a page past the count, encoded "../" and ".." segments, and a thumbnail
  // index too large for an int must all give 404.
  for (const std::string& path : std::vector<std::string>{"/notes/nope", "/notes/" + id + "/photos/2", "/notes/" + id + "/photos/0",
                                 "/notes/..%2f..%2fconfig", "/notes/%2e%2e", "/notes/" + id + "/thumbs/99999999999"}) {
    EXPECT_EQ(client.Get(path)->status, 404) << path;
  }
  // The list route does not take POST; it answers 405.
  EXPECT_EQ(client.Post("/notes", "", "text/plain")->status, 405);
}

// Writes a record, a note file and a master summary directly, each holding a script tag, an image
// with onerror and a javascript: link. None of these may appear in active form on the list,
// search, note or summary page.
TEST_F(NotesRoutesTest, ModelOutputIsRenderedHarmlessly) {
  start();
  const std::string id = "2025-03-01_090000";
  const std::string evil = "<script>alert(1)</script><img src=x onerror=alert(1)>[x](javascript:alert(1))";
  Json record = {{"batch_id", id}, {"created_at", "2025-03-01T09:00:00"}, {"originals", Json::array()},
                 {"result", {{"raw_transcription", evil}, {"summary", evil}, {"cleaned_note", evil},
                             {"key_points", {evil}}, {"tags", {evil}}}}};
  write_text(config_.notes_dir() / "metadata" / (id + ".json"), pretty_json(record));
  write_text(config_.notes_dir() / "notes" / (id + ".md"), "# Note\n\n" + evil + "\n");
  write_text(config_.collated_summary_path(), "# Master\n\n" + evil + "\n");
  for (const std::string& page : std::vector<std::string>{"/notes", "/notes?q=script", "/notes/" + id, "/summary"}) {
    const std::string html = get(page);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(html.find("<img src=x"), std::string::npos) << page;
    EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos) << page;
  }
}

TEST_F(NotesRoutesTest, OnlyTheComputerItself) {
  start();
  const int port = server_->port();
  for (const char* path : {"/notes", "/notes/x", "/notes/x/photos/1", "/notes/x/thumbs/1", "/summary"}) {
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string lan = raw_http("127.0.0.2", port, request);
    EXPECT_EQ(raw_status(lan), 403) << path;
    EXPECT_NE(lan.find("This page is only available on the Mac running the app."), std::string::npos);
    const std::string rebound = raw_http(
        "127.0.0.1", port, std::string("GET ") + path + " HTTP/1.1\r\nHost: notes.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw_status(rebound), 403) << path;
  }
  // The home page shows the computer's own links to the computer only.
  EXPECT_NE(get("/").find("href=\"/notes\""), std::string::npos);
  // The other client still gets the home page when it uses the public host, but without links to
  // the notes or settings pages.
  const std::string phone = raw_http("127.0.0.2", port, "GET / HTTP/1.1\r\nHost: 192.168.1.20\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(phone), 200);
  EXPECT_EQ(phone.find("href=\"/notes\""), std::string::npos);
  EXPECT_EQ(phone.find("href=\"/settings\""), std::string::npos);
}

// Turns mock mode off and points the real client at a fake server. The override set with spaces
// around it must show trimmed in settings, and it must be the model in both requests that one
// upload makes.
TEST_F(NotesRoutesTest, ModelOverrideReachesTheService) {
  testing::FakeResponsesServer fake;
  env_.set("OPENAI_BASE_URL", fake.base_url());
  env_.set("PAGELARK_MOCK_MODE", "false");
  env_.set("OPENAI_API_KEY", "sk-test");
  env_.set("PAGELARK_OPENAI_MODEL", " local-vision-model ");
  fake.script({testing::FakeReply::completed(R"({"raw_transcription": "x"})"), testing::FakeReply::completed("o")});
  start();
  EXPECT_NE(get("/settings").find("(local-vision-model)"), std::string::npos);
  testing::make_image(home_ / "p.jpg", {64, 48});
  upload_photo(home_ / "p.jpg", "p.jpg");
  ASSERT_EQ(fake.requests().size(), 2u);
  for (const auto& request : fake.requests()) EXPECT_EQ(Json::parse(request.body)["model"], "local-vision-model");
}

}  // namespace
}  // namespace pagelark

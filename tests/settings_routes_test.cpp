// The settings page, the logs page and the summary command over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "app/logging_config.h"
#include "app/main.h"
#include "app/resources.h"
#include "app/routes/upload.h"
#include "app/services/mock_processor.h"
#include "fakes/fake_processor.h"
#include "fakes/gated_processor.h"
#include "fakes/fake_responses_server.h"
#include "support/path_text.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/text.h"
#include "support/images.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::raw_http;
using testing::raw_status;
using testing::read_text;
using testing::write_text;

// Whole body of the 403 answer sent to connections that do not come from 127.0.0.1.
const char* const LOCAL_ONLY = "This page is only available on the Mac running the app.";

// Runs the whole app over HTTP on a temporary home folder, with its settings file, public host and
// output folder set through environment variables; each test calls start after any environment
// change of its own, since load_config reads them at that moment.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at the temp folder, so a typed "~" path expands there.
    env_.set("HOME", home_.path().string());
    env_.set("PAGELARK_PUBLIC_HOST", "192.168.1.20");
    env_.set("PAGELARK_CONFIG_PATH", (home_ / "cfg" / "config.json").string());
    // Cleared so that the output folder comes from the settings file written below.
    env_.set("PAGELARK_OUTPUT_DIR", std::nullopt);
    // Starting settings: mock mode on, no key, output in home/out, port 8765; the tests compare
    // against these.
    save_user_settings(home_ / "cfg" / "config.json", true, "", home_ / "out", 8765);
  }
  // Starts the app on the settings file, with `service` in place of the set
  // create_app would build (when given).
  void start(std::shared_ptr<ProcessingService> service = nullptr) {
    // load_config reads the environment and the settings file as they are now, so overrides set
    // before start apply.
    config_ = load_config();
    app_ = create_app(config_);
    // Swapping in a prebuilt service lets a test control the processor and prompt file while
    // keeping the app's own routes and guards.
    if (service) app_.context->replace(config_, std::move(service));
    server_ = std::make_unique<testing::TestServer>(app_.http->server());
  }
  httplib::Result save(const httplib::Params& form, const httplib::Headers& headers = {}) {
    auto client = server_->client();
    return client.Post("/settings", headers, form);
  }
  std::vector<std::string> events(const fs::path& out) const {
    std::vector<std::string> lines;
    // Drops the leading timestamp and the space after it, 20 characters, from each line of that
    // folder's app.log so only event text is compared.
    for (const auto& line : split_lines(read_text(out / "logs" / "app.log"))) lines.push_back(line.substr(20));
    return lines;
  }
  // Reads the config from the context's current snapshot, which a successful save replaces.
  std::shared_ptr<const AppConfig> current() const { return app_.context->snapshot()->config; }
  static bool has(const httplib::Result& res, const std::string& text) {
    // A failed request has no body, so it never counts as a match.
    return res && res->body.find(text) != std::string::npos;
  }

  testing::TempDir home_;
  testing::CleanSettingsEnv env_;
  AppConfig config_;
  Application app_;
  std::unique_ptr<testing::TestServer> server_;
};

// Each refused form fails on its first broken field: the first case is openai mode with no key,
// reported before its bad port is looked at.
TEST_F(SettingsTest, ChecksInOrderWithEchoes) {
  start();
  write_text(home_ / "a-file", "x");
  struct Case {
    httplib::Params form;
    std::string message;
  } cases[] = {
      {{{"mode", "openai"}, {"port", "abc"}}, "Paste an OpenAI API key to use real note processing."},
      {{{"mode", "openai"}, {"openai_api_key", " pk-typed-secret "}},
       "That does not look like an OpenAI API key. OpenAI keys start with sk-. Check that you pasted it into the "
       "OpenAI API key box."},
      {{{"mode", "mock"}, {"port", "90.5"}}, "Server port must be a whole number, like 8765."},
      {{{"mode", "mock"}, {"port", "eighty"}}, "Server port must be a whole number, like 8765."},
      {{{"mode", "mock"}, {"port", "80"}}, "Server port must be between 1024 and 65535."},
      {{{"mode", "mock"}, {"port", "65536"}}, "Server port must be between 1024 and 65535."},
      {{{"mode", "mock"}, {"port", "-9000"}}, "Server port must be between 1024 and 65535."},
      {{{"mode", "mock"}, {"port", std::string(30, '9')}}, "Server port must be between 1024 and 65535."},
      {{{"mode", "mock"}, {"output_dir", (home_ / "a-file" / "sub").string()}},
       "That output folder could not be created. Please pick another location."},
      {{{"mode", "mock"}, {"output_dir", (home_ / "a-file").string()}},
       "That output folder could not be created. Please pick another location."},
  };
  // Snapshot of the settings file; every refused form must leave it unchanged byte for byte.
  const std::string before = read_text(home_ / "cfg" / "config.json");
  for (const auto& c : cases) {
    auto res = save(c.form);
    ASSERT_TRUE(res);
    // Every refused form answers 400 with the form page and an alert paragraph.
    EXPECT_EQ(res->status, 400) << c.message;
    EXPECT_TRUE(has(res, "<p class=\"error\" role=\"alert\">"));
    // The renderer escapes the message; compare with its escaped form.
    std::string escaped = c.message;
    // The page shows apostrophes as &apos;, so the expected text is rewritten the same way before
    // searching.
    for (size_t at; (at = escaped.find('\'')) != std::string::npos;) escaped.replace(at, 1, "&apos;");
    EXPECT_TRUE(has(res, escaped)) << c.message;
    // The pasted key with its wrong prefix must not be echoed back into the form.
    EXPECT_FALSE(has(res, "typed-secret")) << "the typed key is never sent back";
    EXPECT_EQ(read_text(home_ / "cfg" / "config.json"), before);
  }
  // Port 80 fails the range check, so this form is refused and its fields are echoed.
  auto res = save({{"mode", "mock"}, {"port", " 80 "}, {"output_dir", " ~/x/ "}, {"summary_guidance", " hi "}});
  EXPECT_TRUE(has(res, "name=\"port\" value=\"80\""));
  EXPECT_TRUE(has(res, "name=\"output_dir\" value=\"~/x/\"")) << "echoed as typed, trimmed, not expanded";
  EXPECT_TRUE(has(res, ">hi</textarea>"));
  // 80 is all digits and differs from the bound 8765, so the pending-port notice shows even though
  // the form was refused.
  EXPECT_TRUE(has(res, "The new port takes effect")) << "an echoed digit port other than the bound one is pending";
  res = save({{"mode", "mock"}, {"port", "+80"}});
  // "+80" is refused too, and its sign keeps it from being shown as a pending port.
  EXPECT_FALSE(has(res, "The new port takes effect")) << "a sign is not digits only";
  EXPECT_EQ(current()->output_dir, home_ / "out") << "the context is unchanged";
}

TEST_F(SettingsTest, SaveWritesReloadsAppliesAndLogs) {
  start();
  const fs::path moved = home_ / "moved";
  // Padded key, a "~" path with a trailing slash, a signed port and padded guidance exercise
  // trimming, home expansion and port parsing on a save that succeeds.
  auto res = save({{"mode", "openai"}, {"openai_api_key", "  sk-test-123  "}, {"output_dir", "~/moved/"},
                   {"port", "+9000"}, {"summary_guidance", "  Short, please.  "}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(has(res, "Settings saved. You can upload notes now. The new port (9000) takes effect the next time you "
                       "open the app."));
  // The file holds the trimmed key, the expanded folder without its trailing slash and the port as
  // a number, with keys in alphabetical order and two-space indentation.
  EXPECT_EQ(read_text(home_ / "cfg" / "config.json"),
            "{\n  \"mock_mode\": false,\n  \"openai_api_key\": \"sk-test-123\",\n  \"output_dir\": \"" +
                moved.string() + "\",\n  \"port\": 9000,\n  \"summary_guidance\": \"Short, please.\"\n}");
  struct stat info {};
  ::stat((home_ / "cfg" / "config.json").c_str(), &info);
  // The file holding the key is readable and writable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(has(res, "sk-test-123")) << "the key is never shown";
  // The page says a key exists instead of showing it.
  EXPECT_TRUE(has(res, "A key is already in effect."));

  EXPECT_EQ(current()->output_dir, moved);
  EXPECT_FALSE(current()->mock_mode);
  // The processing service writes to the moved folder, so the save replaced the whole service, not
  // only the config.
  EXPECT_EQ(app_.context->snapshot()->processing_service->storage().output_dir(), moved);
  // The save is logged in the new folder's log with mode, folder and port, and without the key.
  EXPECT_EQ(events(moved), std::vector<std::string>{"Settings saved mode=openai output_dir=" + moved.string() + " port=9000"});
  // The old folder's log keeps only the event written when the app started.
  EXPECT_EQ(events(home_ / "out").size(), 1u) << "only the start event in the old log";

  auto client = server_->client();
  auto page = client.Get("/settings");
  // The port stays pending because the server still listens on 8765 until the next start.
  EXPECT_TRUE(has(page, "The new port takes effect")) << "pending until the next start";
  EXPECT_TRUE(has(page, "listening on port 8765"));
  // The home page's upload address already uses the saved port 9000.
  EXPECT_TRUE(has(client.Get("/"), "http://192.168.1.20:9000/upload"));

  // Blank boxes keep key, folder and port; a blank guidance clears it.
  res = save({{"mode", "openai"}, {"port", "8765"}});
  // Saving 8765 matches the bound port, so the message ends after "upload notes now." with no port
  // sentence.
  EXPECT_TRUE(has(res, "Settings saved. You can upload notes now.</p>"));
  EXPECT_FALSE(has(client.Get("/settings"), "The new port takes effect"));
  // Reading the file back shows the blank key and folder boxes kept their earlier values.
  const Json saved = load_user_settings(home_ / "cfg" / "config.json");
  EXPECT_EQ(saved["openai_api_key"], "sk-test-123");
  EXPECT_EQ(saved["output_dir"], moved.string());
  EXPECT_EQ(saved["summary_guidance"], "");
  // Any mode other than exactly "openai" is practice mode.
  save({{"mode", "OpenAI"}});
  EXPECT_TRUE(current()->mock_mode);
}

TEST_F(SettingsTest, EnvironmentOverridesWin) {
  env_.set("PAGELARK_PORT", "8765");
  // An empty value still counts as set: the page reports the override and mock mode stays on after
  // saving openai.
  env_.set("PAGELARK_MOCK_MODE", "");
  start();
  EXPECT_TRUE(has(server_->client().Get("/settings"), "PAGELARK_MOCK_MODE is set"));
  auto res = save({{"mode", "openai"}, {"openai_api_key", "sk-x"}, {"port", "9100"}});
  // With the port fixed by the environment, the save adds no pending-port sentence.
  EXPECT_TRUE(has(res, "Settings saved. You can upload notes now.</p>")) << "no port sentence";
  EXPECT_FALSE(has(res, "The new port takes effect"));
  // The file records what was typed; only the running config follows the environment.
  EXPECT_EQ(load_user_settings(home_ / "cfg" / "config.json")["port"], 9100);
  EXPECT_EQ(load_user_settings(home_ / "cfg" / "config.json")["mock_mode"], false);
  EXPECT_EQ(current()->port, 8765);
  EXPECT_TRUE(current()->mock_mode);
}

TEST_F(SettingsTest, OpenAiModeTakesEffectOnTheNextUpload) {
  testing::FakeResponsesServer fake;
  // Set before start so the service built after the save sends its requests to the fake server.
  env_.set("OPENAI_BASE_URL", fake.base_url());
  // The first reply is the page's JSON result and the second the overview text; the upload below
  // must consume both.
  fake.script({testing::FakeReply::completed(R"({"raw_transcription": "read by the model"})"),
               testing::FakeReply::completed("overview")});
  start();
  // The switch to openai mode happens on save, with no restart.
  ASSERT_EQ(save({{"mode", "openai"}, {"openai_api_key", "sk-live"}})->status, 200);
  testing::make_image(home_ / "page.png", {50, 40});
  auto client = server_->client();
  auto res = client.Post("/upload", httplib::MultipartFormDataItems{{"files", read_text(home_ / "page.png"), "page.png", "image/png"}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(fake.requests().size(), 2u);
  // The request carries the key just saved.
  EXPECT_EQ(fake.requests()[0].headers.find("Authorization")->second, "Bearer sk-live");
}

TEST_F(SettingsTest, UploadAcrossASaveFinishesOnItsOldSetAndLosesNothing) {
  // The gated processor holds a processing call until opened, keeping the upload in progress while
  // the settings are saved.
  auto gate = std::make_shared<testing::GatedProcessor>();
  const AppConfig config = load_config();
  // Built by hand from the same config so the test holds the pointer to the set the upload will
  // use.
  auto old_set = std::make_shared<ProcessingService>(
      std::make_unique<StorageService>(config.output_dir), std::make_unique<HashRegistry>(config.hash_registry_path()),
      std::make_unique<PromptLoader>(), gate, true);
  start(old_set);
  std::thread upload([&] {
    auto client = server_->client();
    auto res = client.Post("/upload", httplib::MultipartFormDataItems{{"files", "old photo", "a.jpg", "image/jpeg"}});
    EXPECT_EQ(res->status, 200);
  });
  // Blocks until the upload has reached the processor.
  gate->wait_inside();
  ASSERT_EQ(save({{"mode", "mock"}, {"summary_guidance", "new set"}})->status, 200);
  // The save installed a new service while the old one is still busy.
  EXPECT_NE(app_.context->snapshot()->processing_service, old_set);
  // Releasing the gate lets the old upload finish on the old set.
  gate->open();
  upload.join();
  // The new set's registry was read before the old upload registered its
  // photo; the new set still sees it, and the file keeps it.
  auto client = server_->client();
  auto again = client.Post("/upload", httplib::MultipartFormDataItems{{"files", "old photo", "a.jpg", "image/jpeg"}});
  // Uploading the same bytes again is caught as a duplicate by the new set.
  EXPECT_TRUE(has(again, "These images were already uploaded before"));
  client.Post("/upload", httplib::MultipartFormDataItems{{"files", "new photo", "b.jpg", "image/jpeg"}});
  // Both photos are in the registry file, so neither set's write removed the other's entry.
  EXPECT_EQ(Json::parse(read_text(config.hash_registry_path()))["processed_hashes"].size(), 2u);
}

TEST_F(SettingsTest, ANewSetThatCannotBeBuiltLeavesTheProgramUsable) {
  start();
  // A registry that is not JSON makes building a service on this folder fail.
  write_text(home_ / "broken" / "hash_registry.json", "not json");
  auto res = save({{"mode", "mock"}, {"output_dir", (home_ / "broken").string()}});
  // The save answers 500 when the new set cannot be built.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(current()->output_dir, home_ / "out") << "the context keeps its pair";
  EXPECT_EQ(load_user_settings(home_ / "cfg" / "config.json")["output_dir"], (home_ / "broken").string())
      << "the file, written before, stays written";
  auto client = server_->client();
  // Uploads still work on the set the context kept.
  EXPECT_EQ(client.Post("/upload", httplib::MultipartFormDataItems{{"files", "p", "a.jpg", "image/jpeg"}})->status, 200);
}

TEST_F(SettingsTest, LogsPageAndClear) {
  start();
  auto client = server_->client();
  // With the log file gone, the page shows an empty log instead of an error.
  fs::remove(current()->app_log_path());
  auto page = client.Get("/logs");
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(has(page, "<pre class=\"log\"></pre>"));
  std::string many;
  for (int i = 1; i <= 600; ++i) many += "2025-01-01T00:00:00 line " + std::to_string(i) + "\n";
  write_text(current()->app_log_path(), many);
  page = client.Get("/logs");
  EXPECT_TRUE(has(page, "<pre class=\"log\">2025-01-01T00:00:00 line 101\n"));
  EXPECT_TRUE(has(page, "line 600</pre>"));
  EXPECT_FALSE(has(page, "line 100\n"));
  // The page also names the log file's path.
  EXPECT_TRUE(has(page, path_text(current()->app_log_path())));

  // Clearing answers 303 back to the logs page.
  auto res = client.Post("/logs/clear", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/logs");
  const auto lines = split_lines(read_text(current()->app_log_path()));
  ASSERT_EQ(lines.size(), 1u);
  // After clearing, the file holds one line: its 19-character timestamp followed by the note that
  // it was cleared.
  EXPECT_EQ(lines[0].substr(19), " Logs cleared from the Logs page.");
  fs::remove(current()->app_log_path());
  client.Post("/logs/clear", "", "application/x-www-form-urlencoded");
  // Clearing also works when the file is gone, creating it with that one line.
  EXPECT_EQ(split_lines(read_text(current()->app_log_path())).size(), 1u) << "created with the one line";
  // Both commands accept POST only.
  EXPECT_EQ(client.Get("/logs/clear")->status, 405);
  EXPECT_EQ(client.Get("/summarize")->status, 405);
}

TEST_F(SettingsTest, SummaryCommandOutcomes) {
  // A processor whose summarize call fails, to check how a failed overview is handled.
  auto failing_overview = std::make_shared<testing::FakeProcessor>();
  failing_overview->summarize_error = "overview unavailable";
  testing::TempDir prompts;
  // A copy of the shipped prompts in a temp folder lets the test break the file later without
  // touching the real one.
  write_text(prompts / "p.yaml", read_text(prompts_dir() / "note_processing_prompts.yaml"));
  const AppConfig config = load_config();
  start(std::make_shared<ProcessingService>(
      std::make_unique<StorageService>(config.output_dir), std::make_unique<HashRegistry>(config.hash_registry_path()),
      std::make_unique<PromptLoader>(prompts / "p.yaml"), failing_overview, true));
  auto client = server_->client();
  auto res = client.Post("/summarize", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 303);
  // With no uploaded notes, the command redirects with summary=none and writes no summary file.
  EXPECT_EQ(res->get_header_value("Location"), "/?summary=none");
  EXPECT_FALSE(fs::exists(config.collated_summary_path()));

  ASSERT_EQ(client.Post("/upload", httplib::MultipartFormDataItems{{"files", "p", "a.jpg", "image/jpeg"}})->status, 200);
  res = client.Post("/summarize", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(res->get_header_value("Location"), "/?summary=updated");
  // A failed overview still writes the summary file with a note that it could not be generated,
  // and the outcome is "updated".
  EXPECT_NE(read_text(config.collated_summary_path()).find("could not be generated this time"), std::string::npos);

  write_text(prompts / "p.yaml", "not: [valid");
  res = client.Post("/summarize", "", "application/x-www-form-urlencoded");
  // An unreadable prompt file makes the refresh fail, and the failure is logged with the error
  // kind.
  EXPECT_EQ(res->get_header_value("Location"), "/?summary=failed");
  EXPECT_EQ(events(config.output_dir).back().rfind("Collation refresh failed error=YAMLError: ", 0), 0u);
  // The home page shows a message for summary=failed.
  EXPECT_TRUE(has(client.Get("/?summary=failed"), "The master summary could not be rebuilt right now."));
}

TEST_F(SettingsTest, OnlyTheComputerItselfAndOnlyItsOwnPages) {
  start();
  const int port = server_->port();
  // Builds raw HTTP text so the test picks the source address, Host and extra headers exactly;
  // POST bodies carry a valid mode, so only the guards decide the outcome.
  const auto request = [&](const std::string& method, const std::string& path, const std::string& extra_headers,
                           const std::string& bind = "127.0.0.1") {
    const std::string body = method == "POST" ? "mode=mock" : "";
    return raw_http(bind, port,
                    method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra_headers +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The five local-only routes, each checked against every guard.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/settings"}, {"POST", "/settings"}, {"GET", "/logs"}, {"POST", "/logs/clear"}, {"POST", "/summarize"}};
  const std::string log_before = read_text(current()->app_log_path());
  for (const auto& [method, path] : routes) {
    const std::string lan = request(method, path, "", "127.0.0.2");
    EXPECT_EQ(raw_status(lan), 403) << path;
    EXPECT_EQ(lan.substr(lan.find("\r\n\r\n") + 4), LOCAL_ONLY) << path;
    // A name re-pointed at this computer cannot read or change them.
    const std::string rebound = raw_http("127.0.0.1", port,
                                         std::string(method) + " " + path +
                                             " HTTP/1.1\r\nHost: evil.example:8765\r\nConnection: close\r\n"
                                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::string(std::string(method) == "POST" ? "9" : "0") + "\r\n\r\n" +
                                             (std::string(method) == "POST" ? "mode=mock" : ""));
    EXPECT_EQ(raw_status(rebound), 403) << path;
    EXPECT_NE(rebound.find("answers only at http://127.0.0.1 or http://localhost"), std::string::npos) << path;
    EXPECT_EQ(raw_status(request(method, path, "")), std::string(method) == "GET" ? 200 : (std::string(path) == "/settings" ? 200 : 303))
        << path;
  }
  for (const auto& [method, path] : routes) {
    if (std::string(method) != "POST") continue;
    // A foreign Origin, a cross-site Sec-Fetch-Site or Origin null each make a POST refused.
    for (const char* header : {"Origin: http://evil.example\r\n", "Sec-Fetch-Site: cross-site\r\n", "Origin: null\r\n"}) {
      const std::string refused = request(method, path, header);
      EXPECT_EQ(raw_status(refused), 403) << path << " " << header;
      EXPECT_NE(refused.find("came from another web site"), std::string::npos);
    }
    // The app's own origin with same-origin passes the check.
    const std::string own = request(method, path, "Origin: http://127.0.0.1:" + std::to_string(port) +
                                                      "\r\nSec-Fetch-Site: same-origin\r\n");
    EXPECT_NE(raw_status(own), 403) << "the program's own forms still work: " << path;
  }
  // A settings form without `mode` is malformed, refused before the guard.
  const std::string malformed = raw_http("127.0.0.2", port,
                                         "POST /settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nport=1");
  EXPECT_EQ(raw_status(malformed), 400);
  // The home page links to the settings page.
  EXPECT_TRUE(has(server_->client().Get("/"), "href=\"/settings\"")) << "the home page links the local pages";
}

}  // namespace
}  // namespace pagelark

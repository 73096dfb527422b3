// The real program, started as a child process on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/qr_decode.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::ProgramProcess;
using testing::read_text;
using testing::write_text;

// The last text the program prints once started; waiting for it is how each test knows the start
// finished.
const char* const READY = "Press Ctrl+C to stop.\n\n";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a port that was free and an environment built around its own home folder.
    port_ = testing::free_port();
    env_ = testing::program_env(home_.path(), port_);
    const fs::path recorder = home_ / "browser.sh";
    // BROWSER points at a script that writes each argument on its own line into browser-args, so
    // the test can read which address the program asked to open.
    write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (home_ / "browser-args").string() + "\"\n");
    // owner_all includes execute permission; without it the script could not be run.
    fs::permissions(recorder, fs::perms::owner_all);
    env_["BROWSER"] = recorder.string();
  }
  std::unique_ptr<ProgramProcess> start(std::vector<std::string> argv = {PAGELARK_EXE}) {
    // The run folder is the child's working directory, created before every start.
    fs::create_directories(home_ / "run");
    return std::make_unique<ProgramProcess>(argv, env_, home_ / "run");
  }
  fs::path out_dir() const { return home_ / "out"; }

  testing::TempDir home_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(LauncherTest, StartsPrintsBannerServesAndStopsOnCtrlC) {
  auto program = start();
  ASSERT_TRUE(program->wait_for_output(READY)) << program->out() << program->err();

  const auto lines = split_lines(program->out());
  const std::vector<std::string> head = {
      "",
      "Pagelark Local is running.",
      "Upload URL: http://192.168.1.20:" + std::to_string(port_) + "/upload",
      "Everything is saved in: " + out_dir().string(),
      "  Notes/originals/       your original photos",
      "  Notes/transcriptions/  the raw text read from each photo",
      "  Notes/notes/           the cleaned note for each upload",
      "  Notes/metadata/        per-upload details",
      "  MasterSummary.md       one document with all your notes",
      "Mode: Practice",
      "",
      "QR code for upload URL:",
  };
  // Head lines, the three closing lines, and at least one line of QR code in between.
  ASSERT_GT(lines.size(), head.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(head.size())), head);
  // The banner ends with a blank line, the stop hint, and another blank line.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"", "Press Ctrl+C to stop.", ""}));
  // The console QR code between them scans as the upload address.
  const std::vector<std::string> qr(lines.begin() + static_cast<ptrdiff_t>(head.size()), lines.end() - 3);
  int width = 0, height = 0;
  // The console characters are drawn into a grayscale image whose size comes back in width and
  // height, then decoded.
  const auto pixels = testing::render_terminal_lines(qr, 5, 4, width, height);
  EXPECT_EQ(testing::decode_qr_gray(pixels, width, height),
            std::vector<std::string>{"http://192.168.1.20:" + std::to_string(port_) + "/upload"});

  // One start event, written before the server answered.
  const std::string log = read_text(out_dir() / "logs" / "app.log");
  ASSERT_EQ(split_lines(log).size(), 1u);
  // The first 19 characters are the timestamp to the second, so the rest must match exactly.
  EXPECT_EQ(log.substr(19), " App started mode=mock port=" + std::to_string(port_) +
                                " output_dir=" + out_dir().string() + "\n");

  // READY can appear before the socket accepts connections, so the test waits for the port.
  ASSERT_TRUE(testing::wait_for_listening(port_));
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/static/style.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, read_text(fs::path(PAGELARK_SOURCE_DIR) / "app" / "static" / "style.css"));
  EXPECT_EQ(client.Post("/static/style.css", "", "text/plain")->status, 405);
  // A dot-dot path out of the static folder toward the source tree is 404.
  EXPECT_EQ(client.Get("/static/../CMakeLists.txt")->status, 404);
  EXPECT_EQ(client.Get("/no/such/page")->status, 404);

  // The browser was asked for the loopback home address, never the LAN one.
  for (int i = 0; i < 200 && !fs::exists(home_ / "browser-args"); ++i) usleep(10000);
  EXPECT_EQ(read_text(home_ / "browser-args"), "http://127.0.0.1:" + std::to_string(port_) + "/\n");

  program->signal(SIGINT);
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_EQ(split_lines(read_text(out_dir() / "logs" / "app.log")).size(), 1u) << "nothing is written at stop";
}

TEST_F(LauncherTest, StopsCleanlyOnSigterm) {
  // With mock mode off and an API key set, the banner shows Real and the log shows mode=openai.
  env_["PAGELARK_MOCK_MODE"] = "false";
  env_["OPENAI_API_KEY"] = "sk-test";
  auto program = start();
  ASSERT_TRUE(program->wait_for_output(READY)) << program->err();
  EXPECT_NE(program->out().find("\nMode: Real\n"), std::string::npos);
  EXPECT_NE(read_text(out_dir() / "logs" / "app.log").find(" App started mode=openai "), std::string::npos);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0);
}

TEST_F(LauncherTest, SettingsErrorIsOneLineAndExitZero) {
  env_["PAGELARK_PORT"] = "abc";
  auto program = start();
  // Bad settings end with status 0 and a single line on standard output, before the output folder
  // is made or a browser opened.
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_EQ(program->out(), "Startup error: Server port must be a whole number, like 8765.\n");
  EXPECT_FALSE(fs::exists(out_dir()));
  EXPECT_FALSE(fs::exists(home_ / "browser-args"));
}

TEST_F(LauncherTest, OtherStartFailuresGoToStandardErrorWithNonZeroStatus) {
  // A plain file sits where the output folder's parent should be, so creating the folder fails.
  write_text(home_ / "blocker", "a file where the output folder should be");
  env_["PAGELARK_OUTPUT_DIR"] = (home_ / "blocker" / "out").string();
  auto program = start();
  EXPECT_NE(program->wait_exit(), 0);
  EXPECT_EQ(program->out(), "");
  // rfind with position 0 only matches at the start, so this checks that the error text begins
  // with the prefix.
  EXPECT_EQ(program->err().rfind("FileSystemError: ", 0), 0u) << program->err();
}

TEST_F(LauncherTest, UnreadableRegistryStopsTheStartBeforeTheStartEvent) {
  // A truncated registry file.
  write_text(out_dir() / "hash_registry.json", "{\"processed_hashes\": [");
  auto program = start();
  EXPECT_NE(program->wait_exit(), 0);
  EXPECT_EQ(program->err().rfind("RegistryError: The duplicate registry " + (out_dir() / "hash_registry.json").string(), 0), 0u)
      << program->err();
  EXPECT_EQ(read_text(out_dir() / "hash_registry.json"), "{\"processed_hashes\": [") << "never repaired";
  // No log file exists, so the registry is loaded before the start event is written.
  EXPECT_FALSE(fs::exists(out_dir() / "logs" / "app.log"));
}

TEST_F(LauncherTest, PortInUseIsReportedAfterTheBanner) {
  // Binds and listens on the test's port on all interfaces, then keeps it open until the program
  // exits, so the program's own listen fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto program = start();
  // Status 1 exactly, and the banner was still printed before the listen attempt failed.
  EXPECT_EQ(program->wait_exit(), 1);
  ::close(fd);
  EXPECT_NE(program->out().find("Press Ctrl+C to stop."), std::string::npos);
  EXPECT_NE(program->err().find("Cannot listen on 0.0.0.0:" + std::to_string(port_)), std::string::npos)
      << program->err();
}

TEST_F(LauncherTest, MissingResourceFolderIsNamed) {
  // The copied binary sits in copy/bin with no app folder next to bin.
  const fs::path bin = home_ / "copy" / "bin";
  fs::create_directories(bin);
  fs::copy_file(PAGELARK_EXE, bin / "pagelark");
  auto program = start({(bin / "pagelark").string()});
  EXPECT_NE(program->wait_exit(), 0);
  // The error names copy/app, the bin folder's parent joined with app, as the expected path shows.
  EXPECT_NE(program->err().find((home_ / "copy" / "app").string()), std::string::npos) << program->err();
  EXPECT_FALSE(fs::exists(out_dir() / "logs" / "app.log")) << "no start event without the app";

  // With an app/ folder beside it, the copied program starts.
  fs::copy(fs::path(PAGELARK_SOURCE_DIR) / "app", home_ / "copy" / "app", fs::copy_options::recursive);
  auto copied = start({(bin / "pagelark").string()});
  ASSERT_TRUE(copied->wait_for_output(READY)) << copied->err();
  copied->signal(SIGINT);
  EXPECT_EQ(copied->wait_exit(), 0);
}

TEST_F(LauncherTest, WithoutAnyNetworkTheUploadAddressIsLoopback) {
  // Skipped unless running as root with unshare available.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare(1)";
  // The public host setting is removed, so the program must work out the upload address itself.
  env_.erase("PAGELARK_PUBLIC_HOST");
  // A fresh network namespace has only loopback, so the upload URL must fall back to the loopback
  // address.
  auto program = start({"/usr/bin/unshare", "--net", PAGELARK_EXE});
  if (!program->wait_for_output(READY)) {
    // A failure that mentions unshare counts as a skip, not a test failure.
    if (program->err().find("unshare") != std::string::npos) GTEST_SKIP() << program->err();
    FAIL() << program->out() << program->err();
  }
  EXPECT_NE(program->out().find("Upload URL: http://127.0.0.1:" + std::to_string(port_) + "/upload\n"),
            std::string::npos);
  program->signal(SIGINT);
  EXPECT_EQ(program->wait_exit(), 0);
}

}  // namespace
}  // namespace pagelark

// The real program killed with SIGKILL in the middle of a stream of uploads
// and started again, round after round: every state file must still parse,
// and every photo of a batch that finished must be registered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "support/json_format.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

TEST(FaultKill, StateSurvivesKillsDuringUploads) {
  testing::TempDir home;
  const int port = testing::free_port();
  auto env = testing::program_env(home.path(), port);
  const fs::path out = home / "out";
  std::mt19937 random(12345);
  std::atomic<int> next_photo{0};
  constexpr int ROUNDS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    fs::create_directories(home / "run");
    testing::ProgramProcess program({PAGELARK_EXE}, env, home / "run");
    ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to stop.")) << program.err();
    ASSERT_TRUE(testing::wait_for_listening(port));
    std::atomic<bool> stop{false};
    std::vector<std::thread> uploaders;
    for (int u = 0; u < 3; ++u) {
      uploaders.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5);
        while (!stop) {
          const int n = next_photo++;
          client.Post("/upload",
                      httplib::MultipartFormDataItems{
                          {"files", "photo " + std::to_string(n) + std::string(200000, 'x'), "p.jpg", "image/jpeg"},
                          {"files", "second " + std::to_string(n), "q.png", "image/png"}});
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    program.signal(SIGKILL);
    program.wait_exit();
    stop = true;
    for (auto& t : uploaders) t.join();
  }

  // Every state file parses.
  const std::set<std::string> registered = testing::registered_digests(out / "hash_registry.json");
  if (fs::exists(home / "settings" / "config.json")) {
    EXPECT_NO_THROW(Json::parse(read_text(home / "settings" / "config.json")));
  }
  int finished = 0;
  for (const auto& entry : fs::directory_iterator(out / "Notes" / "metadata")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".processing.log")) continue;
    // A kill can leave the temporary file of a replace behind; it is named
    // so that no reader takes it for a record.
    if (name.front() == '.') {
      EXPECT_FALSE(name.ends_with(".json")) << name;
      continue;
    }
    ASSERT_TRUE(name.ends_with(".json")) << name;
    const Json record = Json::parse(read_text(entry.path()));
    if (!record.contains("result")) continue;
    ++finished;
    for (const auto& original : record["originals"]) {
      EXPECT_TRUE(registered.count(original["sha256"].get<std::string>())) << name;
    }
  }
  EXPECT_GT(finished, 0) << "some batches finished between the kills";
  for (const char* document : {"all_notes.md", "MasterSummary.md"}) {
    if (!fs::exists(out / document)) continue;
    const std::string text = read_text(out / document);
    EXPECT_EQ(text.rfind("# ", 0), 0u) << document;
    EXPECT_TRUE(text.ends_with("`\n\n")) << document << " is whole";
  }
}

}  // namespace
}  // namespace pagelark

// Uploads keep arriving while the settings page moves the output folder to
// another place and back, again and again. Every upload must succeed, its
// note must be in the folder its answer names, and each folder's registry
// and documents must account for exactly the notes stored there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/encoding.h"
#include "support/json_format.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::between;
using testing::read_text;

// What one uploader learned from a response: the status (-1 when there was no response), the batch
// id and folder taken from the result page, and the photo bytes, kept for computing the digest
// later.
struct Answer {
  int status = 0;
  std::string batch_id, saved_in, photo;
};

TEST(FaultSettingsMove, UploadsDuringOutputFolderMovesLandWhereTheyAreSaid) {
  testing::TempDir home;
  const int port = testing::free_port();
  const fs::path a = home / "notes-a", b = home / "notes-b";
  auto env = testing::program_env(home.path(), port);
  // Without this override the output folder comes from config.json, which starts at a, so each
  // settings save can move it.
  env.erase("PAGELARK_OUTPUT_DIR");  // the settings file decides, so a save can move it
  testing::write_text(home / "settings" / "config.json", Json({{"output_dir", a.string()}}).dump());
  fs::create_directories(home / "run");
  testing::ProgramProcess program({PAGELARK_EXE}, env, home / "run");
  ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to stop.")) << program.err();
  ASSERT_TRUE(testing::wait_for_listening(port));

  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::mutex mutex;
  std::vector<Answer> answers;
  std::vector<std::thread> uploaders;
  // Three threads post until stop. next gives each photo its own number, so every upload has a
  // different digest.
  for (int u = 0; u < 3; ++u) {
    uploaders.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30);
      while (!stop) {
        Answer answer;
        answer.photo = "photo " + std::to_string(next++) + std::string(20000, 'x');
        const auto res =
            client.Post("/upload", httplib::MultipartFormDataItems{{"files", answer.photo, "p.jpg", "image/jpeg"}});
        // The status is recorded even on failure, so the assertion later reports the upload that
        // did not succeed.
        answer.status = res ? res->status : -1;
        if (res) {
          answer.batch_id = between(res->body, "<dt>Batch</dt><dd><code>", "</code>");
          answer.saved_in = between(res->body, "<dt>Saved in</dt><dd><code>", "</code>");
        }
        // Only the push_back is guarded, because all three threads share answers.
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(answer);
      }
    });
  }

  httplib::Client settings("127.0.0.1", port);
  settings.set_read_timeout(30);
  constexpr int MOVES = 10;
  // Ten moves, 60 ms apart, alternate the target between b and a: move 0 goes to b and move 9 goes
  // back to a.
  for (int move = 0; move < MOVES; ++move) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const fs::path target = move % 2 == 0 ? b : a;
    // Mock mode and the same port are sent each time, so successive saves differ only in
    // output_dir.
    const auto res = settings.Post("/settings", httplib::Params{{"mode", "mock"},
                                                                {"openai_api_key", ""},
                                                                {"output_dir", target.string()},
                                                                {"port", std::to_string(port)},
                                                                {"summary_guidance", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ASSERT_NE(res->body.find("Settings saved."), std::string::npos) << res->body;
  }
  // One more pause lets some uploads land after the last move before the threads stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  stop = true;
  for (auto& t : uploaders) t.join();

  ASSERT_GT(answers.size(), 20u);
  std::map<fs::path, std::set<std::string>> expected_digests;
  std::set<std::string> batch_ids;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << "every upload succeeds";
    EXPECT_TRUE(answer.saved_in == a.string() || answer.saved_in == b.string()) << answer.saved_in;
    // The key joins folder and batch id. The same id in both folders passes, but a repeat within
    // one folder fails.
    EXPECT_TRUE(batch_ids.insert(answer.saved_in + "/" + answer.batch_id).second) << "one batch per answer";
    const fs::path record = fs::path(answer.saved_in) / "Notes" / "metadata" / (answer.batch_id + ".json");
    ASSERT_TRUE(fs::exists(record)) << "the note is where the page says: " << record;
    // Each digest is expected in the folder the answer named, not in the folder that was current
    // when it was sent.
    expected_digests[answer.saved_in].insert(sha256_hex(answer.photo));
  }
  size_t records = 0;
  for (const fs::path& folder : {a, b}) {
    SCOPED_TRACE(folder.string());
    // The registry must equal this set exactly: a photo registered in the other folder, or one
    // missing, fails.
    EXPECT_EQ(testing::registered_digests(folder / "hash_registry.json"), expected_digests[folder]) << "the folder's registry holds exactly its own photos";
    for (const auto& entry : fs::directory_iterator(folder / "Notes" / "metadata")) {
      if (entry.path().extension() == ".json") ++records;
    }
    // all_notes.md must exist in both folders and end whole after the concurrent writes and moves.
    const std::string all_notes = read_text(folder / "all_notes.md");
    EXPECT_TRUE(all_notes.ends_with("`\n\n")) << "all_notes.md is whole";
  }
  // Records from both folders are summed, so a note written in both, or in neither, breaks the
  // equality.
  EXPECT_EQ(records, answers.size()) << "no note lost, none written twice";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace pagelark

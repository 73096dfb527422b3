// The real program with its output folder on a small tmpfs that fills up.
// Uploads on a full disk fail with the error page, nothing stored before is
// damaged, and once there is room again uploads work as before. Mounting
// needs root; elsewhere the test is skipped with a message.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "support/json_format.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    if (geteuid() != 0) {
      why_not_ = "mounting a tmpfs needs root";
    } else if (mount("pagelark-test", where_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      why_not_ = std::string("mount failed: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (why_not_.empty()) umount2(where_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path where_;
  std::string why_not_;
};

// Fills the disk with one file, then frees `leave` bytes of it.
void fill(const fs::path& filler, size_t leave) {
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) {
    }
  }
  const auto size = fs::file_size(filler);
  fs::resize_file(filler, size > leave ? size - leave : 0);
}

std::map<fs::path, std::string> stored_files(const fs::path& out) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const fs::path relative = fs::relative(entry.path(), out);
    if (!entry.is_regular_file() || relative == "filler" || relative.begin()->string() == "logs") continue;
    files[relative] = read_text(entry.path());
  }
  return files;
}

TEST(FaultDisk, FullDiskFailsUploadsAndDamagesNothing) {
  testing::TempDir home;
  const fs::path out = home / "out";
  SmallDisk disk(out);
  if (!disk.why_not().empty()) GTEST_SKIP() << "full-disk test skipped: " << disk.why_not();

  const int port = testing::free_port();
  fs::create_directories(home / "run");
  testing::ProgramProcess program({PAGELARK_EXE}, testing::program_env(home.path(), port), home / "run");
  ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to stop.")) << program.err();
  ASSERT_TRUE(testing::wait_for_listening(port));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  const auto upload = [&](int n, size_t bytes) {
    const std::string photo = "photo " + std::to_string(n) + std::string(bytes, 'p');
    return client.Post("/upload", httplib::MultipartFormDataItems{{"files", photo, "page.jpg", "image/jpeg"}});
  };
  const auto registered = [&] { return testing::registered_digests(out / "hash_registry.json"); };
  // The digests of every batch whose note is recorded.
  const auto recorded = [&] {
    std::set<std::string> digests;
    for (const auto& entry : fs::directory_iterator(out / "Notes" / "metadata")) {
      if (entry.path().extension() != ".json" || entry.path().filename().string().front() == '.') continue;
      const Json record = Json::parse(read_text(entry.path()));
      if (!record.contains("result")) continue;
      for (const auto& original : record["originals"]) digests.insert(original["sha256"].get<std::string>());
    }
    return digests;
  };
  // Files every upload that gets as far as its record may rewrite.
  const std::set<fs::path> shared = {"hash_registry.json", "all_notes.md", "MasterSummary.md"};

  auto res = upload(0, 1000);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  // Room for nothing, then ever more room around the size of the photo, so
  // the disk runs out at each step of the road in turn.
  std::vector<size_t> rooms = {0, 20'000, 60'000};
  for (size_t room = 100'000; room <= 150'000; room += 2'000) rooms.push_back(room);
  int photo = 1, last_unrecorded = -1, failures = 0;
  for (const size_t room : rooms) {
    SCOPED_TRACE("free bytes: " + std::to_string(room));
    const auto before = stored_files(out);
    const auto recorded_before = recorded();
    fill(out / "filler", room);
    res = upload(photo, 100'000);
    ASSERT_TRUE(res) << "the program answers";
    const bool failed = res->status != 200;
    if (room == 0) {
      EXPECT_TRUE(failed);
    }
    if (failed) {
      ++failures;
      EXPECT_EQ(res->status, 500);
      EXPECT_NE(res->body.find("class=\"error\""), std::string::npos) << res->body;
      if (recorded() == recorded_before) last_unrecorded = photo;
    }
    const auto after = stored_files(out);
    for (const auto& [path, content] : before) {
      ASSERT_TRUE(after.count(path)) << path << " is gone";
      if (!shared.count(path)) {
        EXPECT_EQ(after.at(path), content) << path << " changed";
      }
    }
    for (const auto& [path, content] : after) {
      if (path.extension() == ".json") {
        EXPECT_TRUE(Json::accept(content)) << path;
      }
      if (path.extension() == ".md" && shared.count(path)) {
        EXPECT_TRUE(content.ends_with("`\n\n")) << path << " is whole";
      }
    }
    fs::remove(out / "filler");
    // A photo counts as seen exactly when its note is recorded: a failed
    // upload never leaves photos that the next try would skip.
    EXPECT_EQ(registered(), recorded());
    ++photo;
  }
  EXPECT_GT(failures, 3);
  ASSERT_GE(last_unrecorded, 0);

  // With room again the program goes on as before, and the photo of a
  // failed upload is processed, not taken for a duplicate.
  res = upload(last_unrecorded, 100'000);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("<strong>1</strong> processed"), std::string::npos);
  EXPECT_EQ(registered(), recorded());
  for (const char* document : {"all_notes.md", "MasterSummary.md"}) {
    const std::string text = read_text(out / document);
    EXPECT_TRUE(text.ends_with("`\n\n")) << document << " is whole";
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace pagelark

/*
 * Tests the registry of processed digests kept in a JSON file. Constructing a registry loads an
 * existing file without touching it, or writes an empty list at once when the file is absent. Each
 * register or unregister call rewrites the whole file, sorted, with a fresh updated_at from the
 * injected clock. The fixed clock makes those timestamps exact, and each test gets its own
 * temporary folder, so the file under out/ always starts absent. Unusable files must stop
 * construction with a RegistryError naming the path, and must stay byte for byte as they were.
 */
#include "app/services/hash_registry.h"

#include <gtest/gtest.h>

#include "support/json_format.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Three 64-character digests that sort A < B < C, so sorted output can be checked by position.
const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');
const std::string C = std::string(64, 'c');

class RegistryTest : public ::testing::Test {
 protected:
  // The clock is fixed at a local time ending in 500 microseconds, which the expected files show
  // as six fractional digits, .000500.
  RegistryTest() : clock_(testing::local_time(2025, 3, 1, 14, 7, 9, 500)) {}
  // The out folder does not exist beforehand, so the first write must create it.
  fs::path path() const { return dir_ / "out" / "hash_registry.json"; }
  testing::TempDir dir_;
  testing::FixedClock clock_;
};

TEST_F(RegistryTest, MissingFileIsWrittenAtOnce) {
  HashRegistry registry(path(), clock_);
  EXPECT_EQ(registry.count(), 0u);
  // With no file present, the empty list and timestamp are written during construction, before any
  // register call.
  EXPECT_EQ(read_text(path()), "{\n  \"processed_hashes\": [],\n  \"updated_at\": \"2025-03-01T14:07:09.000500\"\n}");
}

TEST_F(RegistryTest, LoadsWithoutRewritingAndRewritesSorted) {
  write_text(path(), "{}");
  HashRegistry empty(path(), clock_);
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(read_text(path()), "{}") << "loading never rewrites";

  // The repeated C collapses and the number 7 is kept as the text "7", giving three entries, not
  // four; the numeric updated_at does not stop loading.
  write_text(path(), "{\"processed_hashes\": [\"" + C + "\", \"" + A + "\", \"" + C + "\", 7], \"updated_at\": 1}");
  HashRegistry registry(path(), clock_);
  EXPECT_EQ(registry.count(), 3u);
  EXPECT_TRUE(registry.contains(A));
  EXPECT_TRUE(registry.contains("7"));
  EXPECT_FALSE(registry.contains(B));

  clock_.advance(std::chrono::seconds(1));
  // Both B entries add a single digest, so the count goes from 3 to 4.
  registry.register_many({B, B});
  EXPECT_EQ(registry.count(), 4u);
  // In byte order "7" sorts before the letter digests; the timestamp moved by exactly the
  // one-second advance.
  EXPECT_EQ(read_text(path()), "{\n  \"processed_hashes\": [\n    \"7\",\n    \"" + A + "\",\n    \"" + B +
                                   "\",\n    \"" + C + "\"\n  ],\n  \"updated_at\": \"2025-03-01T14:07:10.000500\"\n}");
  clock_.advance(std::chrono::seconds(1));
  registry.register_many({A});
  EXPECT_EQ(registry.count(), 4u);
  EXPECT_NE(read_text(path()).find("14:07:11.000500"), std::string::npos) << "rewritten even when nothing is new";
}

TEST_F(RegistryTest, ComparisonIsExact) {
  // A file with no updated_at field still loads.
  write_text(path(), "{\"processed_hashes\": [\"ABC\"]}");
  HashRegistry registry(path(), clock_);
  EXPECT_TRUE(registry.contains("ABC"));
  EXPECT_FALSE(registry.contains("abc"));
}

TEST_F(RegistryTest, UnusableFilesStopConstructionAndStayUntouched) {
  struct Case {
    std::string content, message_part;
  } cases[] = {
      {"{\"processed_hashes\": [\"" + A, "is not valid JSON"},
      {"", "is not valid JSON"},
      {"[]", "must hold a JSON object, not array"},
      {"{\"processed_hashes\": [1e999]}", "is not valid JSON"},
      {"\xEF\xBB\xBF{}", "is not valid JSON"},
      {"{\"processed_hashes\": [\"\xff\"]}", "is not valid UTF-8"},
      {"{\"processed_hashes\": \"" + A + "\"}", "must hold a list in processed_hashes, not string"},
  };
  // Each case overwrites the same file, then checks the error text and that the content survived.
  for (const auto& c : cases) {
    write_text(path(), c.content);
    try {
      HashRegistry registry(path(), clock_);
      ADD_FAILURE() << "loaded: " << c.content;
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find(path().string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // Checked outside the try, so it holds whether or not construction threw.
    EXPECT_EQ(read_text(path()), c.content);
  }
}

TEST_F(RegistryTest, TwoRegistriesOnOneFileLoseNothing) {
  // Both are built before any write, so each starts with an empty set in memory.
  HashRegistry old_set(path(), clock_);
  HashRegistry new_set(path(), clock_);
  old_set.register_many({A});
  new_set.register_many({B});
  old_set.register_many({C});
  // Neither registry knew all three digests, yet the file holds A, B and C, so each write merges
  // what is on disk instead of replacing it.
  const Json file = Json::parse(read_text(path()));
  EXPECT_EQ(file["processed_hashes"], Json::array({A, B, C}));
  // Each sees the other's digests once an upload begins its checks.
  new_set.merge_from_file();
  EXPECT_TRUE(new_set.contains(C));
  // old_set needs no explicit merge, because its last register_many already took B in from the
  // file.
  EXPECT_TRUE(old_set.contains(B));
}

TEST_F(RegistryTest, FailedWriteForgetsOnlyTheDigestsItWasAdding) {
  HashRegistry registry(path(), clock_);
  registry.register_many({A});
  // Replacing the out folder with a plain file makes the next write fail.
  fs::remove_all(path().parent_path());
  write_text(dir_ / "out", "a file where the folder was");
  // A is already held and B is new to this batch.
  EXPECT_ANY_THROW(registry.register_many({A, B}));
  EXPECT_TRUE(registry.contains(A)) << "held before the failed call";
  EXPECT_FALSE(registry.contains(B)) << "its batch failed, so its photo must count as new next time";
}

TEST_F(RegistryTest, UnregisterTakesDigestsOutOfSetAndFile) {
  HashRegistry registry(path(), clock_);
  registry.register_many({A, B, C});
  // The rewrite leaves only A and C, still sorted.
  registry.unregister_many({B});
  EXPECT_FALSE(registry.contains(B));
  EXPECT_EQ(Json::parse(read_text(path()))["processed_hashes"], Json::array({A, C}));
  // A fresh registry loading the same file agrees that B is gone.
  EXPECT_FALSE(HashRegistry(path(), clock_).contains(B));
}

}  // namespace
}  // namespace pagelark

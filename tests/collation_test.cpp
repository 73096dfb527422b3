/*
 * Checks CollationService end to end. It lists the processed-batch records in the metadata folder
 * and renders all_notes.md and MasterSummary.md from them. It also builds the digests sent to the
 * processor for the AI overview and logs the result. A FakeProcessor records each summarize call
 * and can return set text or fail, and a FixedClock makes every "Generated" line predictable.
 */
#include "app/services/collation.h"

#include <gtest/gtest.h>

#include "app/services/mock_processor.h"
#include "fakes/fake_processor.h"
#include "support/path_text.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class CollationTest : public ::testing::Test {
 protected:
  // The clock is fixed at 2025-03-02 09:00:00.000123, and the documents and log lines show it as
  // 2025-03-02T09:00:00. The service is built in OpenAI mode (mock flag false), so headers read
  // "Mode: OpenAI".
  CollationTest()
      : clock_(testing::local_time(2025, 3, 2, 9, 0, 0, 123)),
        processor_(std::make_shared<testing::FakeProcessor>()),
        collation_(dir_ / "out", processor_, false, clock_) {
    // record() writes straight into the metadata folder, so the folder must exist before any test
    // runs.
    fs::create_directories(collation_.metadata_dir());
  }
  // The file stem and the batch_id inside the record are separate, so tests can make them differ.
  void record(const std::string& file_stem, const Json& content) {
    write_text(collation_.metadata_dir() / (file_stem + ".json"), pretty_json(content));
  }
  // The smallest record the listing accepts: a batch_id, a created_at and a result object.
  static Json processed(const std::string& id, const std::string& created_at, Json result) {
    Json r = Json::object();
    r["batch_id"] = id;
    r["created_at"] = created_at;
    r["mock_mode"] = false;
    r["result"] = std::move(result);
    return r;
  }
  // The path that each note section quotes under "### Note File".
  std::string notes_path(const std::string& id) const { return path_text(dir_ / "out" / "Notes" / "notes" / (id + ".md")); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& b : collation_.list_processed_batches()) out.push_back(b.batch_id);
    return out;
  }

  // Members are initialized in declaration order, so dir_ must stay above collation_, which uses
  // it in the constructor.
  testing::TempDir dir_;
  testing::FixedClock clock_;
  std::shared_ptr<testing::FakeProcessor> processor_;
  CollationService collation_;
};

TEST_F(CollationTest, ListingSkipsWhatIsNotAProcessedBatchAndSorts) {
  EXPECT_TRUE(collation_.list_processed_batches().empty());
  const Json result = {{"summary", "s"}};
  record("b", processed("B", "2025-03-01T10:00:00", result));
  record("a", processed("A", "2025-03-01T10:00:00", result));  // same time: ordered by id
  record("c", processed("C", "2025-03-01T09:00:00", result));
  // A record with no created_at sorts as if its time were empty, that is, first.
  record("no-created", [&] { Json r = processed("N", "", result); r.erase("created_at"); return r; }());
  write_text(collation_.metadata_dir() / "invalid.json", "{\"result\": ");
  // Byte E9 on its own is not UTF-8, so this file is skipped.
  write_text(collation_.metadata_dir() / "latin1.json", "{\"batch_id\": \"X\xe9\", \"result\": {\"a\": 1}}");
  write_text(collation_.metadata_dir() / "list.json", "[1]");
  // No result member, so this file is skipped.
  record("dups", Json({{"batch_id", "D"}, {"processed_new", 0}}));
  record("empty-result", processed("E", "2025", Json::object()));
  record("string-result", processed("S", "2025", "text"));
  fs::create_directories(collation_.metadata_dir() / "folder.json");
  write_text(collation_.metadata_dir() / "z.processing.log", "log");
  // A batch_id that is not text is replaced by the file stem "no-id".
  record("no-id", [&] { Json r = processed("", "2025-03-03T00:00:00", result); r["batch_id"] = 0; return r; }());
  // Order is by created_at as text, then by batch id: N (no time), C at 09:00, A and B at 10:00,
  // then no-id on 03-03. Invalid JSON, non-UTF-8, a list root, a missing, empty or non-object
  // result, a folder and non-JSON files are all left out.
  EXPECT_EQ(ids(), (std::vector<std::string>{"N", "C", "A", "B", "no-id"}));
}

TEST_F(CollationTest, ManyRecordsKeepTheirOrder) {
  // Enough records for the listing to spread over several workers.
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "B%03d", i);
    // Later names get earlier times; every fifth record shares its time with
    // the next one, so those pairs fall back on the batch id.
    const int slot = 1000 - i - (i % 5 == 0 ? 1 : 0);
    record(id, processed(id, "T" + std::to_string(slot), {{"summary", "s"}}));
    // Every seventh id also gets an unparseable neighbour, which must not change the count of 150.
    if (i % 7 == 0) write_text(collation_.metadata_dir() / (std::string(id) + "x.json"), "not json");
  }
  std::vector<std::string> listed = ids();
  ASSERT_EQ(listed.size(), 150u);
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "B%03d", i);
    keys.emplace_back("T" + std::to_string(1000 - i - (i % 5 == 0 ? 1 : 0)), id);
  }
  // The expected order is the same (created_at, batch id) key that the listing sorts by.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) expected.push_back(key.second);
  EXPECT_EQ(listed, expected);
}

TEST_F(CollationTest, OddValuesStillCollate) {
  Json result = Json::object();
  result["summary"] = 12.5;
  result["cleaned_note"] = nullptr;
  result["key_points"] = "one text";
  result["tags"] = Json::object({{"topic", "work"}});
  Json r = processed("Odd", "2025-03-01T00:00:00", result);
  r["created_at"] = 20250301;
  record("odd", r);
  record("num", processed("Num", "2025-03-02T00:00:00", {{"key_points", 7}, {"tags", true}}));
  const auto batches = collation_.list_processed_batches();
  // "2025-03-02T..." sorts before "20250301" because '-' is below '0', so Num is batches[0].
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].created_at, "20250301");
  EXPECT_EQ(batches[1].summary, "12.5");
  // Null becomes empty text, a single string becomes a one-item list, an object member becomes
  // "key: value", and numbers and booleans become their JSON text.
  EXPECT_EQ(batches[1].cleaned_note, "");
  EXPECT_EQ(batches[1].key_points, std::vector<std::string>{"one text"});
  EXPECT_EQ(batches[1].tags, std::vector<std::string>{"topic: work"});
  EXPECT_EQ(batches[0].key_points, std::vector<std::string>{"7"});
  EXPECT_EQ(batches[0].tags, std::vector<std::string>{"true"});
}

TEST_F(CollationTest, BothDocumentsLineForLine) {
  Json full = Json::object();
  full["summary"] = "  Planning session.  ";
  full["cleaned_note"] = "## Plan\n\n- ship it";
  full["key_points"] = {"Ship Friday", " spaced "};
  full["tags"] = {"work", "plan"};
  record("2025-03-01_140709", processed("2025-03-01_140709", "2025-03-01T14:07:09.500000", full));
  record("2025-03-01_150000", processed("2025-03-01_150000", "2025-03-01T15:00:00", {{"other", 1}}));
  const auto batches = collation_.list_processed_batches();
  // The prompts must reach the processor unchanged, as checked below.
  const PromptSet prompts = {{"user_guidance", "short"}};
  const CollationWriteResult written = collation_.write_collation(batches, prompts);
  EXPECT_EQ(written.notes_count, 2);
  EXPECT_EQ(written.all_notes_path, path_text(dir_ / "out" / "all_notes.md"));
  EXPECT_EQ(written.master_summary_path, path_text(dir_ / "out" / "MasterSummary.md"));

  // The summary is trimmed, but key points are written as stored ("-  spaced "). A batch with none
  // of the known result members gets only its heading, upload time and note file.
  const std::string sections =
      "---\n"
      "\n"
      "## Note 1 \u2014 2025-03-01_140709\n"
      "\n"
      "Uploaded: 2025-03-01T14:07:09.500000\n"
      "\n"
      "### Summary\n"
      "\n"
      "Planning session.\n"
      "\n"
      "### Key Points\n"
      "- Ship Friday\n"
      "-  spaced \n"
      "\n"
      "### Cleaned Note\n"
      "\n"
      "## Plan\n"
      "\n"
      "- ship it\n"
      "\n"
      "### Note File\n"
      "\n"
      "`" + notes_path("2025-03-01_140709") + "`\n"
      "\n"
      "---\n"
      "\n"
      "## Note 2 \u2014 2025-03-01_150000\n"
      "\n"
      "Uploaded: 2025-03-01T15:00:00\n"
      "\n"
      "### Note File\n"
      "\n"
      "`" + notes_path("2025-03-01_150000") + "`\n"
      "\n";
  EXPECT_EQ(read_text(dir_ / "out" / "all_notes.md"),
            "# All Notes \u2014 Collated\n\nGenerated: 2025-03-02T09:00:00\nMode: OpenAI\nNotes included: 2\n\n" +
                sections);
  EXPECT_EQ(read_text(dir_ / "out" / "MasterSummary.md"),
            "# Master Summary \u2014 All Digitized Notes\n\nGenerated: 2025-03-02T09:00:00\nMode: OpenAI\n"
            "Notes included: 2\n\n## AI Overview\n\nOverview text.\n\n" + sections);

  ASSERT_EQ(processor_->summarize_calls.size(), 1u);
  EXPECT_EQ(processor_->summarize_prompts[0], prompts);
  // Digest lines are "## id (created_at)", then Summary, Key points joined by "; ", Tags joined by
  // ", ", and the note excerpt. Missing fields add no line, so the second digest is its heading
  // alone.
  EXPECT_EQ(processor_->summarize_calls[0],
            Json::array({Json({{"title", "2025-03-01_140709"},
                               {"text", "## 2025-03-01_140709 (2025-03-01T14:07:09.500000)\nSummary: Planning session.\n"
                                        "Key points: Ship Friday;  spaced \nTags: work, plan\nNote excerpt: ## Plan\n\n- ship it"}}),
                         Json({{"title", "2025-03-01_150000"}, {"text", "## 2025-03-01_150000 (2025-03-01T15:00:00)"}})}));
  EXPECT_EQ(split_lines(read_text(dir_ / "out" / "logs" / "app.log")).back(),
            "2025-03-02T09:00:00 Collation updated notes=2 master_summary=MasterSummary.md all_notes=all_notes.md");
}

TEST_F(CollationTest, BatchWithoutCreatedAtAndPracticeMode) {
  // Practice mode uses the real MockProcessor, whose overview names the batches included and
  // points to Settings.
  CollationService practice(dir_ / "out", std::make_shared<MockProcessor>(), true, clock_);
  Json r = processed("Lone", "", {{"summary", "s"}});
  r.erase("created_at");
  record("Lone", r);
  const auto batches = practice.list_processed_batches();
  const std::string all = practice.build_all_notes(batches);
  EXPECT_NE(all.find("\nMode: Practice\n"), std::string::npos);
  // A missing created_at leaves the Uploaded line empty rather than dropping it.
  EXPECT_NE(all.find("\nUploaded: \n"), std::string::npos);
  EXPECT_NE(practice.build_master_summary(batches, Json::object())
                .find("## AI Overview\n\nMock master summary for local testing.\n\nNotes included: Lone.\n\n"
                      "Switch to OpenAI mode in Settings to generate a real master summary.\n\n---\n"),
            std::string::npos);
}

TEST_F(CollationTest, FailingOverviewLogsOnceAndWritesTheFallback) {
  // Every summarize call now throws, so the service has to fall back to the notice below.
  processor_->summarize_error = "service unavailable";
  record("A", processed("A", "2025-03-01T10:00:00", {{"summary", "s"}}));
  collation_.write_collation(collation_.list_processed_batches(), Json::object());
  const std::string summary = read_text(dir_ / "out" / "MasterSummary.md");
  EXPECT_NE(summary.find("Notes included: 1\n\n> The AI master summary could not be generated this time (check the "
                         "Logs page). Your notes are still collated below. Try \"Update Master Summary\" from the "
                         "home page.\n---\n"),
            std::string::npos);
  EXPECT_EQ(summary.find("## AI Overview"), std::string::npos);
  const auto lines = split_lines(read_text(dir_ / "out" / "logs" / "app.log"));
  // Exactly one failure line and one update line, so the failure is logged once and not retried.
  ASSERT_EQ(lines.size(), 2u);
  // substr(20) skips the 19-character timestamp and the space after it.
  EXPECT_EQ(lines[0].substr(20), "Master summary failed error=RuntimeError: service unavailable");
  // The 26 characters cover "Collation updated notes=1 "; the paths after them are not compared
  // here.
  EXPECT_EQ(lines[1].substr(20, 26), "Collation updated notes=1 ");
}

TEST_F(CollationTest, BlankOverviewGivesNeitherHeadingNorFallback) {
  // An overview of whitespace alone is treated as no overview: no heading, and no failure notice
  // either.
  processor_->overview = " \n\t ";
  record("A", processed("A", "2025-03-01T10:00:00", {{"summary", "s"}}));
  const std::string summary = collation_.build_master_summary(collation_.list_processed_batches(), Json::object());
  EXPECT_NE(summary.find("Notes included: 1\n\n---\n"), std::string::npos);
  EXPECT_EQ(summary.find("AI Overview"), std::string::npos);
  EXPECT_EQ(summary.find("could not be generated"), std::string::npos);
}

TEST(Truncate, CutsByCodePoints) {
  const std::string exact(2000, 'x');
  EXPECT_EQ(_truncate(exact, 2000), exact);
  // Surrounding whitespace is trimmed before the length is measured.
  EXPECT_EQ(_truncate("  " + exact + "\n", 2000), exact);
  const std::string one_more = std::string(1996, 'x') + "é" + "yyyy";
  // 2001 code points: the first 1997 are kept and "..." brings the total to 2000. A two-byte é
  // shows that the cut counts code points, not bytes.
  EXPECT_EQ(_truncate(one_more, 2000), std::string(1996, 'x') + "é...");
  const std::string spaced = std::string(1995, 'x') + "  " + "zzzz";
  // Cutting at 1997 leaves 1995 x and two spaces. The spaces are trimmed before "...", so the
  // result has 1998 code points.
  EXPECT_EQ(_truncate(spaced, 2000), std::string(1995, 'x') + "...") << "whitespace before the cut goes";
}

class DigestCapTest : public CollationTest {
 protected:
  // A batch entry whose digest is exactly `length` code points.
  static BatchEntry entry(const std::string& id, size_t length) {
    BatchEntry b;
    b.batch_id = id;
    b.created_at = "T";
    // Subtracts the fixed heading and "Summary: " prefix so the whole digest comes to `length`.
    // length must be at least this head.
    const size_t head = code_point_count("## " + id + " (T)\nSummary: ");
    b.summary = std::string(length - head, 's');
    return b;
  }
};

TEST_F(DigestCapTest, CapsAtTheirBoundaries) {
  std::vector<BatchEntry> batches;
  for (int i = 0; i < 30; ++i) batches.push_back(entry("B" + std::to_string(100 + i), 2000));
  batches.push_back(entry("B999", 500));
  Json digests = collation_._digests(batches);
  // 30 × 2000 = 60000 code points fills the total cap, so B999 is left out entirely.
  ASSERT_EQ(digests.size(), 30u) << "thirty full digests fill the cap exactly; the 31st gets no record";
  for (const auto& d : digests) EXPECT_EQ(code_point_count(d["text"].get<std::string>()), 2000u);

  batches = {entry("B1", 2001)};
  // A 2001-code-point digest is cut to exactly 2000, ending in "...".
  EXPECT_EQ(code_point_count(collation_._digests(batches)[0]["text"].get<std::string>()), 2000u);
  EXPECT_TRUE(collation_._digests(batches)[0]["text"].get<std::string>().ends_with("..."));

  // Room left of exactly 200 drops the next digest; 201 passes 201 code points.
  batches.clear();
  for (int i = 0; i < 29; ++i) batches.push_back(entry("B" + std::to_string(100 + i), 2000));
  // 29 × 2000 + 1800 = 59800, leaving 200 for B300.
  batches.push_back(entry("B200", 1800));
  batches.push_back(entry("B300", 900));
  digests = collation_._digests(batches);
  EXPECT_EQ(digests.size(), 30u);
  // 59799 leaves 201, so B300 is kept but cut to that room.
  batches[29] = entry("B200", 1799);
  digests = collation_._digests(batches);
  ASSERT_EQ(digests.size(), 31u);
  EXPECT_EQ(digests[30]["title"], "B300");
  EXPECT_EQ(code_point_count(digests[30]["text"].get<std::string>()), 201u);
}

TEST_F(CollationTest, WriteFailurePropagatesAndKeepsAllNotes) {
  record("A", processed("A", "2025-03-01T10:00:00", {{"summary", "s"}}));
  // A non-empty folder at MasterSummary.md makes that write fail after all_notes.md has been
  // written.
  fs::create_directories(dir_ / "out" / "MasterSummary.md" / "blocker");
  EXPECT_ANY_THROW(collation_.write_collation(collation_.list_processed_batches(), Json::object()));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "all_notes.md"));
  // The update line is logged only when both files were written.
  EXPECT_EQ(read_text(dir_ / "out" / "logs" / "app.log").find("Collation updated"), std::string::npos);
}

}  // namespace
}  // namespace pagelark

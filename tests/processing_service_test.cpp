/*
 * Runs ProcessingService end to end on a temporary output folder with a fixed clock. It checks
 * stored originals, transcription, note and metadata files, the hash registry that skips
 * duplicates, the app log events, and collation into all_notes.md and MasterSummary.md. It also
 * covers refusals, failures that roll back, and concurrent uploads. The fixture builds the service
 * from storage, registry, a prompt loader on a test YAML file, a processor, a mock flag and a
 * guidance string; make_service lets a test swap in a fake processor on the same folder.
 */
#include "app/services/processing_service.h"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <set>
#include <thread>

#include "app/services/mock_processor.h"
#include "fakes/fake_processor.h"
#include "support/encoding.h"
#include "support/path_text.h"
#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Minimal prompt YAML. Its user_guidance is replaced by the guidance string passed to the service.
const char* const PROMPTS =
    "system_prompt: s\ntranscription_instructions: t\ncleanup_instructions: c\nsummary_instructions: u\n"
    "analysis_instructions: a\noutput_schema_instructions: o\nmode_specific:\n  full_analysis: f\n"
    "user_guidance: from the file\n";

class PipelineTest : public ::testing::Test {
 protected:
  // The fixed time carries 500 microseconds, so timestamps show ".000500" and the batch id comes
  // from the whole seconds.
  PipelineTest() : clock_(testing::local_time(2025, 3, 1, 14, 7, 9, 500)) {
    write_text(prompt_path(), PROMPTS);
    service_ = make_service(std::make_shared<MockProcessor>());
  }
  fs::path out() const { return dir_ / "out"; }
  fs::path prompt_path() const { return dir_ / "prompts.yaml"; }
  // Storage and registry share the fixture clock, so batch ids and timestamps are predictable.
  // Services made here share one output folder and registry file.
  std::unique_ptr<ProcessingService> make_service(std::shared_ptr<ProcessorBase> processor, bool mock = true) {
    return std::make_unique<ProcessingService>(
        std::make_unique<StorageService>(out(), clock_),
        std::make_unique<HashRegistry>(out() / "hash_registry.json", clock_),
        std::make_unique<PromptLoader>(prompt_path()), std::move(processor), mock, "Keep it short");
  }
  // Drops a fixed 20-character prefix from each log line, so tests compare only the message.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(read_text(out() / "logs" / "app.log"))) lines.push_back(line.substr(20));
    return lines;
  }
  Json registry() const { return Json::parse(read_text(out() / "hash_registry.json"))["processed_hashes"]; }
  std::string error_of(const std::vector<UploadItem>& files) {
    try {
      service_->process_upload(files, "agent");
    } catch (const ProcessingServiceError& e) {
      return e.what();
    }
    return "(no error)";
  }

  testing::TempDir dir_;
  testing::FixedClock clock_;
  std::unique_ptr<ProcessingService> service_;
};

// The photos are plain bytes, not images; with the mock or fake processor they are only stored and
// hashed, never decoded.
const std::string PHOTO_A = "photo A bytes";
const std::string PHOTO_B = "photo B bytes";
const std::string PHOTO_C = "photo C bytes";

TEST_F(PipelineTest, FirstUploadWritesEveryFile) {
  const UploadResult result =
      service_->process_upload({{"page one.JPG", "image/jpeg", PHOTO_A}, {"two.png", "", PHOTO_B}}, "iPhone");
  const std::string id = "2025-03-01_140709";
  EXPECT_EQ(result.batch_id, id);
  EXPECT_EQ(result.total_uploaded, 2);
  EXPECT_EQ(result.processed_new, 2);
  EXPECT_EQ(result.skipped_duplicates, 0);
  EXPECT_EQ(result.message, "Upload completed and note processed successfully.");

  const std::string notes = path_text(out() / "Notes");
  EXPECT_EQ(read_text(out() / "Notes/originals" / (id + "_page_001.jpg")), PHOTO_A);
  EXPECT_EQ(read_text(out() / "Notes/originals" / (id + "_page_002.png")), PHOTO_B);
  EXPECT_EQ(read_text(out() / "Notes/transcriptions" / (id + ".txt")),
            "Mock transcript from 2 image(s).\nExample line with [[unclear: meeting date]].\n"
            "Example line with [[illegible]].");
  // 44 is the length of the expected prefix string.
  EXPECT_EQ(read_text(out() / "Notes/notes" / (id + ".md")).substr(0, 44), "# Note\n\n## Raw Transcription\nMock transcript");
  EXPECT_EQ(read_text(out() / "Notes/metadata" / (id + ".processing.log")),
            "2025-03-01T14:07:09.000500 Upload completed\nTotal uploaded: 2\nProcessed new: 2\n"
            "Skipped duplicates: 0\nMetadata path: " + notes + "/metadata/" + id + ".json\n");

  const Json record = Json::parse(read_text(out() / "Notes/metadata" / (id + ".json")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The record keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "created_at", "mock_mode", "total_uploaded", "processed_new",
                                            "skipped_duplicates", "originals", "output_files", "result"}));
  EXPECT_EQ(record["created_at"], "2025-03-01T14:07:09.000500");
  EXPECT_EQ(record["mock_mode"], true);
  EXPECT_EQ(record["originals"][0],
            Json({{"original_filename", "page_one.JPG"},
                  {"saved_filename", id + "_page_001.jpg"},
                  {"saved_path", notes + "/originals/" + id + "_page_001.jpg"},
                  {"sha256", record["originals"][0]["sha256"]},
                  {"size_bytes", PHOTO_A.size()},
                  {"source_user_agent", "iPhone"}}));
  EXPECT_EQ(record["output_files"], Json({{"raw_transcription", notes + "/transcriptions/" + id + ".txt"},
                                          {"note_markdown", notes + "/notes/" + id + ".md"}}));
  EXPECT_EQ(record["result"], MockProcessor().process({"a", "b"}, Json::object()));
  EXPECT_EQ(registry().size(), 2u);

  // One upload logs four events in order: start, processing with its mode, finish, and the
  // collation rewrite.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "Upload started batch=" + id + " files=2",
                          "Processing batch=" + id + " images=2 mode=mock",
                          "Upload finished batch=" + id + " processed_new=2 skipped=0",
                          "Collation updated notes=1 master_summary=MasterSummary.md all_notes=all_notes.md"}));
  EXPECT_NE(read_text(out() / "all_notes.md").find("## Note 1 \u2014 " + id), std::string::npos);
  EXPECT_NE(read_text(out() / "MasterSummary.md").find("Notes included: " + id + "."), std::string::npos);
}

// The clock moves one second, so the duplicate batch gets its own id.
TEST_F(PipelineTest, AllDuplicatesMixedAndRepeatedPhotos) {
  service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}, {"b.jpg", "image/jpeg", PHOTO_B}}, "x");
  const std::string registry_before = read_text(out() / "hash_registry.json");
  const std::string summary_before = read_text(out() / "MasterSummary.md");
  clock_.advance(std::chrono::seconds(1));

  // The same bytes under new names and in a new order are both duplicates. The processor is
  // skipped, only a short log and a seven-key record are written, and the registry and summary
  // stay byte-for-byte unchanged.
  const UploadResult dup = service_->process_upload({{"again.jpg", "image/jpeg", PHOTO_B}, {"a.jpg", "", PHOTO_A}}, "x");
  EXPECT_EQ(dup.processed_new, 0);
  EXPECT_EQ(dup.skipped_duplicates, 2);
  EXPECT_EQ(dup.message, "These images were already uploaded before, so nothing new was processed.");
  const std::string id = dup.batch_id;
  EXPECT_EQ(read_text(out() / "Notes/metadata" / (id + ".processing.log")),
            "2025-03-01T14:07:10.000500 Upload received: all duplicates\nTotal uploaded: 2\n"
            "OpenAI call skipped because no new images were found.\n");
  const Json record = Json::parse(read_text(out() / "Notes/metadata" / (id + ".json")));
  EXPECT_EQ(record.size(), 7u) << "no output_files, no result";
  EXPECT_EQ(record["processed_new"], 0);
  EXPECT_EQ(read_text(out() / "hash_registry.json"), registry_before);
  EXPECT_EQ(read_text(out() / "MasterSummary.md"), summary_before);
  EXPECT_EQ(events().back(), "Upload finished batch=" + id + " processed_new=0 skipped=2");
  EXPECT_FALSE(fs::exists(out() / "Notes/transcriptions" / (id + ".txt")));

  // A second service on the same folder shares the registry file, so PHOTO_A is already known.
  // PHOTO_C appears twice: both copies go to the processor, by upload position pages 001 and 003,
  // but its hash is registered once.
  auto counting = std::make_shared<testing::FakeProcessor>();
  auto service = make_service(counting);
  const UploadResult mixed = service->process_upload(
      {{"1.jpg", "image/jpeg", PHOTO_C}, {"2.jpg", "image/jpeg", PHOTO_A}, {"3.jpg", "image/jpeg", PHOTO_C}}, "x");
  EXPECT_EQ(mixed.processed_new, 2) << "the same new photo twice goes to the processor twice";
  EXPECT_EQ(mixed.skipped_duplicates, 1);
  EXPECT_EQ(mixed.message, "Upload completed and note processed successfully. Skipped 1 duplicate image(s).");
  ASSERT_EQ(counting->process_calls.size(), 1u);
  EXPECT_EQ(counting->process_calls[0],
            (std::vector<fs::path>{path_text(out() / "Notes/originals" / (mixed.batch_id + "_page_001.jpg")),
                                   path_text(out() / "Notes/originals" / (mixed.batch_id + "_page_003.jpg"))}));
  EXPECT_EQ(counting->process_prompts[0]["user_guidance"], "Keep it short") << "replaces the file's section";
  EXPECT_EQ(Json::parse(read_text(out() / "Notes/metadata" / (mixed.batch_id + ".json")))["originals"].size(), 3u);
  EXPECT_EQ(registry().size(), 3u) << "the repeated photo is registered once";
}

// Items with an empty name or empty bytes are dropped. When none remain, the upload is refused and
// nothing is written, not even the log.
TEST_F(PipelineTest, RefusalsWriteNothingOrOneLine) {
  EXPECT_EQ(error_of({}), "Please choose at least one image to upload.");
  EXPECT_EQ(error_of({{"", "image/jpeg", PHOTO_A}, {"empty.jpg", "image/jpeg", ""}}),
            "Please choose at least one image to upload.");
  EXPECT_FALSE(fs::exists(out() / "logs" / "app.log")) << "not even an event line";

  // A single unsupported file refuses the whole batch, the good file before it included. Only the
  // first unsupported file is named in the one log line, and no originals or metadata are kept.
  EXPECT_EQ(error_of({{"ok.jpg", "image/jpeg", PHOTO_A}, {"IMG 1.heic", "image/heic", PHOTO_B},
                      {"later.txt", "text/plain", PHOTO_C}}),
            "Unsupported image type. Please upload JPEG, PNG, or WEBP.");
  EXPECT_EQ(events(), std::vector<std::string>{"Upload rejected: unsupported file='IMG 1.heic' content_type='image/heic'"});
  EXPECT_TRUE(fs::is_empty(out() / "Notes/originals"));
  EXPECT_TRUE(fs::is_empty(out() / "Notes/metadata"));
}

// A file is supported if its content type or its name's suffix allows it. Types compare
// case-insensitively but exactly, so a parameter or a leading space spoils the type. ".png" alone
// has no suffix, and "dir.png/x" takes its suffix from the last part.
TEST(SupportCheck, TypeOrSuffix) {
  struct Case {
    std::string name, type;
    bool supported;
  } cases[] = {
      {"a.png", "IMAGE/PNG", true},          {"a.JPG", "image/heic", true},
      {"a.png", "application/octet-stream", true}, {"a.heic", "image/heic", false},
      {"a", "image/jpg", true},               {"a", "image/jpeg; charset=x", false},
      {"a.webp", " image/gif ", true},        {"a.gif", " image/webp", false},
      {".png", "", false},                    {"dir.png/x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_supported({c.name, c.type, "x"}), c.supported) << c.name << " " << c.type;
}

TEST(QuotedForm, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"IMG 1.heic", "'IMG 1.heic'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {"bell\x07" "del\x7f", "'bell\\x07del\\x7f'"},
      {"nbsp\u00a0", "'nbsp\\xa0'"},
      {"zw\u200bj", "'zw\\u200bj'"},
      {"ls\u2028", "'ls\\u2028'"},
      {"é😀日本", "'é😀日本'"},
      {"priv\U000F0000", "'priv\\U000f0000'"},
      {"unassigned\U0010FFFF", "'unassigned\\U0010ffff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.quoted) << c.text;
}

// With mock off, a processor error becomes a user-facing error that keeps the cause. The log names
// the error kind, the original photo stays on disk, and nothing is registered.
TEST_F(PipelineTest, ProcessorFailureKeepsOriginalsAndAllowsARetry) {
  auto failing = std::make_shared<testing::FakeProcessor>();
  failing->process_error = "model unavailable";
  auto service = make_service(failing, false);
  try {
    service->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x");
    FAIL();
  } catch (const ProcessingServiceError& e) {
    EXPECT_STREQ(e.what(), "Note processing failed. Your images were saved. Please try again, or switch to practice "
                           "mode in Settings.");
    EXPECT_NE(e.cause(), nullptr);
  }
  const std::string id = "2025-03-01_140709";
  EXPECT_EQ(events(), (std::vector<std::string>{"Upload started batch=" + id + " files=1",
                                                "Processing batch=" + id + " images=1 mode=openai",
                                                "Processing failed batch=" + id + " error=RuntimeError: model unavailable"}));
  EXPECT_EQ(read_text(out() / "Notes/originals" / (id + "_page_001.jpg")), PHOTO_A);
  EXPECT_TRUE(registry().empty());

  failing->process_error.reset();
  const UploadResult again = service->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x");
  // The retry succeeds with the next free id, the first id plus "_1".
  EXPECT_EQ(again.batch_id, id + "_1") << "the failed batch's leftovers keep its id taken";
  EXPECT_EQ(again.processed_new, 1);
}

// A broken YAML prompt file raises YAML::Exception unwrapped, after the start line but before any
// Processing line, and the original is already saved. refresh_collation then reports Failed and
// logs the YAML error.
TEST_F(PipelineTest, BrokenPromptFileAndResultsThatCannotBeStored) {
  write_text(prompt_path(), "system_prompt: [unclosed\n");
  EXPECT_THROW(service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x"), YAML::Exception);
  EXPECT_EQ(events().size(), 1u) << "no Processing line";
  EXPECT_EQ(fs::file_size(out() / "Notes/originals/2025-03-01_140709_page_001.jpg"), PHOTO_A.size());
  EXPECT_EQ(service_->refresh_collation().kind, RefreshOutcome::Kind::Failed);
  EXPECT_EQ(events().back().rfind("Collation refresh failed error=YAMLError: ", 0), 0u) << events().back();

  write_text(prompt_path(), PROMPTS);
  auto odd = std::make_shared<testing::FakeProcessor>();
  odd->result = Json({{"summary", "no transcription"}});
  auto service = make_service(odd);
  // A result without raw_transcription, or with a key_points that is not a list, raises
  // ValueError, and no hash is registered.
  EXPECT_THROW(service->process_upload({{"b.jpg", "image/jpeg", PHOTO_B}}, "x"), ValueError);
  odd->result = Json({{"raw_transcription", "t"}, {"key_points", 5}});
  EXPECT_THROW(service->process_upload({{"c.jpg", "image/jpeg", PHOTO_C}}, "x"), ValueError);
  EXPECT_TRUE(registry().empty()) << "nothing registered before the note is written";
}

TEST_F(PipelineTest, RecordThatCannotBeWrittenLeavesThePhotosNew) {
  // The metadata folder is a file, so the record write fails after the
  // photos were registered: they must come out of the registry again.
  fs::remove_all(out() / "Notes/metadata");
  write_text(out() / "Notes/metadata", "in the way");
  // FileError propagates. Both the registry file and the in-memory registry lose the hash again.
  EXPECT_THROW(service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x"), FileError);
  EXPECT_TRUE(registry().empty());
  EXPECT_FALSE(service_->hash_registry().contains(sha256_hex(PHOTO_A)));

  fs::remove(out() / "Notes/metadata");
  fs::create_directories(out() / "Notes/metadata");
  // Once the folder is back, the same photo counts as new.
  EXPECT_EQ(service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x").processed_new, 1);
  EXPECT_EQ(registry(), Json::array({sha256_hex(PHOTO_A)}));
}

// With no records, refresh reports NothingToCollate. A later duplicate-only batch does not stop
// refresh from rebuilding the deleted all_notes.md from the one processed note.
TEST_F(PipelineTest, RefreshOutcomes) {
  EXPECT_EQ(service_->refresh_collation().kind, RefreshOutcome::Kind::NothingToCollate);
  service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x");
  service_->process_upload({{"a.jpg", "image/jpeg", PHOTO_A}}, "x");  // all duplicates
  fs::remove(out() / "all_notes.md");
  const RefreshOutcome outcome = service_->refresh_collation();
  ASSERT_EQ(outcome.kind, RefreshOutcome::Kind::Written);
  EXPECT_EQ(outcome.written->notes_count, 1);
  EXPECT_TRUE(fs::exists(out() / "all_notes.md"));

  testing::TempDir other;
  // A folder whose only record has processed_new 0 has nothing to collate, and no all_notes.md is
  // created.
  write_text(other / "out/Notes/metadata/x.json", R"({"batch_id": "x", "processed_new": 0})");
  ProcessingService only_duplicates(std::make_unique<StorageService>(other / "out"),
                                    std::make_unique<HashRegistry>(other / "out/hash_registry.json"),
                                    std::make_unique<PromptLoader>(prompt_path()), std::make_shared<MockProcessor>(),
                                    true);
  EXPECT_EQ(only_duplicates.refresh_collation().kind, RefreshOutcome::Kind::NothingToCollate);
  EXPECT_FALSE(fs::exists(other / "out/all_notes.md"));
}

TEST_F(PipelineTest, ConcurrentUploadsOnTwoServiceSetsLoseNothing) {
  // An old and a new service set on one output folder, as after a settings
  // change while uploads run.
  auto newer = make_service(std::make_shared<MockProcessor>());
  std::vector<std::thread> threads;
  std::vector<std::string> ids(20);
  // Twenty threads alternate between the two services, each uploading different bytes. Every batch
  // id must be unique, all 20 hashes registered, and all 20 notes collated. Every log line must be
  // one of the four normal kinds, so no failure or refusal was logged.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      ProcessingService& service = i % 2 ? *newer : *service_;
      ids[static_cast<size_t>(i)] =
          service.process_upload({{"p.jpg", "image/jpeg", "photo number " + std::to_string(i)}}, "x").batch_id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u);
  EXPECT_EQ(registry().size(), 20u);
  EXPECT_NE(read_text(out() / "all_notes.md").find("Notes included: 20\n"), std::string::npos);
  for (const auto& line : events()) {
    EXPECT_TRUE(line.rfind("Upload started", 0) == 0 || line.rfind("Processing batch", 0) == 0 ||
                line.rfind("Upload finished", 0) == 0 || line.rfind("Collation updated", 0) == 0)
        << line;
  }
}

}  // namespace
}  // namespace pagelark

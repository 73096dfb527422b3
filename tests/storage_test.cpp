/*
 * Tests of StorageService: how uploaded names are cleaned, how batch ids are handed out across
 * instances and threads, how originals are saved with a SHA-256 record, how the Markdown note is
 * laid out and checked, and how text, JSON and log files are written. The fixture gives each test
 * its own temporary folder and a fixed clock, so batch ids and log stamps can be compared as exact
 * strings. Bad note values must throw before the note file is touched, and write failures must
 * surface as exceptions while earlier files stay as they were.
 */
#include "app/services/storage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/path_text.h"
#include "support/processing_lock.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Each case pairs an uploaded name with the recorded safe name and the stored extension. In the
// cases, any run of disallowed characters (spaces, brackets, slashes, backslashes, control bytes,
// non-ASCII or invalid bytes) becomes one underscore after trimming, so "  my photo (1).JPG "
// gives "my_photo_1_.JPG". A blank name gives "upload". The extension is lowercased, and anything
// other than .jpg, .jpeg, .png or .webp falls back to ".jpg".
TEST(SafeNames, RecordedNameAndStoredExtension) {
  struct Case {
    std::string uploaded, safe, ext;
  } cases[] = {
      {"  my photo (1).JPG ", "my_photo_1_.JPG", ".jpg"},
      {"scan.JPEG", "scan.JPEG", ".jpeg"},
      {"scan.JpEg", "scan.JpEg", ".jpeg"},
      {"archive.tar.png", "archive.tar.png", ".png"},
      {"photo.png.heic", "photo.png.heic", ".jpg"},
      {"Éàü.jpg", "_.jpg", ".jpg"},
      {"   ", "upload", ".jpg"},
      {"", "upload", ".jpg"},
      {"IMG_0001.HEIC", "IMG_0001.HEIC", ".jpg"},
      {".png", ".png", ".jpg"},
      {"name.", "name.", ".jpg"},
      {"noext", "noext", ".jpg"},
      {"dir/sub/pic.webp", "dir_sub_pic.webp", ".webp"},
      {"dir.png/pic", "dir.png_pic", ".jpg"},
      {"../../etc/passwd", ".._.._etc_passwd", ".jpg"},
      {"a\\b.png", "a_b.png", ".png"},
      {"bad\xff\xfe.png", "bad_.png", ".png"},
      {"tab\tand\nnewline.jpg", "tab_and_newline.jpg", ".jpg"},
      {"x.p\xffg", "x.p_g", ".jpg"},
  };
  for (const auto& c : cases) {
    // Streaming the uploaded name shows which case failed.
    EXPECT_EQ(_safe_name(c.uploaded), c.safe) << c.uploaded;
    EXPECT_EQ(_ext_from_name(c.uploaded), c.ext) << c.uploaded;
  }
}

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : clock_(testing::local_time(2025, 3, 1, 14, 7, 9, 250)), store_(dir_ / "out", clock_) {}
  testing::TempDir dir_;
  testing::FixedClock clock_;
  StorageService store_;
};

// Building the store creates all five output folders at once, before any upload.
TEST_F(StorageTest, ConstructionMakesTheFolders) {
  for (const char* sub : {"Notes/originals", "Notes/transcriptions", "Notes/notes", "Notes/metadata", "logs"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / sub)) << sub;
  }
}

// The fixed clock gives the stamp "2025-03-01_140709". A taken stamp gets the lowest free suffix
// "_1", "_2", and so on.
TEST_F(StorageTest, BatchIdsCountOnTheStampAndSkipLeftovers) {
  // Each id handed out is reserved in this process, even before its record.
  EXPECT_EQ(store_.create_batch_id(), "2025-03-01_140709");
  EXPECT_EQ(store_.create_batch_id(), "2025-03-01_140709_1");

  // A store built later (another service set) on the same folder sees them.
  StorageService again(dir_ / "out", clock_);
  // The reservations seen here were made by a different instance, so they are shared through the
  // folder and not kept in one object.
  EXPECT_EQ(again.create_batch_id(), "2025-03-01_140709_2");

  // Files on disk count too: a record, or the leftovers of a failed batch.
  clock_.advance(std::chrono::seconds(1));
  write_text(store_.metadata_dir() / "2025-03-01_140710.json", "{}");
  write_text(store_.originals_dir() / "2025-03-01_140710_1_page_001.png", "x");
  write_text(store_.transcriptions_dir() / "2025-03-01_140710_2.txt", "x");
  write_text(store_.notes_out_dir() / "2025-03-01_140710_3.md", "x");
  // The stamp 140710 is taken bare and with _1, _2 and _3, through files in four different
  // folders, so the next free id is _4.
  EXPECT_EQ(store_.create_batch_id(), "2025-03-01_140710_4");

  // The counter always goes on the stamp.
  clock_.advance(std::chrono::seconds(1));
  write_text(store_.metadata_dir() / "2025-03-01_140711_1.json", "{}");
  // Only "_1" is taken, so the bare stamp is still free. The next call then skips "_1" and gives
  // "_2".
  EXPECT_EQ(store_.create_batch_id(), "2025-03-01_140711");
  EXPECT_EQ(store_.create_batch_id(), "2025-03-01_140711_2");
}

// Eight threads, each with its own store on the same folder, take 25 ids apiece under the
// processing lock. The clock never moves, so all 200 ids share one stamp, and a set of size 200
// proves that no two are equal.
TEST_F(StorageTest, ConcurrentBatchIdsAreAllDifferent) {
  std::set<std::string> ids;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      StorageService own(dir_ / "out", clock_);
      for (int i = 0; i < 25; ++i) {
        auto lock = take_processing_lock();
        const std::string id = own.create_batch_id();
        std::lock_guard<std::mutex> guard(mutex);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(StorageTest, SaveOriginalWritesBytesAndRecord) {
  // The length argument keeps the embedded NUL byte, so all 15 bytes are saved and hashed.
  const std::string payload("\x89PNG\r\n\x1a\n\0binary", 15);
  const Json record = store_.save_original("B", 1, "  my photo (1).PNG", payload);
  EXPECT_EQ(pretty_json(record), "{\n"
                                 "  \"original_filename\": \"my_photo_1_.PNG\",\n"
                                 "  \"saved_filename\": \"B_page_001.png\",\n"
                                 "  \"saved_path\": \"" + path_text(dir_ / "out") + "/Notes/originals/B_page_001.png\",\n"
                                 "  \"sha256\": \"bd970712ec0401b081e986bf60bbc5ac7ad7e199210e59efcda15c1d370b342a\",\n"
                                 "  \"size_bytes\": 15\n"
                                 "}");
  EXPECT_EQ(read_text(store_.originals_dir() / "B_page_001.png"), payload);
  // The page number is zero-padded to at least three digits, so page 1000 is written in full.
  EXPECT_EQ(store_.save_original("B", 1000, "x.jpeg", "abc")["saved_filename"], "B_page_1000.jpeg");
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(store_.save_original("B", 2, "x.jpg", "abc")["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Saving the same batch and page again replaces the earlier file.
  store_.save_original("B", 2, "y.jpg", "replaced");
  EXPECT_EQ(read_text(store_.originals_dir() / "B_page_002.jpg"), "replaced");
}

// The tags and confidence_notes fields are not written to the note. List items that are strings
// appear as they are, while other values appear as compact JSON.
TEST_F(StorageTest, NoteLayoutForAFullResult) {
  Json result = Json::object();
  result["raw_transcription"] = "line one\nline two";
  result["cleaned_note"] = "## Clean";
  result["summary"] = "Short.";
  result["key_points"] = {"K1", "K2"};
  result["action_items"] = {"A1"};
  result["questions_or_unclear_sections"] = {"[[unclear: date]]", 42, Json::object({{"page", 2}})};
  result["tags"] = {"not", "shown"};
  result["confidence_notes"] = "not shown";
  store_.write_note_markdown("B", result);
  EXPECT_EQ(read_text(store_.notes_out_dir() / "B.md"),
            "# Note\n"
            "\n"
            "## Raw Transcription\n"
            "line one\nline two\n"
            "\n"
            "## Cleaned Note\n"
            "## Clean\n"
            "\n"
            "## Summary\n"
            "Short.\n"
            "\n"
            "## Key Points\n"
            "- K1\n"
            "- K2\n"
            "\n"
            "## Action Items\n"
            "- A1\n"
            "\n"
            "## Questions or Unclear Sections\n"
            "- [[unclear: date]]\n"
            "- 42\n"
            "- {\"page\": 2}\n");
}

// For an empty result, each text section gets an empty line and then a blank line, and each list
// section gets only its heading and a blank line. The last section has no trailing blank line.
TEST_F(StorageTest, NoteLayoutForAnEmptyResultAndOddListShapes) {
  EXPECT_EQ(note_markdown(Json::object()),
            "# Note\n\n## Raw Transcription\n\n\n## Cleaned Note\n\n\n## Summary\n\n\n## Key Points\n\n"
            "## Action Items\n\n## Questions or Unclear Sections\n");
  Json odd = Json::object();
  // A plain string is treated as a one-item list, and an object becomes one "key: value" bullet
  // per entry.
  odd["key_points"] = "one text";
  odd["action_items"] = Json::object({{"call", "Bob"}});
  odd["questions_or_unclear_sections"] = Json::array();
  EXPECT_EQ(note_markdown(odd),
            "# Note\n\n## Raw Transcription\n\n\n## Cleaned Note\n\n\n## Summary\n\n\n## Key Points\n- one text\n\n"
            "## Action Items\n- call: Bob\n\n## Questions or Unclear Sections\n");
}

// Each bad value has the wrong JSON type. Checking happens before writing, so "previous" must
// survive every attempt.
TEST_F(StorageTest, BadNoteValuesFailBeforeTheFileIsTouched) {
  write_text(store_.notes_out_dir() / "B.md", "previous");
  const Json bad[] = {
      {{"summary", 3}},
      {{"cleaned_note", nullptr}},
      {{"raw_transcription", Json::array({"a"})}},
      {{"key_points", nullptr}},
      {{"action_items", 1}},
      {{"questions_or_unclear_sections", true}},
  };
  for (const auto& result : bad) {
    EXPECT_THROW(store_.write_note_markdown("B", result), ValueError) << result.dump();
    EXPECT_EQ(read_text(store_.notes_out_dir() / "B.md"), "previous");
  }
  try {
    store_.write_note_markdown("B", bad[0]);
  } catch (const ValueError& e) {
    // The message names both the field and the JSON type found.
    EXPECT_STREQ(e.what(), "The note's summary must be text, but the result holds a number.");
  }
}

TEST_F(StorageTest, TextFilesAndRecord) {
  // The returned path lets callers record where the transcription went.
  EXPECT_EQ(store_.write_raw_transcription("B", "raw\ntext"), store_.transcriptions_dir() / "B.txt");
  EXPECT_EQ(read_text(store_.transcriptions_dir() / "B.txt"), "raw\ntext");
  Json record = Json::object();
  record["batch_id"] = "B";
  record["mock_mode"] = true;
  record["originals"] = Json::array();
  store_.write_metadata("B", record);
  // Metadata is indented by two spaces and has no trailing newline. The processing log, by
  // contrast, ends every line with one.
  EXPECT_EQ(read_text(store_.metadata_dir() / "B.json"),
            "{\n  \"batch_id\": \"B\",\n  \"mock_mode\": true,\n  \"originals\": []\n}");
  store_.write_processing_log("B", {"first", "Total uploaded: 2"});
  EXPECT_EQ(read_text(store_.metadata_dir() / "B.processing.log"), "first\nTotal uploaded: 2\n");
  store_.append_app_log("Upload started batch=B files=2");
  // The app log stamp comes from the fixed clock, cut to whole seconds.
  EXPECT_EQ(read_text(store_.logs_dir() / "app.log"), "2025-03-01T14:07:09 Upload started batch=B files=2\n");
}

TEST_F(StorageTest, WriteFailuresPropagateAndKeepEarlierFiles) {
  store_.write_raw_transcription("B", "kept");
  // The folders are not recreated on write, so a folder removed after construction makes the next
  // write into it fail.
  fs::remove_all(store_.metadata_dir());  // removed while the program runs
  EXPECT_THROW(store_.write_metadata("B", Json::object()), FileError);
  EXPECT_EQ(read_text(store_.transcriptions_dir() / "B.txt"), "kept");
  fs::remove_all(store_.originals_dir());
  EXPECT_THROW(store_.save_original("B", 1, "a.jpg", "x"), FileError);
}

// A plain file where the Notes folder must go makes construction throw the filesystem error
// itself, not FileError.
TEST(StorageConstruction, FolderInTheWayFails) {
  testing::TempDir dir;
  write_text(dir / "out" / "Notes", "a file");
  EXPECT_THROW(StorageService(dir / "out"), fs::filesystem_error);
}

}  // namespace
}  // namespace pagelark

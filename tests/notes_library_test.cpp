/*
 * Tests the read side of saved notes. NotesLibrary builds one entry per metadata JSON under
 * Notes/metadata, skips files that fail to parse and ones whose result is empty, and lists the
 * entries newest first. search_notes filters entries by words and a tag. find and photo_path
 * resolve a batch id or photo number only to files inside the library's own folders. The Markdown
 * helpers must turn model text into HTML with no live markup, while still rendering tables,
 * strike-through and task lists.
 */
#include "app/services/notes_library.h"

#include <gtest/gtest.h>

#include "support/json_format.h"
#include "support/markdown.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

class NotesLibraryTest : public ::testing::Test {
 protected:
  // Writes a metadata file in the layout the library reads; photos are named <id>_page_001.jpg,
  // _page_002.jpg and so on.
  void record(const std::string& id, const std::string& created_at, const Json& result, int photos = 1) {
    Json r = Json::object();
    r["batch_id"] = id;
    r["created_at"] = created_at;
    r["originals"] = Json::array();
    for (int i = 1; i <= photos; ++i) r["originals"].push_back({{"saved_filename", id + "_page_00" + std::to_string(i) + ".jpg"}});
    r["result"] = result;
    write_text(dir_ / "Notes/metadata" / (id + ".json"), pretty_json(r));
  }
  testing::TempDir dir_;
};

// Keeps batch ids in hit order, so comparisons check the order as well.
std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.entry->batch_id);
  return out;
}

TEST_F(NotesLibraryTest, ListsNewestFirstAndSearches) {
  record("2025-03-01_090000", "2025-03-01T09:00:00",
         {{"raw_transcription", "Réunion avec Zoë\nbudget approuvé"}, {"summary", "Team meeting."},
          {"tags", {"Work", "planning"}}, {"action_items", {"Send the BUDGET to Anna"}}}, 2);
  record("2025-03-02_090000", "2025-03-02T09:00:00",
         {{"raw_transcription", "Shopping list: milk, eggs"}, {"tags", {"errands"}}});
  // This entry has the same created_at as the previous one; it comes second in the list, so ties
  // put the larger id first.
  record("2025-03-02_080000", "2025-03-02T09:00:00", {{"summary", "same time, smaller id"}});
  // The entry with an empty result and the unparsable file are both left out, leaving three notes.
  record("dups-only", "2025-03-03T00:00:00", Json::object());
  write_text(dir_ / "Notes/metadata/broken.json", "{");
  NotesLibrary library(dir_.path());
  const auto notes = library.list();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].batch_id, "2025-03-02_090000");
  EXPECT_EQ(notes[1].batch_id, "2025-03-02_080000");
  // notes[2] is the oldest entry, the one recorded with two photos.
  EXPECT_EQ(notes[2].photos.size(), 2u);

  // An empty query and an empty tag match every note.
  EXPECT_EQ(ids(search_notes(notes, "", "")).size(), 3u);
  EXPECT_EQ(ids(search_notes(notes, "reunion ZOE", "")), std::vector<std::string>{"2025-03-01_090000"})
      << "accents and case do not matter";
  EXPECT_EQ(ids(search_notes(notes, "budget anna", "")), std::vector<std::string>{"2025-03-01_090000"});
  EXPECT_EQ(ids(search_notes(notes, "planning", "")), std::vector<std::string>{"2025-03-01_090000"})
      << "a word only in the tags";
  // "budget" and "milk" appear in different notes, and no single note has both.
  EXPECT_TRUE(search_notes(notes, "budget milk", "").empty()) << "every word must match";
  EXPECT_TRUE(search_notes(notes, "nothing-like-this", "").empty());
  // The tag filter ignores case.
  EXPECT_EQ(ids(search_notes(notes, "", "ERRANDS")), std::vector<std::string>{"2025-03-02_090000"});
  // Query and tag combine: the note with milk has no work tag.
  EXPECT_TRUE(search_notes(notes, "milk", "work").empty());

  const auto hit = search_notes(notes, "approuve", "");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].field, "Transcription");
  // The hit reports its field as Transcription and shows the text with its newline turned into a
  // space.
  EXPECT_EQ(hit[0].snippet, "Réunion avec Zoë budget approuvé");
}

TEST_F(NotesLibraryTest, FindAcceptsOnlyRealBatchIds) {
  record("2025-03-01_090000", "2025-03-01T09:00:00", {{"summary", "s"}});
  // A JSON file outside the metadata folder, carrying its own batch_id and result.
  write_text(dir_ / "secret.json", R"({"batch_id": "secret", "result": {"summary": "outside"}})");
  NotesLibrary library(dir_.path());
  EXPECT_TRUE(library.find("2025-03-01_090000"));
  // Empty ids, relative paths, hidden names, spaces, percent-encoding and unknown ids all find
  // nothing.
  for (const char* id : {"", "../../secret", "..", ".hidden", "2025-03-01_090000/..", "a b", "%2e%2e", "nope"}) {
    EXPECT_FALSE(library.find(id)) << id;
  }
  const auto note = library.find("2025-03-01_090000");
  // photo_path gives an empty path while the file is absent from disk.
  EXPECT_TRUE(library.photo_path(*note, 1).empty()) << "no such file on disk";
  write_text(dir_ / "Notes/originals/2025-03-01_090000_page_001.jpg", "jpeg");
  EXPECT_EQ(library.photo_path(*note, 1), dir_ / "Notes/originals/2025-03-01_090000_page_001.jpg");
  // Photo numbers start at 1, so 0 and numbers past the listed photos give empty paths.
  EXPECT_TRUE(library.photo_path(*note, 0).empty());
  EXPECT_TRUE(library.photo_path(*note, 2).empty());
}

TEST(Markdown, ModelOutputNeverBecomesMarkup) {
  const char* attacks[] = {
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "[click](javascript:alert(1))",
      "[data](data:text/html;base64,PHNjcmlwdD4=)",
      "<a href=\"javascript:alert(1)\">x</a>",
      "<iframe src=\"https://example.com\"></iframe>",
      "![x](vbscript:msgbox)",
  };
  for (const char* attack : attacks) {
    // Each input is placed under a heading as a paragraph of its own.
    const std::string html = markdown_to_html(std::string("# Note\n\n") + attack + "\n").html;
    EXPECT_EQ(html.find("<script"), std::string::npos) << attack;
    EXPECT_EQ(html.find("javascript:"), std::string::npos) << attack;
    EXPECT_EQ(html.find("vbscript:"), std::string::npos) << attack;
    EXPECT_EQ(html.find("<img src=\"x\" onerror"), std::string::npos) << attack;
    EXPECT_EQ(html.find("<iframe"), std::string::npos) << attack;
    EXPECT_EQ(html.find("<a href=\"javascript"), std::string::npos) << attack;
  }
  // Tables, strike-through and task lists still render.
  const std::string table = markdown_to_html("| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n").html;
  EXPECT_NE(table.find("<table>"), std::string::npos);
  EXPECT_NE(table.find("<del>2</del>"), std::string::npos);
  EXPECT_NE(table.find("checkbox"), std::string::npos);
  // Only [[unclear: ...]] and [[illegible]] are wrapped in mark; other double-bracket text stays
  // plain, and angle brackets are escaped.
  EXPECT_EQ(highlight_markers("a [[unclear: date]] <b> [[illegible]] [[other]]").html,
            "a <mark>[[unclear: date]]</mark> &lt;b&gt; <mark>[[illegible]]</mark> [[other]]");
}

}  // namespace
}  // namespace pagelark

/*
 * Tests the event log kept as app.log in a logs folder. append_event stamps each message with
 * local time to the second and appends it, creating the folder when needed. read_recent returns
 * the last lines with line endings normalised and the final newline dropped. clear empties an
 * existing file and creates nothing when it is absent. Appends from several threads must never
 * split or interleave a line.
 */
#include "app/logging_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"
#include "support/text.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(EventLog, FirstEventCreatesFolderAndFile) {
  testing::TempDir dir;
  const fs::path logs = dir / "out" / "logs";
  // The clock sits at 999999 microseconds, yet the stamp shows :09, so fractions are cut off, not
  // rounded.
  testing::FixedClock clock(testing::local_time(2025, 3, 1, 14, 7, 9, 999999));
  append_event(logs, "App started mode=mock port=8765 output_dir=/x", clock);
  EXPECT_EQ(read_text(logs / "app.log"), "2025-03-01T14:07:09 App started mode=mock port=8765 output_dir=/x\n");
  // An embedded newline is written as is, so this one event takes two lines in the file.
  append_event(logs, "two\nlines", clock);
  EXPECT_EQ(read_recent(logs), "2025-03-01T14:07:09 App started mode=mock port=8765 output_dir=/x\n"
                               "2025-03-01T14:07:09 two\nlines");
}

TEST(EventLog, ReadRecent) {
  testing::TempDir dir;
  const fs::path logs = dir.path();
  EXPECT_EQ(read_recent(logs), "");
  write_text(logs / "app.log", "");
  EXPECT_EQ(read_recent(logs), "");
  write_text(logs / "app.log", "a\nb\nc\n");
  EXPECT_EQ(read_recent(logs), "a\nb\nc");
  // CRLF becomes LF, and the blank line is kept.
  write_text(logs / "app.log", "a\r\nb\r\n\r\nc");
  EXPECT_EQ(read_recent(logs), "a\nb\n\nc");
  // A limit of 2 keeps the last two lines, "" and "c", giving "\nc".
  EXPECT_EQ(read_recent(logs, 2), "\nc");
  write_text(logs / "app.log", "ok\n\xff\n");
  // A single invalid byte anywhere empties the whole result.
  EXPECT_EQ(read_recent(logs), "") << "a log that is not UTF-8 reads as empty";

  std::string many;
  for (int i = 1; i <= 600; ++i) many += "line " + std::to_string(i) + "\n";
  write_text(logs / "app.log", many);
  const auto lines = split_lines(read_recent(logs));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 101");
  EXPECT_EQ(lines.back(), "line 600");
}

TEST(EventLog, Clear) {
  testing::TempDir dir;
  const fs::path logs = dir / "logs";
  clear(logs);
  EXPECT_FALSE(fs::exists(logs)) << "clear creates nothing";
  // With no clock argument a default clock is used; only the stamp's length is checked below.
  append_event(logs, "one");
  clear(logs);
  // clear keeps the file and only empties it.
  EXPECT_TRUE(fs::exists(logs / "app.log"));
  EXPECT_EQ(read_recent(logs), "");
  append_event(logs, "Logs cleared from the Logs page.");
  const std::string text = read_text(logs / "app.log");
  EXPECT_EQ(split_lines(text).size(), 1u);
  // The first 19 characters are the timestamp, so the rest must match exactly.
  EXPECT_EQ(text.substr(19), " Logs cleared from the Logs page.\n");
}

TEST(EventLog, ConcurrentAppendsStayWholeLines) {
  testing::TempDir dir;
  // Four writers each append 200 events of a 3000-byte payload, giving 800 lines; writer numbers
  // are all one digit, so every whole line has the same length.
  const std::string payload(3000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) append_event(dir.path(), "writer=" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = split_lines(read_text(dir / "app.log"));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), std::string("2025-03-01T14:07:09 writer=0 ").size() + payload.size()) << line.substr(0, 40);
  }
}

TEST(EventLog, UnwritableFolderFails) {
  testing::TempDir dir;
  write_text(dir / "file", "x");
  // The parent path is a regular file, so the logs folder cannot be created.
  EXPECT_ANY_THROW(append_event(dir / "file" / "logs", "x"));
}

}  // namespace
}  // namespace pagelark

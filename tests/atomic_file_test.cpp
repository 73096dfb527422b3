/*
 * Checks write_file_atomic and read_file: content is replaced, and existing permissions are kept
 * unless new ones are passed. No temporary file stays in the folder on success or on failure, and
 * a failed write leaves the old target intact.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/errors.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;

// Counts every entry in the folder, which shows whether a temporary file was left beside the
// target.
size_t entries(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentAndKeepsOrSetsPermissions) {
  testing::TempDir dir;
  const fs::path target = dir / "state.json";
  write_file_atomic(target, "one");
  EXPECT_EQ(read_file(target), "one");
  // Narrowing the file to 0600 first shows that a write without explicit permissions keeps the
  // existing ones.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  write_file_atomic(target, "two");
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Explicit permissions replace the kept ones.
  write_file_atomic(target, "three", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file may stay behind";
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir / "keep" / "state.json";
  fs::create_directories(target.parent_path());
  write_file_atomic(target, "old");
  // A folder in the way of the rename: the write fails after the temporary
  // file was made.
  const fs::path blocked = dir / "keep" / "folder";
  // A non-empty directory sits at the target path, so renaming a file onto it cannot succeed.
  fs::create_directories(blocked / "inside");
  EXPECT_THROW(write_file_atomic(blocked, "new"), FileError);
  EXPECT_EQ(read_file(target), "old");
  // Only state.json and the blocking folder remain, so the temporary file was removed.
  EXPECT_EQ(entries(target.parent_path()), 2u);
  // A missing parent folder is not created; the write fails instead.
  EXPECT_THROW(write_file_atomic(dir / "missing" / "x", "new"), FileError);
  EXPECT_THROW(read_file(dir / "missing"), FileError);
  // Reading a directory counts as a FileError too.
  EXPECT_THROW(read_file(dir.path()), FileError);
}

}  // namespace
}  // namespace pagelark

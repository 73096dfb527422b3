// Replacing a file in one step, and small whole-file reads and writes.
//
// write_file_atomic() writes a temporary file beside the target, flushes it
// to disk and renames it over the target, so a crash leaves either the old
// or the new content, never a torn file. Every state file the program keeps
// (registry, settings, metadata, collated documents) goes through it.
// Safe on any thread; two writers of one target each leave a whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pagelark {

// Replaces the content of `target` with `content`. The new file gets
// `permissions` when given, else the old file's permissions, else 0644
// (before the umask). Throws FileError naming the path when any step fails;
// the target is then unchanged and no temporary file is left behind.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::optional<std::filesystem::perms> permissions = std::nullopt);

// Writes `content` to `target` in place, replacing what was there.
// Throws FileError naming the path.
void write_file(const std::filesystem::path& target, std::string_view content);

// The whole content of `path`. Throws FileError naming the path.
std::string read_file(const std::filesystem::path& path);

}  // namespace pagelark

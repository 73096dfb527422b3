// The event log: one append-only UTF-8 file, logs/app.log under the output
// folder, one line per event ("{local time, seconds form} {message}").
//
// Every operation takes the logs folder, never a cached path, so the log
// follows the output folder when the settings move it. No state, no open
// handles between calls. Thread-safe: each event reaches the file with one
// write() on a descriptor opened with O_APPEND, so lines never interleave.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/clock.h"

namespace pagelark {

inline constexpr const char* APP_LOG_NAME = "app.log";
inline constexpr size_t DEFAULT_RECENT_LINES = 500;

// Appends one event, creating the folder and the file when missing.
// Throws FileError (or a file-system failure) when either cannot be written.
void append_event(const std::filesystem::path& logs_dir, std::string_view message, const Clock& clock = system_clock());

// The last `max_lines` lines of the log, oldest first, joined with LF and no
// final LF. Never fails: a missing, unreadable or non-UTF-8 file gives "".
std::string read_recent(const std::filesystem::path& logs_dir, size_t max_lines = DEFAULT_RECENT_LINES);

// Empties the log when it exists; creates nothing when it does not.
// Throws FileError when the file cannot be truncated.
void clear(const std::filesystem::path& logs_dir);

}  // namespace pagelark

/*
 * append_event builds a line from the clock's time and the sanitized message, opens the file in
 * append mode for that one line and closes it again; read_recent reads the whole file and keeps
 * its tail; clear truncates it in place.
 */
#include "app/logging_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;

void append_event(const fs::path& logs_dir, std::string_view message, const Clock& clock) {
  fs::create_directories(logs_dir);
  const fs::path path = logs_dir / APP_LOG_NAME;
  const std::string line = timestamp_seconds(clock.now()) + " " + sanitize_utf8(message) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("Cannot open the event log " + path.string() + ": " + std::strerror(errno));
  // One write keeps the line whole against concurrent appenders.
  ssize_t written;
  // Retries only when a signal interrupts write before anything is written; a short write is
  // reported, not completed.
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // errno is saved before close() can change it.
  const int error = errno;
  ::close(fd);
  if (written < 0) throw FileError("Cannot write the event log " + path.string() + ": " + std::strerror(error));
  if (static_cast<size_t>(written) != line.size()) {
    throw FileError("Cannot write the event log " + path.string() + ": the disk took only part of the line");
  }
}

std::string read_recent(const fs::path& logs_dir, size_t max_lines) {
  std::string content;
  try {
    content = read_file(logs_dir / APP_LOG_NAME);
  } catch (const std::exception&) {
    return "";
  }
  if (!is_valid_utf8(content)) return "";
  std::vector<std::string> lines = split_lines(content);
  // Keeps the newest max_lines entries: 600 lines with a limit of 500 drop the first 100.
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(max_lines));
  return join(lines, "\n");
}

void clear(const fs::path& logs_dir) {
  const fs::path path = logs_dir / APP_LOG_NAME;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // Truncating keeps the file itself in place, so later appends reuse it.
  if (::truncate(path.c_str(), 0) != 0) {
    throw FileError("Cannot clear the event log " + path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace pagelark

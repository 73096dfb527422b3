/*
 * File helpers on POSIX calls that turn each failure into a FileError naming the action, the path
 * and the system message. write_file_atomic() writes a fresh temporary file beside the target,
 * sets its mode, flushes and closes it, then renames it over the target and flushes the folder.
 * Readers thus see either the old or the new content. write_file() truncates and writes in place.
 * read_file() reads to end of file. write_all(), shared by both writers, retries writes
 * interrupted by a signal.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/errors.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw FileError(std::string("Cannot ") + what + " " + path.string() + ": " + std::strerror(error));
}

// write() may take fewer bytes than asked; the loop continues from where it stopped.
void write_all(int fd, std::string_view content, const fs::path& path) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view content, std::optional<fs::perms> permissions) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Beside the target, so the rename stays in one file system; mkstemp fills in the XXXXXX and
  // creates the file exclusively.
  std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("create a temporary file for", target, errno);

  // Explicit permissions win, then the existing target's permission bits, then 0644 less the
  // umask: umask 022 gives 0644, umask 077 gives 0600.
  mode_t mode = 0;
  if (permissions) {
    mode = static_cast<mode_t>(*permissions);
  } else if (struct stat old{}; ::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0644 & ~mask;
  }
  try {
    write_all(fd, content, target);
    if (::fchmod(fd, mode) != 0) fail("set permissions of", target, errno);
    if (::fsync(fd) != 0) fail("flush", target, errno);
    if (::close(fd) != 0) {
      ::unlink(temp.c_str());
      fail("close", target, errno);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("replace", target, error);
  }
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void write_file(const fs::path& target, std::string_view content) {
  // O_CLOEXEC keeps the descriptor out of child processes; new files get 0644 less the umask.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", target, errno);
  try {
    write_all(fd, content, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close", target, errno);
}

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("read", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A zero-byte read means end of file; an empty file gives the empty text.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail("read", path, error);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace pagelark

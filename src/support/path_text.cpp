/*
 * Normalises path text and replaces leading tildes with home folders. It looks in $HOME first and
 * then in the password database, using the reentrant lookups. Text taken from either source passes
 * through sanitize_utf8.
 */
#include "support/path_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/errors.h"
#include "support/text.h"

namespace pagelark {

std::string path_text(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  size_t pos = 0;
  // The loop runs once past the last slash so the final component is seen. Example: "a//./b/"
  // splits into a, empty, ., b and empty, and gives "a/b"; "/" stays "/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::filesystem::path normalized_path(std::string_view text) { return std::filesystem::path(path_text(text)); }

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return sanitize_utf8(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r writes the entry's strings into this buffer; a lookup that needs more room fails
  // and ends in the FileError below.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return sanitize_utf8(found->pw_dir);
  }
  throw FileError("Cannot determine the home folder: HOME is not set and the user has no entry.");
}

std::string expand_home(std::string_view text) {
  if (text.empty() || text.front() != '~') return std::string(text);
  const size_t slash = text.find('/');
  // For "~bob/x" the name is "bob" and rest is "/x"; for "~" or "~bob" alone, rest is empty.
  const std::string_view name = text.substr(1, slash == std::string_view::npos ? text.npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  std::string home;
  if (name.empty()) {
    home = home_dir().string();
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string user(name);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
      return std::string(text);
    }
    home = sanitize_utf8(found->pw_dir);
  }
  // "/" as home followed by "/rest" must not give "//rest".
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop above leaves a bare "/" as the only home that can still end in a slash; with "~"
  // alone rest is empty, and "/" is kept.
  if (home == "/" && !rest.empty()) home.clear();
  return home + std::string(rest);
}

}  // namespace pagelark

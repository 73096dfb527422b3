// Path text: the one form in which paths are shown and stored.
//
// A path keeps being absolute or relative as it was given and is normalised:
// repeated separators, "." components and a trailing separator are removed,
// ".." components are kept (they cannot be resolved without the disk).
// Home expansion turns a first component "~" into the user's home folder and
// "~name" into that user's home folder. Safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pagelark {

// The normalised text of `path` ("." for an empty path).
std::string path_text(std::string_view path);
inline std::string path_text(const std::string& path) { return path_text(std::string_view(path)); }
inline std::string path_text(const char* path) { return path_text(std::string_view(path)); }
inline std::string path_text(const std::filesystem::path& path) { return path_text(std::string_view(path.native())); }

// The normalised path of `text`.
std::filesystem::path normalized_path(std::string_view text);

// `text` with a leading "~" or "~name" replaced by that home folder. A user
// name that names no user leaves the text unchanged.
// Throws FileError when the current user's home folder cannot be found.
std::string expand_home(std::string_view text);

// The current user's home folder: $HOME when set and not empty, else the
// password database. Throws FileError when neither gives one.
std::filesystem::path home_dir();

}  // namespace pagelark

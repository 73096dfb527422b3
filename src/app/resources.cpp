/*
 * Locates the app/ resource folder from the running program's own path and derives the templates,
 * static and prompts folders from it. The path comes from _NSGetExecutablePath on macOS and
 * /proc/self/exe elsewhere. find_app_root tries two candidates in order and throws ResourceError
 * when neither is a folder, and app_root caches the result for the process.
 */
#include "app/resources.h"

#include <climits>
#include <string>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/errors.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

fs::path executable_path() {
#if defined(__APPLE__)
  std::vector<char> buffer(PATH_MAX);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  // A non-zero result means the buffer was too small and size now holds the length needed, so the
  // call is repeated.
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);
    _NSGetExecutablePath(buffer.data(), &size);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(buffer.data(), ec);
  return ec ? fs::path(buffer.data()) : resolved;
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ResourceError("Cannot find the program's own location (/proc/self/exe): " + ec.message());
  return path;
#endif
}

fs::path find_app_root() {
  const fs::path exe_dir = executable_path().parent_path();
  const std::vector<fs::path> candidates = {
      (exe_dir / ".." / "app").lexically_normal(),
      (exe_dir / ".." / "share" / "pagelark" / "app").lexically_normal(),
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  throw ResourceError("Resource folder not found: looked for " + candidates[0].string() + " and " +
                      candidates[1].string() + ". Keep the app/ folder next to the program's folder.");
}

}  // namespace

fs::path app_root() {
  // A throw during the first search leaves the static unset, so the next call searches again.
  static const fs::path root = find_app_root();
  return root;
}

fs::path templates_dir() { return app_root() / "templates"; }
fs::path static_dir() { return app_root() / "static"; }
fs::path prompts_dir() { return app_root() / "prompts"; }

void verify_resources() {
  for (const fs::path& folder : {templates_dir(), static_dir(), prompts_dir()}) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw ResourceError("Resource folder not found: " + folder.string());
  }
}

}  // namespace pagelark

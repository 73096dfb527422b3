// The duplicate registry: the SHA-256 digests of every photo that has been
// through a note processor, kept in hash_registry.json across runs.
//
// The file is a pretty JSON object {"processed_hashes": [sorted digests],
// "updated_at": full local timestamp}, rewritten whole and in one step
// (temporary file and rename) after every change.
//
// Thread-safety: all members may be called from several threads. Several
// registries may stand on one file (after a settings change, an upload still
// running on the old service set): merge_from_file() when an upload begins
// its duplicate checks, and the merge that register_many() does before every
// rewrite, make sure no registry drops a digest another one added. Callers
// hold the processing lock around an upload, so rewrites do not race.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/errors.h"

namespace pagelark {

// A registry file that cannot be used; the message names the file.
PAGELARK_ERROR_KIND(RegistryError, PagelarkError);

class HashRegistry {
 public:
  // Loads `path`, or writes an empty registry there when no file exists.
  // Throws RegistryError (the file left untouched) when the file cannot be
  // read, is not UTF-8, is not JSON, is not an object, or holds a
  // processed_hashes that is not a list; a missing file that cannot be
  // created throws FileError. REQUIRES: `clock` outlives the registry.
  explicit HashRegistry(std::filesystem::path path, const Clock& clock = system_clock());

  // Exact, character-for-character membership.
  bool contains(const std::string& digest) const;

  // Adds the digests, merges what other writers added to the file, and
  // rewrites the file, also when nothing was new. On a write failure the
  // digests this call added leave the set again (they would otherwise make
  // the failed batch's photos count as duplicates) and the failure
  // propagates.
  void register_many(const std::vector<std::string>& digests);
  // Takes the digests out of the set and the file again: the undo of a
  // register_many whose batch could not be recorded after all. Merges the
  // file first, like register_many; write failures propagate.
  void unregister_many(const std::vector<std::string>& digests);

  // Adds to the set every digest the file holds now. A file that is missing
  // or unreadable at this point is ignored: the next rewrite restores it.
  void merge_from_file();

  size_t count() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void rewrite_locked();

  std::filesystem::path path_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::set<std::string> digests_;
};

}  // namespace pagelark

/*
 * Keeps an in-memory set of photo digests in step with the registry file. The constructor loads
 * and validates the file through parse_registry, or writes an empty registry when none exists.
 * contains and count read the set under the mutex. register_many and unregister_many merge the
 * file first, then change the set, then rewrite the whole file through rewrite_locked, which must
 * run with mutex_ held.
 */
#include "app/services/hash_registry.h"

#include "support/atomic_file.h"
#include "support/json_format.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// The digests of a registry file's text. Elements that are not texts (only a
// hand-edited file holds them) are kept in their JSON text form.
std::set<std::string> parse_registry(const std::string& text, const fs::path& path) {
  const std::string where = "The duplicate registry " + path.string();
  if (!is_valid_utf8(text)) throw RegistryError(where + " is not valid UTF-8 text.");
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const Json::parse_error& e) {
    throw RegistryError(where + " is not valid JSON (" + e.what() + "). Fix or remove the file.");
  }
  // Every error message starts with the file's path.
  if (!parsed.is_object()) throw RegistryError(where + " must hold a JSON object, not " + parsed.type_name() + ".");
  std::set<std::string> digests;
  auto it = parsed.find("processed_hashes");
  // A missing or null processed_hashes means an empty registry, not an error.
  if (it == parsed.end() || it->is_null()) return digests;
  if (!it->is_array()) {
    throw RegistryError(where + " must hold a list in processed_hashes, not " + std::string(it->type_name()) + ".");
  }
  for (const auto& element : *it) {
    // Non-text elements keep their compact JSON text, so the number 42 becomes the digest "42".
    // Duplicates collapse in the set.
    digests.insert(element.is_string() ? element.get<std::string>() : compact_json(element, NonAscii::Keep));
  }
  return digests;
}

}  // namespace

HashRegistry::HashRegistry(fs::path path, const Clock& clock) : path_(std::move(path)), clock_(clock) {
  std::error_code ec;
  // When the existence check itself fails, the file counts as missing and an empty registry is
  // written.
  if (!fs::exists(path_, ec)) {
    // The lock is taken only because rewrite_locked requires it to be held.
    std::lock_guard<std::mutex> lock(mutex_);
    rewrite_locked();
    return;
  }
  std::string text;
  try {
    text = read_file(path_);
  } catch (const FileError& e) {
    throw RegistryError(std::string("Cannot read the duplicate registry: ") + e.what());
  }
  digests_ = parse_registry(text, path_);
}

bool HashRegistry::contains(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return digests_.count(digest) > 0;
}

size_t HashRegistry::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return digests_.size();
}

void HashRegistry::merge_from_file() {
  std::set<std::string> on_disk;
  try {
    on_disk = parse_registry(read_file(path_), path_);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  digests_.merge(on_disk);
}

void HashRegistry::register_many(const std::vector<std::string>& digests) {
  // The merge runs before the lock is taken because merge_from_file locks mutex_ itself, and the
  // mutex is not recursive.
  merge_from_file();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> added;
  for (const auto& digest : digests) {
    // added holds only digests that were not in the set before, so a rollback never removes
    // digests that were already registered.
    if (digests_.insert(digest).second) added.push_back(digest);
  }
  try {
    rewrite_locked();
  } catch (...) {
    // The batch that asked failed; keeping its digests would turn the
    // user's retry into "already uploaded" for photos that have no note.
    for (const auto& digest : added) digests_.erase(digest);
    throw;
  }
}

void HashRegistry::unregister_many(const std::vector<std::string>& digests) {
  merge_from_file();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& digest : digests) digests_.erase(digest);
  // If this rewrite fails, the set keeps the removals while the file keeps its old contents.
  rewrite_locked();
}

void HashRegistry::rewrite_locked() {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  Json file = Json::object();
  // std::set keeps byte order, which is code-point order for UTF-8.
  file["processed_hashes"] = Json::array();
  for (const auto& digest : digests_) file["processed_hashes"].push_back(digest);
  file["updated_at"] = timestamp_full(clock_.now());
  write_file_atomic(path_, pretty_json(file));
}

}  // namespace pagelark

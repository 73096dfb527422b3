/*
 * Names and writes the per-batch files of the note store under one output folder.
 * create_batch_id() takes a clock stamp and adds a counter until id_taken() finds no file of that
 * id and no earlier claim in the process-wide IssuedIds set. It records its claim under the same
 * lock. Each original is then saved with save_original(), and the transcription, note, metadata
 * and log go through the atomic writer. note_markdown() composes the note from the result's
 * sections before any file is touched. file_suffix, _ext_from_name and _safe_name turn an uploaded
 * filename into the stored extension and the recorded name.
 */
#include "app/services/storage.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "app/logging_config.h"
#include "support/atomic_file.h"
#include "support/encoding.h"
#include "support/errors.h"
#include "support/path_text.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// The same set SAFE_NAME allows: ASCII letters, digits, dot, underscore and hyphen; any other code
// point, non-ASCII letters included, is replaced.
bool safe_char(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'.' ||
         cp == U'_' || cp == U'-';
}

// Ids handed out by any store of this process, keyed by metadata folder.
// A batch writes its record only at its end, so this is what keeps a running
// batch's id from being handed out again.
struct IssuedIds {
  std::mutex mutex;
  // Each entry is folder_key(metadata folder) followed by the id, so stores on different output
  // folders can reuse one stamp; entries are never removed.
  std::set<std::string> keys;
};

// A function-local static, built once on first use and kept for the life of the process.
IssuedIds& issued_ids() {
  static IssuedIds ids;
  return ids;
}

// Canonical form gives two spellings of one folder the same key; when weakly_canonical fails, the
// path is used as given. The trailing "/" keeps folder and id apart.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(folder, ec);
  return (ec ? folder : canonical).string() + "/";
}

// Integer and floating types both fall to the default case, "a number".
const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// A missing key still adds one empty line under its heading; a present value that is not text
// stops the whole note.
void add_text_section(std::vector<std::string>& lines, const Json& result, const char* key) {
  if (!result.contains(key)) {
    lines.emplace_back();
    return;
  }
  const Json& value = result[key];
  if (!value.is_string()) {
    throw ValueError(std::string("The note's ") + key + " must be text, but the result holds " + kind_name(value) +
                     ".");
  }
  lines.push_back(sanitize_utf8(value.get_ref<const std::string&>()));
}

// Lists give one bullet per element. A single text gives one bullet and an
// object one bullet per member ("key: value"), so model answers of a
// slightly wrong shape still show what they say.
void add_list_section(std::vector<std::string>& lines, const Json& result, const char* key) {
  // A missing list adds nothing under its heading.
  if (!result.contains(key)) return;
  const Json& value = result[key];
  if (value.is_array()) {
    for (const auto& item : value) lines.push_back("- " + value_text(item));
  } else if (value.is_string()) {
    lines.push_back("- " + value_text(value));
  } else if (value.is_object()) {
    for (const auto& [member, item] : value.items())
      lines.push_back("- " + sanitize_utf8(member) + ": " + value_text(item));
  } else {
    // Null, numbers and booleans have no bullet form.
    throw ValueError(std::string("The note's ") + key + " must be a list, but the result holds " + kind_name(value) +
                     ".");
  }
}

}  // namespace

// Examples: "a/b.tar.GZ" gives ".GZ"; ".bashrc" and "photo." give "".
std::string file_suffix(std::string_view filename) {
  const size_t slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string _ext_from_name(std::string_view filename) {
  // Compared lower-cased, so "IMG.JPEG" keeps ".jpeg"; a missing or unlisted suffix, such as
  // ".heic", is stored as ".jpg".
  const std::string suffix = to_lower(sanitize_utf8(file_suffix(filename)));
  for (const auto& allowed : STORED_EXTENSIONS) {
    if (suffix == allowed) return suffix;
  }
  return ".jpg";
}

// Example: "My photo (1).JPG" becomes "My_photo_1_.JPG", since " (" is one run and ")" another.
// Only an empty result gives "upload"; a name made only of unsafe characters gives "_".
std::string _safe_name(std::string_view filename) {
  std::string out;
  bool in_run = false;
  for (char32_t cp : decode_utf8(trim(sanitize_utf8(filename)))) {
    if (safe_char(cp)) {
      out += static_cast<char>(cp);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out.empty() ? "upload" : out;
}

std::string note_markdown(const Json& result) {
  if (!result.is_object())
    throw ValueError(std::string("A note needs a result object, not ") + kind_name(result) + ".");
  // The headings always come in this order; other result keys, such as tags and confidence_notes,
  // are left out of the note.
  std::vector<std::string> lines = {"# Note", "", "## Raw Transcription"};
  add_text_section(lines, result, "raw_transcription");
  lines.insert(lines.end(), {"", "## Cleaned Note"});
  add_text_section(lines, result, "cleaned_note");
  lines.insert(lines.end(), {"", "## Summary"});
  add_text_section(lines, result, "summary");
  lines.insert(lines.end(), {"", "## Key Points"});
  add_list_section(lines, result, "key_points");
  lines.insert(lines.end(), {"", "## Action Items"});
  add_list_section(lines, result, "action_items");
  lines.insert(lines.end(), {"", "## Questions or Unclear Sections"});
  add_list_section(lines, result, "questions_or_unclear_sections");
  return join(lines, "\n") + "\n";
}

StorageService::StorageService(fs::path output_dir, const Clock& clock)
    : output_dir_(std::move(output_dir)), clock_(clock) {
  // create_directories also makes missing parents and does nothing for folders that exist.
  for (const fs::path& folder : {originals_dir(), transcriptions_dir(), notes_out_dir(), metadata_dir(), logs_dir()}) {
    fs::create_directories(folder);
  }
}

// REQUIRES: issued_ids().mutex is held.
bool StorageService::id_taken(const std::string& candidate) const {
  std::error_code ec;
  // With an error code, a check that cannot be made counts as absent instead of throwing.
  if (fs::exists(metadata_dir() / (candidate + ".json"), ec)) return true;
  // A batch that failed before its record leaves its originals, and perhaps
  // its transcription and note, under its id.
  if (fs::exists(transcriptions_dir() / (candidate + ".txt"), ec)) return true;
  if (fs::exists(notes_out_dir() / (candidate + ".md"), ec)) return true;
  for (const auto& ext : STORED_EXTENSIONS) {
    // Only the page_001 name is checked, under each stored extension.
    if (fs::exists(originals_dir() / (candidate + "_page_001" + ext), ec)) return true;
  }
  // The same key form that create_batch_id() inserts.
  return issued_ids().keys.count(folder_key(metadata_dir()) + candidate) > 0;
}

std::string StorageService::create_batch_id() const {
  const std::string stamp = batch_stamp(clock_.now());
  // Test and claim under one lock, so two threads cannot both take an id
  // that was free a moment ago.
  IssuedIds& ids = issued_ids();
  std::lock_guard<std::mutex> lock(ids.mutex);
  std::string candidate = stamp;
  // Example: when stamp S is taken, S_1 is tried, then S_2, and so on.
  for (int counter = 1; id_taken(candidate); ++counter) candidate = stamp + "_" + std::to_string(counter);
  // Claimed before the lock is released, so no other thread can pass the check for this id.
  ids.keys.insert(folder_key(metadata_dir()) + candidate);
  return candidate;
}

Json StorageService::save_original(const std::string& batch_id, int order, std::string_view filename,
                                   std::string_view payload) const {
  char number[16];
  // "%03d" pads to three digits: order 7 gives "007", while 1000 gives "1000".
  std::snprintf(number, sizeof number, "%03d", order);
  const std::string saved_filename = batch_id + "_page_" + number + _ext_from_name(filename);
  const fs::path saved_path = originals_dir() / saved_filename;
  // The plain writer truncates and writes in place, replacing a file of that name.
  write_file(saved_path, payload);
  Json record = Json::object();
  // The record keeps the cleaned upload name, while the stored file is named after the batch id.
  record["original_filename"] = _safe_name(filename);
  record["saved_filename"] = saved_filename;
  record["saved_path"] = path_text(saved_path);
  record["sha256"] = sha256_hex(payload);
  record["size_bytes"] = payload.size();
  return record;
}

fs::path StorageService::write_raw_transcription(const std::string& batch_id, std::string_view text) const {
  const fs::path path = transcriptions_dir() / (batch_id + ".txt");
  write_file_atomic(path, sanitize_utf8(text));
  return path;
}

fs::path StorageService::write_note_markdown(const std::string& batch_id, const Json& result) const {
  const std::string text = note_markdown(result);  // composed before the file is touched
  const fs::path path = notes_out_dir() / (batch_id + ".md");
  write_file_atomic(path, text);
  return path;
}

fs::path StorageService::write_metadata(const std::string& batch_id, const Json& metadata) const {
  const fs::path path = metadata_dir() / (batch_id + ".json");
  // Written through the atomic writer, so an existing record is replaced in one step.
  write_file_atomic(path, pretty_json(metadata));
  return path;
}

fs::path StorageService::write_processing_log(const std::string& batch_id,
                                              const std::vector<std::string>& lines) const {
  const fs::path path = metadata_dir() / (batch_id + ".processing.log");
  // The lines are joined with LF and end with a final LF.
  write_file_atomic(path, sanitize_utf8(join(lines, "\n") + "\n"));
  return path;
}

void StorageService::append_app_log(std::string_view message) const { append_event(logs_dir(), message, clock_); }

}  // namespace pagelark

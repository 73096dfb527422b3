// The note store: the folder tree under the output folder and the class
// that names and writes every per-batch file.
//
// For each upload batch it makes the batch id, saves the original photos
// byte for byte with their SHA-256 digests, and writes the raw
// transcription, the Markdown note, the metadata record and the processing
// log. Text files are UTF-8 with LF line ends; the metadata record is pretty
// JSON without a final line feed. Small text files are replaced in one step
// (temporary file and rename), so a crash never leaves one half-written.
//
// Thread-safety: the store keeps nothing but its paths. create_batch_id()
// never hands out an id twice in this process, nor one whose batch files
// exist, so concurrent uploads and a batch that failed before its metadata
// record cannot collide. Write failures propagate unchanged; nothing is
// retried, removed or rolled back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/json_format.h"

namespace pagelark {

// The characters a safe name may keep; every maximal run of others becomes
// one "_".
inline constexpr const char* SAFE_NAME = "[^a-zA-Z0-9._-]+";

// The stored extensions that are kept; any other suffix gives ".jpg".
inline const std::vector<std::string> STORED_EXTENSIONS = {".png", ".jpeg", ".webp", ".jpg"};

class StorageService {
 public:
  // Creates originals/, transcriptions/, notes/, metadata/ under Notes/ and
  // logs/, with missing parents. File-system failures propagate.
  // REQUIRES: `clock` outlives the store.
  explicit StorageService(std::filesystem::path output_dir, const Clock& clock = system_clock());

  const std::filesystem::path& output_dir() const { return output_dir_; }
  std::filesystem::path notes_dir() const { return output_dir_ / "Notes"; }
  std::filesystem::path originals_dir() const { return notes_dir() / "originals"; }
  std::filesystem::path transcriptions_dir() const { return notes_dir() / "transcriptions"; }
  std::filesystem::path notes_out_dir() const { return notes_dir() / "notes"; }
  std::filesystem::path metadata_dir() const { return notes_dir() / "metadata"; }
  std::filesystem::path logs_dir() const { return output_dir_ / "logs"; }

  // "YYYY-MM-DD_HHMMSS" of now, or "{stamp}_{n}" with the smallest n >= 1
  // when the stamp is taken. An id is taken when its metadata record,
  // transcription, note or first original exists, or when this process has
  // handed it out before. Nothing is written.
  std::string create_batch_id() const;

  // Writes `payload` as Notes/originals/{batch_id}_page_{NNN}{ext}, replacing
  // any file of that name, and returns the original record: original_filename,
  // saved_filename, saved_path, sha256, size_bytes.
  Json save_original(const std::string& batch_id, int order, std::string_view filename, std::string_view payload) const;

  // Each returns the path it wrote.
  std::filesystem::path write_raw_transcription(const std::string& batch_id, std::string_view text) const;
  // Throws ValueError, before the file is touched, when a text section holds
  // a value that is not text or a list section holds null, a number or a
  // boolean.
  std::filesystem::path write_note_markdown(const std::string& batch_id, const Json& result) const;
  std::filesystem::path write_metadata(const std::string& batch_id, const Json& metadata) const;
  std::filesystem::path write_processing_log(const std::string& batch_id, const std::vector<std::string>& lines) const;

  // One event in this store's event log.
  void append_app_log(std::string_view message) const;

  const Clock& clock() const { return clock_; }

 private:
  bool id_taken(const std::string& candidate) const;

  std::filesystem::path output_dir_;
  const Clock& clock_;
};

// The text of the Markdown note of `result` (see write_note_markdown).
std::string note_markdown(const Json& result);

// The suffix of the last "/"-separated component of `filename`: from its
// last dot on, when that dot is neither its first nor its last character;
// otherwise "".
std::string file_suffix(std::string_view filename);

std::string _safe_name(std::string_view filename);
std::string _ext_from_name(std::string_view filename);

}  // namespace pagelark

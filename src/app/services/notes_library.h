// The notes library: the processed batches of an output folder, read from
// their metadata records, for the notes pages: listing newest first,
// search, and one note with its photos.
//
// Search is case-insensitive and accent-insensitive: texts and query are
// folded (compatibility decomposition, marks stripped, case folded) before
// they are compared. Nothing is cached; every call reads the records again.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pagelark {

struct NoteEntry {
  std::string batch_id;
  std::string created_at;
  std::string summary;
  std::string cleaned_note;
  std::string raw_transcription;
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  std::vector<std::string> tags;
  // The stored file name of every photo of the batch, in upload order.
  std::vector<std::string> photos;
};

struct SearchHit {
  const NoteEntry* entry = nullptr;
  // Where the first word of the query was found, and the words around it.
  std::string field;
  std::string snippet;
};

class NotesLibrary {
 public:
  explicit NotesLibrary(std::filesystem::path output_dir);

  // Every processed batch, newest first (by created_at, then batch id).
  std::vector<NoteEntry> list() const;

  // The processed batch named `batch_id`, or nothing when no such batch
  // exists or the id could name a path outside the metadata folder.
  std::optional<NoteEntry> find(const std::string& batch_id) const;

  // The stored photo `page` (from 1) of `entry`; empty when there is none.
  std::filesystem::path photo_path(const NoteEntry& entry, int page) const;

  std::filesystem::path metadata_dir() const { return output_dir_ / "Notes" / "metadata"; }
  std::filesystem::path notes_out_dir() const { return output_dir_ / "Notes" / "notes"; }
  std::filesystem::path transcriptions_dir() const { return output_dir_ / "Notes" / "transcriptions"; }
  std::filesystem::path originals_dir() const { return output_dir_ / "Notes" / "originals"; }
  std::filesystem::path thumbnails_dir() const { return output_dir_ / "thumbnails"; }

 private:
  std::filesystem::path output_dir_;
};

// True for ids made only of letters, digits, "_", "-" and "." that do not
// start with a dot: the batch ids the program makes, and nothing that can
// walk out of a folder.
bool is_safe_batch_id(const std::string& batch_id);

// The notes matching every word of `query` (all when it is blank) and
// carrying `tag` (any when it is empty), in the order given.
std::vector<SearchHit> search_notes(const std::vector<NoteEntry>& notes, const std::string& query,
                                    const std::string& tag);

// `text` folded for comparison: no accents, case folded.
std::string fold_for_search(std::string_view text);

}  // namespace pagelark

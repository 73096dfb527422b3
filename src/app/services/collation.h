// Collation: all_notes.md and MasterSummary.md, rebuilt from the metadata
// records on disk every time.
//
// all_notes.md gathers the note of every processed batch, oldest first;
// MasterSummary.md puts the processor's overview, made from size-capped
// digests of the notes, in front of the same notes. Each document is
// replaced in one step (temporary file and rename), so a reader never sees
// half of one. Nothing is carried from one rebuild to the next.
//
// Thread-safety: the service holds only fixed fields. Two rebuilds must not
// run at once on one output folder; callers hold the processing lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/processor_base.h"
#include "support/clock.h"

namespace pagelark {

inline constexpr size_t PER_NOTE_CHAR_CAP = 2000;
inline constexpr size_t TOTAL_DIGEST_CHAR_CAP = 60000;

inline constexpr const char* MASTER_SUMMARY_FALLBACK =
    "> The AI master summary could not be generated this time (check the Logs page). Your notes are still "
    "collated below. Try \"Update Master Summary\" from the home page.";

// One processed batch, as read from its metadata record.
struct BatchEntry {
  std::string batch_id;
  std::string created_at;
  std::string note_path;
  std::string summary;
  std::string cleaned_note;
  std::vector<std::string> key_points;
  std::vector<std::string> tags;
};

struct CollationWriteResult {
  std::string master_summary_path;
  std::string all_notes_path;
  int64_t notes_count = 0;
};

class CollationService {
 public:
  // REQUIRES: `clock` outlives the service.
  CollationService(std::filesystem::path output_dir, std::shared_ptr<ProcessorBase> processor, bool mock_mode,
                   const Clock& clock = system_clock());

  const std::filesystem::path& output_dir() const { return output_dir_; }
  std::filesystem::path notes_dir() const { return output_dir_ / "Notes"; }
  std::filesystem::path metadata_dir() const { return notes_dir() / "metadata"; }
  std::filesystem::path logs_dir() const { return output_dir_ / "logs"; }

  // Every processed batch, sorted by (created_at, batch_id). Records that
  // cannot be read, are not UTF-8 or JSON, are not objects, or have no
  // non-empty result object are skipped without a message. Never fails on a
  // record's content.
  std::vector<BatchEntry> list_processed_batches() const;

  // Writes both documents and the "Collation updated" event.
  // REQUIRES: `batches` is not empty. Write failures propagate.
  CollationWriteResult write_collation(const std::vector<BatchEntry>& batches, const PromptSet& prompts) const;

  std::string build_all_notes(const std::vector<BatchEntry>& batches) const;
  // Asks the processor for the overview; its failure is logged ("Master
  // summary failed ...") and replaced by the fallback line.
  std::string build_master_summary(const std::vector<BatchEntry>& batches, const PromptSet& prompts) const;

  // The digest records: at most PER_NOTE_CHAR_CAP code points each and
  // TOTAL_DIGEST_CHAR_CAP together, oldest first.
  Json _digests(const std::vector<BatchEntry>& batches) const;
  static std::vector<std::string> _note_section(size_t index, const BatchEntry& batch);

 private:
  std::vector<std::string> header(const char* title, size_t count) const;
  static std::string sections_text(const std::vector<BatchEntry>& batches);
  std::string all_notes_with(const std::vector<BatchEntry>& batches, const std::string& sections) const;
  std::string master_summary_with(const std::vector<BatchEntry>& batches, const PromptSet& prompts,
                                  const std::string& sections) const;

  std::filesystem::path output_dir_;
  std::shared_ptr<ProcessorBase> processor_;
  bool mock_mode_;
  const Clock& clock_;
};

// The entries of `metadata_dir` whose names end in ".json", sorted by name
// in code-point order; empty when the folder cannot be listed.
std::vector<std::filesystem::path> metadata_files(const std::filesystem::path& metadata_dir);
// A metadata file's name without ".json".
std::string metadata_stem(const std::filesystem::path& file);
// The record of one metadata file, or nothing when it cannot be read, is
// not UTF-8, is not JSON or is not a JSON object.
std::optional<Json> read_record(const std::filesystem::path& file);
// Runs body(0) ... body(count - 1), spread over the cores when there are
// many; body must be safe to run on several threads.
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// Trims `text` and cuts it to at most `cap` code points, ending a cut text
// with "..." (its piece trimmed at the end first).
std::string _truncate(std::string_view text, size_t cap);

// The batch entry of one parsed metadata record; empty when the record is
// not a processed batch. `file_stem` names the batch when the record's own
// batch_id is missing or empty.
std::optional<BatchEntry> batch_entry(const Json& record, const std::string& file_stem,
                                      const std::filesystem::path& notes_dir);

}  // namespace pagelark

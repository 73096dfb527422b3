/*
 * Rebuilds the two collated Markdown documents from the metadata records in the output folder.
 * list_processed_batches lists the *.json records in name order, reads and converts them in
 * parallel through read_record and batch_entry, and sorts what survives by created_at and
 * batch_id. write_collation builds the note sections once and shares them between all_notes_with
 * and master_summary_with. The second of these also asks the processor for an overview made from
 * size-capped digests, and puts a fixed fallback line in its place when the processor throws. The
 * only state is the fixed output folder, processor, mode flag and clock, so every rebuild starts
 * from the files.
 */
#include "app/services/collation.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "app/logging_config.h"
#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/path_text.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// Python-like truthiness: null, false, zero and empty texts, lists and maps
// are "nothing".
bool is_nothing(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    // Any other JSON type, such as binary, counts as something.
    default:
      return false;
  }
}

// Items of a list member. A hand-edited or odd model value that is not a
// list still collates: a text or number is one item, a map one item per
// member ("key: value").
std::vector<std::string> items_of(const Json& value) {
  std::vector<std::string> items;
  // A false, zero or empty value gives no items at all, rather than one empty item.
  if (is_nothing(value)) return items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(value_text(item));
  } else if (value.is_object()) {
    // Map keys go through sanitize_utf8 before being joined to the value's text with ": ".
    for (const auto& [key, item] : value.items()) items.push_back(sanitize_utf8(key) + ": " + value_text(item));
  } else {
    items.push_back(value_text(value));
  }
  return items;
}

}  // namespace

// A record that is not UTF-8 is skipped like an unparsable one, rather than
// failing every rebuild until someone repairs it.
std::optional<Json> read_record(const fs::path& file) {
  std::string text;
  try {
    text = read_file(file);
  } catch (const FileError&) {
    // Read failures end as nullopt, so the record is skipped rather than failing the whole
    // listing.
    return std::nullopt;  // a folder named *.json, or unreadable
  }
  // The UTF-8 check runs before parsing, so bad bytes never reach the JSON parser.
  if (!is_valid_utf8(text)) return std::nullopt;
  try {
    Json record = parse_json(text);
    // A record that parses to an array or a scalar falls through to nullopt, like a parse error.
    if (record.is_object()) return record;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

// The "..." counts toward the cap. For example, "hello   world there" with cap 9 keeps 6 code
// points, "hello ", trims them to "hello" and returns "hello...". Lengths are in code points, not
// bytes.
std::string _truncate(std::string_view text, size_t cap) {
  const std::string trimmed = trim(text);
  if (code_point_count(trimmed) <= cap) return trimmed;
  const size_t keep = cap >= 3 ? cap - 3 : 0;
  return trim_end(first_code_points(trimmed, keep)) + "...";
}

std::optional<BatchEntry> batch_entry(const Json& record, const std::string& file_stem, const fs::path& notes_dir) {
  if (!record.is_object()) return std::nullopt;
  const Json& result = member_of(record, "result");
  // A record without a non-empty result object is a batch that was never processed.
  if (!result.is_object() || result.empty()) return std::nullopt;
  BatchEntry entry;
  const Json& id = member_of(record, "batch_id");
  // A missing, empty, zero or false batch_id falls back to the file's stem.
  entry.batch_id = is_nothing(id) ? file_stem : value_text(id);
  entry.created_at = value_text(member_of(record, "created_at"));
  // The note path is only built here; nothing checks that the file exists.
  entry.note_path = path_text(notes_dir / "notes" / (entry.batch_id + ".md"));
  // Summary and note are trimmed, so a text made only of whitespace later drops its section or
  // digest line.
  entry.summary = trim(value_text(member_of(result, "summary")));
  entry.cleaned_note = trim(value_text(member_of(result, "cleaned_note")));
  entry.key_points = items_of(member_of(result, "key_points"));
  entry.tags = items_of(member_of(result, "tags"));
  return entry;
}

// Only a reference to the clock is kept, which is why the clock must outlive the service.
CollationService::CollationService(fs::path output_dir, std::shared_ptr<ProcessorBase> processor, bool mock_mode,
                                   const Clock& clock)
    : output_dir_(std::move(output_dir)), processor_(std::move(processor)), mock_mode_(mock_mode), clock_(clock) {}

std::vector<fs::path> metadata_files(const fs::path& metadata_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A listing error ends the loop silently, so a folder that cannot be read gives an empty list.
  for (auto it = fs::directory_iterator(metadata_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix test is case-sensitive, so names ending in ".JSON" are left out.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(it->path());
  }
  // Sorting by name makes the order independent of the directory's own order, so the slot order in
  // list_processed_batches is repeatable.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

std::string metadata_stem(const fs::path& file) {
  const std::string name = file.filename().string();
  // Assumes the name ends in ".json", as every path from metadata_files does. The stem is
  // sanitized because it can become a batch_id.
  return sanitize_utf8(name.substr(0, name.size() - 5));
}

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  const auto work = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) body(i);
  };
  // hardware_concurrency() may return 0, which the clamp turns into 1 worker. There are never more
  // than 8.
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // With fewer than 64 items the thread start-up is not worth it, so everything runs on the
  // calling thread.
  if (workers < 2 || count < 64) {
    work(0, 1);
    return;
  }
  std::vector<std::future<void>> running;
  // Worker w takes indices w, w+workers, and so on. With 8 workers and 100 items, worker 3 runs 3,
  // 11, ..., 99, and the calling thread runs 0, 8, ..., 96. The by-reference captures hold because
  // every future is waited on before returning.
  for (size_t w = 1; w < workers; ++w) running.push_back(std::async(std::launch::async, work, w, workers));
  work(0, workers);
  // get() waits for each worker in turn and rethrows an exception that worker raised.
  for (auto& r : running) r.get();
}

std::vector<BatchEntry> CollationService::list_processed_batches() const {
  // Reading and parsing the records is most of a rebuild's cost: each
  // worker reads, converts and drops its records, filling its own slots.
  const std::vector<fs::path> files = metadata_files(metadata_dir());
  // There is one slot per file, so no two workers write the same element, and the pre-sort order
  // follows the file names.
  std::vector<std::optional<BatchEntry>> slots(files.size());
  parallel_for(files.size(), [&](size_t i) {
    if (auto record = read_record(files[i])) slots[i] = batch_entry(*record, metadata_stem(files[i]), notes_dir());
  });
  std::vector<BatchEntry> batches;
  for (auto& slot : slots) {
    if (slot) batches.push_back(std::move(*slot));
  }
  // created_at is compared as text. Ties on both keys keep file-name order because the sort is
  // stable.
  std::stable_sort(batches.begin(), batches.end(), [](const BatchEntry& a, const BatchEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.batch_id < b.batch_id;
  });
  return batches;
}

Json CollationService::_digests(const std::vector<BatchEntry>& batches) const {
  Json records = Json::array();
  size_t total = 0;
  for (const auto& batch : batches) {
    // Each digest starts with a "## id (created_at)" heading and adds only the non-empty parts.
    std::vector<std::string> lines = {"## " + batch.batch_id + " (" + batch.created_at + ")"};
    if (!batch.summary.empty()) lines.push_back("Summary: " + batch.summary);
    if (!batch.key_points.empty()) lines.push_back("Key points: " + join(batch.key_points, "; "));
    if (!batch.tags.empty()) lines.push_back("Tags: " + join(batch.tags, ", "));
    if (!batch.cleaned_note.empty()) lines.push_back("Note excerpt: " + batch.cleaned_note);
    // Each digest is capped at PER_NOTE_CHAR_CAP code points before the total is checked.
    std::string digest = _truncate(join(lines, "\n"), PER_NOTE_CHAR_CAP);
    const size_t length = code_point_count(digest);
    // The loop stops at the first digest that would pass the total, so later batches are dropped.
    // For example, with total 59,500 and a next digest of 1,200, the room is 500. Since 500 is
    // more than 200, the digest is cut to 500 and added. With total 59,900 the room is 100, and
    // nothing is added.
    if (total + length > TOTAL_DIGEST_CHAR_CAP) {
      const size_t room = TOTAL_DIGEST_CHAR_CAP - total;
      // The cut here uses first_code_points, so this digest gets no "..." ending.
      if (room > 200) records.push_back({{"title", batch.batch_id}, {"text", first_code_points(digest, room)}});
      break;
    }
    records.push_back({{"title", batch.batch_id}, {"text", std::move(digest)}});
    total += length;
  }
  return records;
}

std::vector<std::string> CollationService::_note_section(size_t index, const BatchEntry& batch) {
  // Numbering starts at 1. Every section opens with a "---" rule and ends with an empty line.
  std::vector<std::string> lines = {
      "---", "", "## Note " + std::to_string(index) + " \u2014 " + batch.batch_id, "", "Uploaded: " + batch.created_at,
      ""};
  if (!batch.summary.empty()) lines.insert(lines.end(), {"### Summary", "", batch.summary, ""});
  if (!batch.key_points.empty()) {
    lines.push_back("### Key Points");
    for (const auto& point : batch.key_points) lines.push_back("- " + point);
    lines.emplace_back();
  }
  if (!batch.cleaned_note.empty()) lines.insert(lines.end(), {"### Cleaned Note", "", batch.cleaned_note, ""});
  // The Note File part is always written, even when every other part is empty. Tags never appear
  // in a section; they appear only in the digests.
  lines.insert(lines.end(), {"### Note File", "", "`" + batch.note_path + "`", ""});
  return lines;
}

std::vector<std::string> CollationService::header(const char* title, size_t count) const {
  // Six lines, the last one empty, so the note sections start after a blank line.
  return {title,
          "",
          "Generated: " + timestamp_seconds(clock_.now()),
          mock_mode_ ? "Mode: Practice" : "Mode: OpenAI",
          "Notes included: " + std::to_string(count),
          ""};
}

std::string CollationService::sections_text(const std::vector<BatchEntry>& batches) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < batches.size(); ++i) {
    const auto section = _note_section(i + 1, batches[i]);
    lines.insert(lines.end(), section.begin(), section.end());
  }
  // Every section ends with an empty line, so the text ends with its LF.
  return lines.empty() ? "" : join(lines, "\n") + "\n";
}

std::string CollationService::all_notes_with(const std::vector<BatchEntry>& batches,
                                             const std::string& sections) const {
  return join(header("# All Notes \u2014 Collated", batches.size()), "\n") + "\n" + sections;
}

std::string CollationService::master_summary_with(const std::vector<BatchEntry>& batches, const PromptSet& prompts,
                                                  const std::string& sections) const {
  std::vector<std::string> lines = header("# Master Summary \u2014 All Digitized Notes", batches.size());
  std::string overview;
  try {
    // The overview is sanitized before trimming, so processor output that is not UTF-8 cannot
    // reach the document.
    overview = trim(sanitize_utf8(processor_->summarize(_digests(batches), prompts)));
  } catch (...) {
    const auto failure = std::current_exception();
    append_event(logs_dir(), "Master summary failed error=" + error_kind(failure) + ": " + error_message(failure),
                 clock_);
    overview.clear();
    lines.push_back(MASTER_SUMMARY_FALLBACK);
  }
  // An overview that is empty after trimming adds neither a section nor the fallback line.
  if (!overview.empty()) lines.insert(lines.end(), {"## AI Overview", "", overview, ""});
  return join(lines, "\n") + "\n" + sections;
}

std::string CollationService::build_all_notes(const std::vector<BatchEntry>& batches) const {
  return all_notes_with(batches, sections_text(batches));
}

std::string CollationService::build_master_summary(const std::vector<BatchEntry>& batches,
                                                   const PromptSet& prompts) const {
  return master_summary_with(batches, prompts, sections_text(batches));
}

CollationWriteResult CollationService::write_collation(const std::vector<BatchEntry>& batches,
                                                       const PromptSet& prompts) const {
  const fs::path all_notes = output_dir_ / "all_notes.md";
  const fs::path master_summary = output_dir_ / "MasterSummary.md";
  // Both documents hold the same note sections; build them once.
  const std::string sections = sections_text(batches);
  // all_notes.md is written before the processor is asked for the overview. If the master summary
  // fails to write, all_notes.md is already new and no event is logged. If all_notes.md fails,
  // nothing else happens.
  write_file_atomic(all_notes, all_notes_with(batches, sections));
  write_file_atomic(master_summary, master_summary_with(batches, prompts, sections));
  append_event(logs_dir(),
               "Collation updated notes=" + std::to_string(batches.size()) +
                   " master_summary=MasterSummary.md all_notes=all_notes.md",
               clock_);
  CollationWriteResult result;
  result.master_summary_path = path_text(master_summary);
  result.all_notes_path = path_text(all_notes);
  result.notes_count = static_cast<int64_t>(batches.size());
  return result;
}

}  // namespace pagelark

/*
 * Reads processed batches for the notes browser and searches them. note_entry extends batch_entry
 * with the transcription, the action items and the photo names, and drops records whose batch id
 * fails is_safe_batch_id. list reads every record in parallel, as collation does, and sorts newest
 * first. find loads one record by its id. photo_path turns a 1-based page number into a file in
 * the originals folder. search_notes filters by folded tag, requires every query term to appear
 * somewhere in six fields, and takes a snippet around the first term.
 */
#include "app/services/notes_library.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "app/services/collation.h"
#include "support/json_format.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

std::optional<NoteEntry> note_entry(const Json& record, const std::string& stem, const fs::path& notes_dir) {
  const auto base = batch_entry(record, stem, notes_dir);
  // A batch whose id fails the check is dropped entirely, because the id later forms file names
  // and routes.
  if (!base || !is_safe_batch_id(base->batch_id)) return std::nullopt;
  NoteEntry entry;
  entry.batch_id = base->batch_id;
  entry.created_at = base->created_at;
  entry.summary = base->summary;
  entry.cleaned_note = base->cleaned_note;
  entry.key_points = base->key_points;
  entry.tags = base->tags;
  const Json& result = member_of(record, "result");
  entry.raw_transcription = value_text(member_of(result, "raw_transcription"));
  const Json& actions = member_of(result, "action_items");
  // Unlike the key points and tags, action items are read only from an array; any other value
  // gives none.
  if (actions.is_array()) {
    for (const auto& item : actions) entry.action_items.push_back(value_text(item));
  }
  const Json& originals = member_of(record, "originals");
  if (originals.is_array()) {
    for (const auto& original : originals) {
      const std::string name = value_text(member_of(original, "saved_filename"));
      // A hand-edited record must not point the photo route elsewhere.
      entry.photos.push_back(is_safe_batch_id(name) ? name : "");
    }
  }
  return entry;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t cp : decode_utf8(text)) {
    // Runs of spaces produce no empty words.
    if (is_unicode_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      append_utf8(word, cp);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The words of `text` around the first one that holds `term` (folded).
std::optional<std::string> snippet_for(const std::string& text, const std::string& term) {
  const std::vector<std::string> words = words_of(text);
  for (size_t i = 0; i < words.size(); ++i) {
    // Each word is folded on its own, and `term` must already be folded.
    if (fold_for_search(words[i]).find(term) == std::string::npos) continue;
    const size_t first = i > 8 ? i - 8 : 0;
    // The window holds up to 8 words before the match and 11 after it. For a match at word 20 of
    // 40, words 12 to 31 are kept, with "…" on both ends.
    const size_t last = std::min(words.size(), i + 12);
    std::vector<std::string> piece(words.begin() + static_cast<ptrdiff_t>(first),
                                   words.begin() + static_cast<ptrdiff_t>(last));
    return (first > 0 ? "… " : "") + join(piece, " ") + (last < words.size() ? " …" : "");
  }
  return std::nullopt;
}

}  // namespace

bool is_safe_batch_id(const std::string& batch_id) {
  if (batch_id.empty() || batch_id.front() == '.') return false;
  return std::all_of(batch_id.begin(), batch_id.end(), [](char c) {
    // A name that passes has no path separator and cannot be "." or "..", so joining it to a
    // folder stays inside that folder.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string fold_for_search(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  utf8proc_uint8_t* folded = nullptr;
  // Compatibility decomposition, mark stripping and case folding make "Café" and "CAFE" both fold
  // to "cafe".
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE |
                                                      UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD);
  const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                               static_cast<utf8proc_ssize_t>(clean.size()), &folded, options);
  // When utf8proc reports an error, the fallback is to lower-case the sanitized text.
  if (length < 0) return to_lower(clean);
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(length));
  // utf8proc_map allocates the output buffer, which is released here with free.
  std::free(folded);
  return out;
}

NotesLibrary::NotesLibrary(fs::path output_dir) : output_dir_(std::move(output_dir)) {}

std::vector<NoteEntry> NotesLibrary::list() const {
  const std::vector<fs::path> files = metadata_files(metadata_dir());
  std::vector<std::optional<NoteEntry>> slots(files.size());
  const fs::path notes = output_dir_ / "Notes";
  parallel_for(files.size(), [&](size_t i) {
    if (auto record = read_record(files[i])) slots[i] = note_entry(*record, metadata_stem(files[i]), notes);
  });
  std::vector<NoteEntry> entries;
  for (auto& slot : slots) {
    if (slot) entries.push_back(std::move(*slot));
  }
  // Newest first: the reverse of the collation order.
  std::stable_sort(entries.begin(), entries.end(), [](const NoteEntry& a, const NoteEntry& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.batch_id > b.batch_id;
  });
  return entries;
}

std::optional<NoteEntry> NotesLibrary::find(const std::string& batch_id) const {
  // The id is checked before it forms a path, so the lookup stays inside the metadata folder.
  if (!is_safe_batch_id(batch_id)) return std::nullopt;
  const auto record = read_record(metadata_dir() / (batch_id + ".json"));
  if (!record) return std::nullopt;
  auto entry = note_entry(*record, batch_id, output_dir_ / "Notes");
  // The record's own batch_id must equal the requested one, so a file cannot show up under a name
  // its record does not carry.
  if (!entry || entry->batch_id != batch_id) return std::nullopt;
  return entry;
}

fs::path NotesLibrary::photo_path(const NoteEntry& entry, int page) const {
  // Pages start at 1. Out-of-range pages, blank names and paths that are not regular files all
  // give an empty path.
  if (page < 1 || static_cast<size_t>(page) > entry.photos.size()) return {};
  const std::string& name = entry.photos[static_cast<size_t>(page) - 1];
  if (name.empty()) return {};
  std::error_code ec;
  const fs::path path = originals_dir() / name;
  return fs::is_regular_file(path, ec) ? path : fs::path();
}

// Hits point into `notes`, so that vector must outlive the hits and must not be resized while they
// are in use.
std::vector<SearchHit> search_notes(const std::vector<NoteEntry>& notes, const std::string& query,
                                    const std::string& tag) {
  std::vector<std::string> terms;
  for (const auto& word : words_of(fold_for_search(trim(query)))) terms.push_back(word);
  const std::string wanted_tag = fold_for_search(trim(tag));
  std::vector<SearchHit> hits;
  for (const auto& note : notes) {
    // The tag must equal a note's tag as a whole after trimming and folding. An empty tag filters
    // nothing.
    if (!wanted_tag.empty() && std::none_of(note.tags.begin(), note.tags.end(), [&](const std::string& t) {
          return fold_for_search(trim(t)) == wanted_tag;
        })) {
      continue;
    }
    // An empty query returns every note that passes the tag filter, with an empty field and
    // snippet.
    if (terms.empty()) {
      hits.push_back({&note, "", ""});
      continue;
    }
    const std::pair<const char*, std::string> fields[] = {
        {"Transcription", note.raw_transcription},
        {"Note", note.cleaned_note},
        {"Summary", note.summary},
        {"Key points", join(note.key_points, "\n")},
        {"Action items", join(note.action_items, "\n")},
        {"Tags", join(note.tags, " ")},
    };
    std::string all;
    // Fields are joined with newlines, and terms contain no spaces, so a term cannot match across
    // two fields.
    for (const auto& [name, text] : fields) all += fold_for_search(text) + "\n";
    if (!std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return all.find(t) != std::string::npos; })) {
      continue;
    }
    SearchHit hit{&note, "", ""};
    for (const auto& [name, text] : fields) {
      // Only the first term picks the snippet. Field and snippet stay empty when no single word of
      // any field holds that term.
      if (auto snippet = snippet_for(text, terms.front())) {
        hit.field = name;
        hit.snippet = *snippet;
        break;
      }
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace pagelark

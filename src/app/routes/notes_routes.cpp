// The notes library pages: /notes (list and search), /notes/{batch_id}
// (one note with its photos), its photos and thumbnails, and /summary.
// For the computer itself only, with the same protections as the settings.
#include <vips/vips.h>

#include <cctype>
#include <cstdio>
#include <regex>

#include "app/routes/route_support.h"
#include "app/services/notes_library.h"
#include "app/services/storage.h"
#include "support/atomic_file.h"
#include "support/markdown.h"
#include "support/path_text.h"
#include "support/text.h"
#include "support/vips_runtime.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// Passed to libvips as both the width and the height, so a thumbnail fits inside a 320 by 320 box
// with its proportions kept.
constexpr int THUMBNAIL_EDGE = 320;

// A new NotesLibrary per request, rooted at the current snapshot's output folder, so a folder
// changed in the settings is seen by the next request.
NotesLibrary library_of(const UploadRouteContext& context) {
  return NotesLibrary(context.snapshot()->config->output_dir);
}

// `text` for a URL query value: every byte but letters, digits and "-_.~"
// percent-encoded.
std::string query_value(const std::string& text) {
  // Iterating as unsigned char keeps std::isalnum defined for bytes above 127; e.g. "to do"
  // becomes "to%20do", and each byte of a multi-byte UTF-8 character gets its own %XX.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      // Room for exactly "%", two hex digits and the terminating null.
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string short_date(const std::string& created_at) {
  // "2025-03-01T14:07:09.5" reads as "2025-03-01 14:07".
  if (created_at.size() >= 16 && created_at[10] == 'T')
    return created_at.substr(0, 10) + " " + created_at.substr(11, 5);
  // Any other shape, shorter or without the T at index 10, is shown unchanged.
  return created_at;
}

void notes_page(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  if (refuse_local_only(req, res, false)) return;
  // Both filters are sanitized once here, before they are searched with and before they are echoed
  // into the page.
  const std::string query = req.has_param("q") ? sanitize_utf8(req.get_param_value("q")) : "";
  const std::string tag = req.has_param("tag") ? sanitize_utf8(req.get_param_value("tag")) : "";
  const std::vector<NoteEntry> notes = library_of(context).list();
  const std::vector<SearchHit> hits = search_notes(notes, query, tag);
  // tag_rows is flat over all hits; tag_counts keeps how many rows each hit added so they can be
  // split back per note.
  std::vector<TemplateValues> tag_rows;
  std::vector<size_t> tag_counts;
  for (const auto& hit : hits) {
    tag_counts.push_back(hit.entry->tags.size());
    for (const auto& t : hit.entry->tags) tag_rows.push_back({{"tag", t}, {"tag_query", query_value(t)}});
  }
  // The tag links of every note in one pass, then handed to their rows.
  const std::vector<std::string> tag_html = context.templates().render_each("_tag_link.html", tag_rows);
  std::vector<TemplateValues> note_rows;
  size_t next_tag = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    const NoteEntry& note = *hits[i].entry;
    std::string tag_links;
    // next_tag walks tag_html in the order tag_rows was filled; counts {2, 0, 1} give note 0 links
    // 0 and 1, note 1 none, note 2 link 2.
    for (size_t k = 0; k < tag_counts[i]; ++k) tag_links += tag_html[next_tag++];
    note_rows.push_back({{"batch_id", note.batch_id},
                         {"date", short_date(note.created_at)},
                         {"summary", note.summary},
                         {"photo_count", static_cast<int64_t>(note.photos.size())},
                         {"tag_links", TrustedHtml{tag_links}},
                         {"field", hits[i].field},
                         {"snippet", hits[i].snippet}});
  }
  std::string rows;
  for (const auto& row : context.templates().render_each("_note_row.html", note_rows)) rows += row;
  render_page(context, res, "notes.html",
              {{"app_name", context.snapshot()->config->app_name},
               {"query", query},
               {"tag", tag},
               {"total", static_cast<int64_t>(notes.size())},
               {"shown", static_cast<int64_t>(hits.size())},
               {"filtered", !trim(query).empty() || !trim(tag).empty()},
               {"rows", TrustedHtml{rows}}});
}

void note_page(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  if (refuse_local_only(req, res, false)) return;
  const NotesLibrary library = library_of(context);
  // The id is the first group of the route pattern /notes/([^/]+), so it never holds a slash.
  const auto note = library.find(req.matches[1].str());
  if (!note) {
    res.status = 404;
    res.set_content("No note of that name.", "text/plain; charset=utf-8");
    return;
  }
  // The file name is built from the found note's batch_id rather than the raw URL text.
  const fs::path note_file = library.notes_out_dir() / (note->batch_id + ".md");
  std::string markdown;
  try {
    markdown = read_file(note_file);
  } catch (const FileError&) {
    // A missing note file still gives a page, built from the summary the library entry holds.
    markdown = "_The note file is missing; its summary:_ " + note->summary;
  }
  std::string photos;
  // Pages count from 1; a page whose photo_path is empty is left out instead of showing a broken
  // image.
  for (size_t page = 1; page <= note->photos.size(); ++page) {
    if (library.photo_path(*note, static_cast<int>(page)).empty()) continue;
    photos +=
        context.templates().render("_photo.html", {{"batch_id", note->batch_id}, {"page", static_cast<int64_t>(page)}});
  }
  render_page(context, res, "note.html",
              {{"app_name", context.snapshot()->config->app_name},
               {"batch_id", note->batch_id},
               {"date", short_date(note->created_at)},
               {"note_html", markdown_to_html(markdown)},
               {"transcription_html", highlight_markers(note->raw_transcription)},
               {"photos", TrustedHtml{photos}},
               {"note_path", path_text(note_file)},
               {"transcription_path", path_text(library.transcriptions_dir() / (note->batch_id + ".txt"))},
               {"metadata_path", path_text(library.metadata_dir() / (note->batch_id + ".json"))}});
}

// The photo or its thumbnail, found by batch id and page number only.
void photo(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res, bool thumbnail) {
  if (refuse_local_only(req, res, false)) return;
  const NotesLibrary library = library_of(context);
  const auto note = library.find(req.matches[1].str());
  // The pattern allows only digits, so std::stoi cannot meet other characters; more than six
  // digits gives page 0 rather than risking stoi's out_of_range.
  const int page = req.matches[2].length() <= 6 ? std::stoi(req.matches[2].str()) : 0;
  // An unknown batch id and an unknown page both end in the same 404 below.
  const fs::path original = note ? library.photo_path(*note, page) : fs::path();
  if (original.empty()) {
    res.status = 404;
    res.set_content("No photo of that name.", "text/plain; charset=utf-8");
    return;
  }
  // private keeps shared caches from storing the photo, while the browser may reuse it for an
  // hour.
  res.set_header("Cache-Control", "private, max-age=3600");
  // nosniff holds the browser to the declared content type.
  res.set_header("X-Content-Type-Options", "nosniff");
  if (!thumbnail) {
    res.set_content(read_file(original), content_type_for(original).c_str());
    return;
  }
  char name[64];
  // Zero-padded to three digits: page 7 gives "_page_007.jpg", so the cache file is
  // "<batch_id>_page_007.jpg".
  std::snprintf(name, sizeof name, "_page_%03d.jpg", page);
  const fs::path cached = library.thumbnails_dir() / (note->batch_id + name);
  std::error_code ec;
  // An existing cache file is served as it is; it is never compared with the original photo.
  if (!fs::exists(cached, ec)) {
    // libvips is made ready before its first call on this path.
    ensure_vips();
    VipsImage* image = nullptr;
    if (vips_thumbnail(original.c_str(), &image, THUMBNAIL_EDGE, "height", THUMBNAIL_EDGE, nullptr) != 0) {
      // A photo libvips cannot read answers 404 rather than 500, and its error buffer is cleared
      // so the message does not carry into a later call.
      vips_error_clear();
      res.status = 404;
      res.set_content("This photo cannot be shown.", "text/plain; charset=utf-8");
      return;
    }
    void* buffer = nullptr;
    size_t length = 0;
    const int status = vips_jpegsave_buffer(image, &buffer, &length, "Q", 80, "strip", TRUE, nullptr);
    // Released before the status check, so the image is freed on both the success and the failure
    // path.
    g_object_unref(image);
    // A failed encode throws, unlike a failed read, which answers 404.
    if (status != 0) throw_vips_error("Cannot make a thumbnail of " + original.filename().string());
    const std::string jpeg(static_cast<const char*>(buffer), length);
    // The buffer comes from libvips and is freed with g_free once its bytes are copied into jpeg.
    g_free(buffer);
    fs::create_directories(cached.parent_path());
    // Stored before answering; later requests for the page read this file instead of resizing
    // again.
    write_file_atomic(cached, jpeg);
    res.set_content(jpeg, "image/jpeg");
    return;
  }
  res.set_content(read_file(cached), "image/jpeg");
}

void summary_page(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  if (refuse_local_only(req, res, false)) return;
  const auto config = context.snapshot()->config;
  std::string markdown;
  bool exists = true;
  try {
    markdown = read_file(config->collated_summary_path());
  } catch (const FileError&) {
    // A missing summary still renders the page, with exists false and no markdown.
    exists = false;
  }
  // Each note heading leads to its note page.
  static const std::regex heading("^## Note ([0-9]+) \u2014 ([A-Za-z0-9_.-]+)$");
  std::string linked;
  for (const auto& line : split_lines(markdown)) {
    std::smatch match;
    // is_safe_batch_id is checked on top of the pattern before the id goes into a link.
    if (std::regex_match(line, match, heading) && is_safe_batch_id(match[2].str())) {
      linked += "## [Note " + match[1].str() + " \u2014 " + match[2].str() + "](/notes/" + match[2].str() + ")\n";
    } else {
      linked += line + "\n";
    }
  }
  render_page(context, res, "summary.html",
              {{"app_name", config->app_name},
               {"exists", exists},
               {"summary_html", markdown_to_html(linked)},
               {"summary_path", path_text(config->collated_summary_path())}});
}

}  // namespace

// The regex groups of the get_matching routes become req.matches[1] (the batch id) and
// req.matches[2] (the page) in the handlers.
void install_notes_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context) {
  app.get("/notes", "notes_page",
          [context](const httplib::Request& req, httplib::Response& res) { notes_page(*context, req, res); });
  app.get_matching(R"(/notes/([^/]+))", "note_page", "/notes",
                   [context](const httplib::Request& req, httplib::Response& res) { note_page(*context, req, res); });
  app.get_matching(
      R"(/notes/([^/]+)/photos/([0-9]+))", "note_photo", "/notes",
      [context](const httplib::Request& req, httplib::Response& res) { photo(*context, req, res, false); });
  app.get_matching(R"(/notes/([^/]+)/thumbs/([0-9]+))", "note_thumbnail", "/notes",
                   [context](const httplib::Request& req, httplib::Response& res) { photo(*context, req, res, true); });
  app.get("/summary", "summary_page",
          [context](const httplib::Request& req, httplib::Response& res) { summary_page(*context, req, res); });
}

}  // namespace pagelark

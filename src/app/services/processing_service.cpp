/*
 * Drives one upload from the posted files to a stored batch, and rebuilds the collated documents.
 * process_upload checks the files, then under the processing lock saves every original, splits new
 * digests from those the registry holds, has the processor read only the new images, writes
 * transcription and note, registers the digests, writes metadata and logs, and refreshes the
 * collation. An upload of only duplicates stops early with a metadata record and a log, without
 * calling the processor. Rebuild failures are caught and logged by refresh_failed, so a broken
 * rebuild never fails an upload that already wrote its batch.
 */
#include "app/services/processing_service.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>

#include "support/path_text.h"
#include "support/processing_lock.h"
#include "support/text.h"

namespace pagelark {
namespace {

const char* const NO_FILES = "Please choose at least one image to upload.";
const char* const UNSUPPORTED = "Unsupported image type. Please upload JPEG, PNG, or WEBP.";
const char* const PROCESSING_FAILED =
    "Note processing failed. Your images were saved. Please try again, or switch to practice mode in Settings.";
const char* const ALL_DUPLICATES = "These images were already uploaded before, so nothing new was processed.";
const char* const PROCESSED = "Upload completed and note processed successfully.";

bool contains(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Space is the one separator kept as is; other separators (Zs, Zl, Zp) and control, format,
// surrogate, private-use and unassigned code points are escaped by quoted_form. Values past
// 0x10FFFF are refused before utf8proc is asked.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

std::string mode_name(bool mock_mode) { return mock_mode ? "mock" : "openai"; }

}  // namespace

bool _is_supported(const UploadItem& item) {
  if (contains(SUPPORTED_CONTENT_TYPES, to_lower(item.content_type))) return true;
  return contains(SUPPORTED_EXTENSIONS, to_lower(file_suffix(item.filename)));
}

std::string quoted_form(std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  const bool has_single = chars.find(U'\'') != std::u32string::npos;
  const bool has_double = chars.find(U'"') != std::u32string::npos;
  // Example: it's becomes "it's" with nothing escaped; a text holding both quote kinds stays
  // single-quoted with \' for its single quotes. A double quote is never escaped, since double
  // quotes are chosen only for text without any.
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out(1, static_cast<char>(quote));
  for (char32_t cp : chars) {
    if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == quote && quote == U'\'') {
      out += "\\'";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      char escape[16];
      if (cp <= 0xFF) {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp <= 0xFFFF) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += escape;
    } else {
      append_utf8(out, cp);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

ProcessingService::ProcessingService(std::unique_ptr<StorageService> storage,
                                     std::unique_ptr<HashRegistry> hash_registry,
                                     std::unique_ptr<PromptLoader> prompt_loader,
                                     std::shared_ptr<ProcessorBase> processor, bool mock_mode,
                                     std::string summary_guidance)
    : storage_(std::move(storage)),
      hash_registry_(std::move(hash_registry)),
      prompt_loader_(std::move(prompt_loader)),
      processor_(std::move(processor)),
      mock_mode_(mock_mode),
      summary_guidance_(std::move(summary_guidance)),
      collation_(storage_->output_dir(), processor_, mock_mode_, storage_->clock()) {}

PromptSet ProcessingService::load_prompts() const {
  PromptSet prompts = prompt_loader_->load();
  // summary_guidance_ always replaces any user_guidance the loader returned, even when it is
  // empty.
  prompts["user_guidance"] = summary_guidance_;
  return prompts;
}

std::vector<std::string> ProcessingService::_build_log_lines(const std::string& timestamp, int64_t total_uploaded,
                                                             int64_t processed_new, int64_t skipped_duplicates,
                                                             const std::string& metadata_path) {
  return {timestamp + " Upload completed", "Total uploaded: " + std::to_string(total_uploaded),
          "Processed new: " + std::to_string(processed_new),
          "Skipped duplicates: " + std::to_string(skipped_duplicates), "Metadata path: " + metadata_path};
}

UploadResult ProcessingService::process_upload(const std::vector<UploadItem>& files, const std::string& user_agent) {
  // 1-3: the checks, before anything is stored.
  std::vector<const UploadItem*> kept;
  for (const auto& item : files) {
    // Items with an empty name or empty body are dropped silently; the upload fails with NO_FILES
    // only when none remain.
    if (!item.filename.empty() && !item.data.empty()) kept.push_back(&item);
  }
  if (kept.empty()) throw ProcessingServiceError(NO_FILES);
  // A single unsupported file rejects the whole upload, logged, before the lock is taken or
  // anything is saved.
  for (const UploadItem* item : kept) {
    if (!_is_supported(*item)) {
      storage_->append_app_log("Upload rejected: unsupported file=" + quoted_form(item->filename) +
                               " content_type=" + quoted_form(item->content_type));
      throw ProcessingServiceError(UNSUPPORTED);
    }
  }

  // Taken only after the checks, so rejected uploads never wait on a batch already running.
  const auto lock = take_processing_lock();
  const Clock& clock = storage_->clock();
  const int64_t total = static_cast<int64_t>(kept.size());
  const std::string batch_id = storage_->create_batch_id();
  storage_->append_app_log("Upload started batch=" + batch_id + " files=" + std::to_string(total));

  // 6: save every original; another service set may have registered
  // digests in the same file since this registry last looked.
  hash_registry_->merge_from_file();
  Json originals = Json::array();
  std::vector<std::string> new_digests;
  std::vector<std::filesystem::path> new_images;
  int64_t skipped = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // Pages are numbered from 1 in upload order. Every original is saved, duplicates included, and
    // each record gets the caller's user agent.
    Json record = storage_->save_original(batch_id, static_cast<int>(i + 1), kept[i]->filename, kept[i]->data);
    record["source_user_agent"] = user_agent;
    const std::string digest = record["sha256"];
    const std::string saved_path = record["saved_path"];
    originals.push_back(std::move(record));
    // A digest repeated within this same upload is not registered yet, so both copies count as new
    // and both go to the processor.
    if (hash_registry_->contains(digest)) {
      ++skipped;
    } else {
      new_digests.push_back(digest);
      new_images.emplace_back(saved_path);
    }
  }

  // No new image: no prompts are loaded, no processor is called, no digest is registered and no
  // rebuild runs; this record has no output_files or result.
  if (new_images.empty()) {
    storage_->write_processing_log(batch_id, {timestamp_full(clock.now()) + " Upload received: all duplicates",
                                              "Total uploaded: " + std::to_string(total),
                                              "OpenAI call skipped because no new images were found."});
    Json metadata = Json::object();
    metadata["batch_id"] = batch_id;
    metadata["created_at"] = timestamp_full(clock.now());
    metadata["mock_mode"] = mock_mode_;
    metadata["total_uploaded"] = total;
    metadata["processed_new"] = 0;
    metadata["skipped_duplicates"] = skipped;
    metadata["originals"] = std::move(originals);
    storage_->write_metadata(batch_id, metadata);
    storage_->append_app_log("Upload finished batch=" + batch_id +
                             " processed_new=0 skipped=" + std::to_string(skipped));
    return {batch_id, total, skipped, 0, ALL_DUPLICATES};
  }

  // Prompts are loaded only once there are new images; a load failure propagates unchanged, not as
  // ProcessingServiceError.
  const PromptSet prompts = load_prompts();
  const int64_t processed_new = static_cast<int64_t>(new_images.size());
  storage_->append_app_log("Processing batch=" + batch_id + " images=" + std::to_string(processed_new) +
                           " mode=" + mode_name(mock_mode_));
  ProcessorResult result;
  try {
    result = processor_->process(new_images, prompts);
  } catch (...) {
    const auto failure = std::current_exception();
    storage_->append_app_log("Processing failed batch=" + batch_id + " error=" + error_kind(failure) + ": " +
                             error_message(failure));
    throw ProcessingServiceError(PROCESSING_FAILED, failure);
  }

  // These shape checks throw ValueError and run before anything drawn from the result is written.
  if (!result.is_object() || !result.contains("raw_transcription")) {
    throw ValueError("The processor's result has no raw_transcription.");
  }
  if (!result["raw_transcription"].is_string()) throw ValueError("The processor's raw_transcription is not text.");
  const auto transcription_path =
      storage_->write_raw_transcription(batch_id, result["raw_transcription"].get<std::string>());
  const auto note_path = storage_->write_note_markdown(batch_id, result);
  // Registration comes after transcription and note are written, so a failure in those writes
  // leaves the photos counting as new; record_batch undoes this registration if the metadata write
  // fails.
  hash_registry_->register_many(new_digests);

  Json metadata = Json::object();
  metadata["batch_id"] = batch_id;
  metadata["created_at"] = timestamp_full(clock.now());
  metadata["mock_mode"] = mock_mode_;
  metadata["total_uploaded"] = total;
  metadata["processed_new"] = processed_new;
  metadata["skipped_duplicates"] = skipped;
  metadata["originals"] = std::move(originals);
  metadata["output_files"] = {{"raw_transcription", path_text(transcription_path)},
                              {"note_markdown", path_text(note_path)}};
  metadata["result"] = result;
  const auto metadata_path = record_batch(batch_id, metadata, new_digests);
  storage_->write_processing_log(
      batch_id, _build_log_lines(timestamp_full(clock.now()), total, processed_new, skipped, path_text(metadata_path)));
  storage_->append_app_log("Upload finished batch=" + batch_id + " processed_new=" + std::to_string(processed_new) +
                           " skipped=" + std::to_string(skipped));

  // Reuses this upload's prompt set and never throws, so a failed rebuild changes neither the
  // result nor its message.
  _refresh_collation(prompts);

  std::string message = PROCESSED;
  // Example: 3 files with 1 duplicate give the success sentence followed by " Skipped 1 duplicate
  // image(s)."
  if (skipped > 0) message += " Skipped " + std::to_string(skipped) + " duplicate image(s).";
  return {batch_id, total, skipped, processed_new, message};
}

std::filesystem::path ProcessingService::record_batch(const std::string& batch_id, const Json& metadata,
                                                     const std::vector<std::string>& new_digests) {
  try {
    return storage_->write_metadata(batch_id, metadata);
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      hash_registry_->unregister_many(new_digests);
    } catch (...) {
      // The disk that refused the record may refuse this too; the record's
      // failure is the one to report.
    }
    std::rethrow_exception(failure);
  }
}

RefreshOutcome ProcessingService::refresh_collation() {
  // Takes the lock itself, unlike _refresh_collation, which expects its caller, such as
  // process_upload, to hold it already.
  const auto lock = take_processing_lock();
  PromptSet prompts;
  try {
    prompts = load_prompts();
  } catch (...) {
    // A prompt load failure is reported as Failed, like any other rebuild failure.
    return refresh_failed(std::current_exception());
  }
  return _refresh_collation(prompts);
}

RefreshOutcome ProcessingService::_refresh_collation(const PromptSet& prompts) {
  try {
    const auto batches = collation_.list_processed_batches();
    // With no processed batch nothing is written and written stays empty.
    if (batches.empty()) return {RefreshOutcome::Kind::NothingToCollate, std::nullopt};
    return {RefreshOutcome::Kind::Written, collation_.write_collation(batches, prompts)};
  } catch (...) {
    return refresh_failed(std::current_exception());
  }
}

RefreshOutcome ProcessingService::refresh_failed(std::exception_ptr failure) const {
  try {
    storage_->append_app_log("Collation refresh failed error=" + error_kind(failure) + ": " + error_message(failure));
  } catch (...) {
    // The event log itself cannot be written; the outcome still says it.
  }
  return {RefreshOutcome::Kind::Failed, std::nullopt};
}

}  // namespace pagelark

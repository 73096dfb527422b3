// The upload pipeline: one upload (the files posted from the phone and the
// client's User-Agent) becomes a batch in the note store.
//
// It checks the files, saves every original with its digest, skips photos
// the duplicate registry already holds, has the processor read the new
// ones, writes the transcription, note, metadata record and processing log,
// registers the new digests and rebuilds the collated documents. Nothing is
// rolled back: a failed upload leaves what it had written.
//
// Thread-safety: uploads and rebuilds may be called from many threads and
// from several service sets at once. Each takes the process-wide processing
// lock from the moment it needs a batch id (or starts a rebuild) to its
// end, so batch ids, registry rewrites and the collated documents never
// race. The service owns its collaborators for its whole life.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/collation.h"
#include "app/services/hash_registry.h"
#include "app/services/processor_base.h"
#include "app/services/prompt_loader.h"
#include "app/services/storage.h"
#include "support/clock.h"

namespace pagelark {

inline const std::vector<std::string> SUPPORTED_CONTENT_TYPES = {"image/jpeg", "image/jpg", "image/png", "image/webp"};
inline const std::vector<std::string> SUPPORTED_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};

struct UploadItem {
  std::string filename;
  std::string content_type;
  std::string data;
};

struct UploadResult {
  std::string batch_id;
  int64_t total_uploaded = 0;
  int64_t skipped_duplicates = 0;
  int64_t processed_new = 0;
  std::string message;
};

// The failure of an upload that the user sees; its message is the sentence
// of the error page. For a processor failure, cause() holds that failure.
class ProcessingServiceError : public PagelarkError {
 public:
  explicit ProcessingServiceError(const std::string& message, std::exception_ptr cause = nullptr)
      : PagelarkError(message), cause_(std::move(cause)) {}
  const char* kind() const noexcept override { return "ProcessingServiceError"; }
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

struct RefreshOutcome {
  enum class Kind { Written, NothingToCollate, Failed };
  Kind kind = Kind::Failed;
  // Set for Written.
  std::optional<CollationWriteResult> written;
};

class ProcessingService {
 public:
  ProcessingService(std::unique_ptr<StorageService> storage, std::unique_ptr<HashRegistry> hash_registry,
                    std::unique_ptr<PromptLoader> prompt_loader, std::shared_ptr<ProcessorBase> processor,
                    bool mock_mode, std::string summary_guidance = "");

  // Throws ProcessingServiceError when no file is usable, a file is not a
  // supported image, or the processor fails; any other failure of a
  // collaborator propagates unchanged.
  UploadResult process_upload(const std::vector<UploadItem>& files, const std::string& user_agent);

  // Rebuilds both collated documents with a freshly loaded prompt set.
  // Never fails: a failure is logged and reported as Kind::Failed.
  RefreshOutcome refresh_collation();

  // The rebuild with a prompt set already loaded. REQUIRES: the caller holds
  // the processing lock.
  RefreshOutcome _refresh_collation(const PromptSet& prompts);
  // Writes the processed batch's metadata record. When that fails the
  // batch's digests, registered just before, are taken back out of the
  // registry, so the photos count as new when the user tries again.
  std::filesystem::path record_batch(const std::string& batch_id, const Json& metadata,
                                     const std::vector<std::string>& new_digests);

  static std::vector<std::string> _build_log_lines(const std::string& timestamp, int64_t total_uploaded,
                                                   int64_t processed_new, int64_t skipped_duplicates,
                                                   const std::string& metadata_path);

  const StorageService& storage() const { return *storage_; }
  const HashRegistry& hash_registry() const { return *hash_registry_; }
  const PromptLoader& prompt_loader() const { return *prompt_loader_; }
  const std::shared_ptr<ProcessorBase>& processor() const { return processor_; }
  const CollationService& collation() const { return collation_; }
  bool mock_mode() const { return mock_mode_; }
  const std::string& summary_guidance() const { return summary_guidance_; }

 private:
  PromptSet load_prompts() const;
  // Logs a rebuild's failure and reports it; never fails itself.
  RefreshOutcome refresh_failed(std::exception_ptr failure) const;

  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<HashRegistry> hash_registry_;
  std::unique_ptr<PromptLoader> prompt_loader_;
  std::shared_ptr<ProcessorBase> processor_;
  bool mock_mode_;
  std::string summary_guidance_;
  CollationService collation_;
};

// Whether an upload item is a supported image: its content type (lower-
// cased, compared whole) or else its file name's suffix.
bool _is_supported(const UploadItem& item);

// `text` in the quoted form of event lines: single quotes (double quotes
// when it holds a single quote and no double quote), backslash escapes for
// the quote, backslash, tab, LF, CR, and \xhh, \uhhhh or \Uhhhhhhhh for
// every other character that is not printable.
std::string quoted_form(std::string_view text);

}  // namespace pagelark

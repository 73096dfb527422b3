/*
 * Serves the landing page, the upload form and the upload itself, and holds the helpers every
 * route file uses: page rendering, form fields and the local-only checks. UploadRouteContext keeps
 * the renderer, the bound port and a mutex-guarded snapshot that pairs a configuration with its
 * processing service; a handler takes one snapshot and uses it throughout, while replace swaps in
 * a new pair. configure_upload_routes sets up the server (worker pool, TCP_NODELAY, body limit
 * with its 413 text) and installs every route set. The upload POST is streamed: receive_parts
 * collects the file parts, malformed bodies are refused, then upload_submit joins the pieces into
 * items for the processing service.
 */
#include "app/routes/upload.h"

#include "app/logging_config.h"
#include "app/routes/route_support.h"
#include "app/services/qr.h"
#include "support/path_text.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// Shown for any exception other than ProcessingServiceError, so its details never reach the page;
// the log gets only a fixed line.
const char* const UNEXPECTED_FAILURE = "Something went wrong while processing this upload. Please try again.";

// No local-only check here; is_local lets the template tell a request from this computer from one
// from another device.
void landing(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  const auto snapshot = context.snapshot();
  const AppConfig& config = *snapshot->config;
  // The summary= values come from the /summarize redirects; an unknown value gives an empty
  // message.
  const std::string state = req.has_param("summary") ? req.get_param_value("summary") : "";
  // With the error_code form a failing exists check reports false instead of throwing.
  std::error_code ec;
  render_page(context, res, "landing.html",
              {{"app_name", config.app_name},
               {"upload_url", config.upload_url()},
               {"qr_data_url", qr_data_url(config.upload_url())},
               {"output_dir", path_text(config.output_dir)},
               {"config_path", path_text(config.config_path)},
               {"mode_label", std::string(config.mock_mode ? "Mock Mode" : "OpenAI Mode")},
               {"needs_setup", config.mock_mode},
               {"master_summary_path", path_text(config.collated_summary_path())},
               {"all_notes_path", path_text(config.all_notes_path())},
               {"has_master_summary", fs::exists(config.collated_summary_path(), ec)},
               {"summary_message", summary_message(state)},
               {"is_local", _is_local_request(req)}});
}

// Unlike the local-only pages, the upload form runs no peer or Host check.
void upload_page(const UploadRouteContext& context, const httplib::Request&, httplib::Response& res) {
  render_page(context, res, "upload.html", {{"app_name", context.snapshot()->config->app_name}});
}

// The file parts of an upload, read as the body arrives: each part's bytes
// are collected in pieces and joined once, so a large upload is copied once
// rather than through the server's body, its parsed parts and the items.
struct ReceivedParts {
  // False when the body could not be read whole (too large, cut off, or not
  // valid multipart); the HTTP layer has then set the status.
  bool complete = true;
  // pieces hold a file part's bytes in arrival order and size is their total; a part not named
  // "files" keeps no bytes.
  struct Part {
    bool is_file_field = false;
    std::string filename, content_type;
    std::vector<std::string> pieces;
    size_t size = 0;
  };
  std::vector<Part> parts;
  // True as soon as any part is named "files", even an empty one; a form without one is refused
  // before upload_submit.
  bool has_files_field = false;
};

ReceivedParts receive_parts(const httplib::Request& req, const httplib::ContentReader& content_reader) {
  ReceivedParts received;
  if (!req.is_multipart_form_data()) {
    // A body that is not multipart is read and discarded, so complete still tells whether it
    // arrived within the limits; it yields no parts and is refused later.
    received.complete = content_reader([](const char*, size_t) { return true; });
    return received;
  }
  received.complete = content_reader(
      [&](const httplib::MultipartFormData& header) {
        ReceivedParts::Part part;
        // Only parts named "files" collect data; their filename and content type are kept raw
        // until upload_submit sanitizes them.
        part.is_file_field = header.name == "files";
        received.has_files_field = received.has_files_field || part.is_file_field;
        part.filename = header.filename;
        part.content_type = header.content_type;
        received.parts.push_back(std::move(part));
        return true;
      },
      [&](const char* data, size_t length) {
        // Data for a non-file part, or arriving before any header, is dropped while reading goes
        // on.
        if (received.parts.empty() || !received.parts.back().is_file_field) return true;
        auto& part = received.parts.back();
        part.pieces.emplace_back(data, length);
        part.size += length;
        return true;
      });
  return received;
}

void upload_submit(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res,
                   ReceivedParts received) {
  // Text from the client is decoded once here; bad bytes become U+FFFD.
  std::vector<UploadItem> items;
  for (auto& part : received.parts) {
    // A part with no filename or no bytes is skipped, such as an empty file input, which browsers
    // send with an empty filename.
    if (!part.is_file_field || part.filename.empty() || part.size == 0) continue;
    UploadItem item{sanitize_utf8(part.filename), sanitize_utf8(part.content_type), {}};
    // The full size is reserved once, then each piece is appended and released, so at most the
    // joined copy and the pieces not yet joined are held.
    item.data.reserve(part.size);
    for (auto& piece : part.pieces) {
      item.data += piece;
      // Swapping with an empty string frees the piece's buffer, which clear alone need not do.
      std::string().swap(piece);
    }
    items.push_back(std::move(item));
  }
  const std::string user_agent =
      req.has_header("User-Agent") ? sanitize_utf8(req.get_header_value("User-Agent")) : "unknown";

  // The snapshot is taken once: the upload ends on the service set it began
  // with, and its page names that set's folder even when the settings moved
  // the output folder meanwhile.
  const auto snapshot = context.snapshot();
  const auto& service = snapshot->processing_service;
  try {
    // items is empty when every file part was empty; what that means is left to the service.
    const UploadResult result = service->process_upload(items, user_agent);
    const auto& config = snapshot->config;
    render_page(context, res, "success.html",
                {{"message", result.message},
                 {"total_uploaded", result.total_uploaded},
                 {"processed_new", result.processed_new},
                 {"skipped_duplicates", result.skipped_duplicates},
                 {"batch_id", result.batch_id},
                 {"output_dir", path_text(config->output_dir)},
                 {"master_summary_path", path_text(config->collated_summary_path())},
                 {"upload_url", std::string("/upload")}});
  } catch (const ProcessingServiceError& e) {
    // A service error's text is meant for the user and is shown with status 400.
    render_page(context, res, "error.html",
                {{"message", std::string(e.what())}, {"upload_url", std::string("/upload")}}, 400);
  } catch (...) {
    // Takes a fresh snapshot, so the line goes to the current log folder, which may not be the one
    // the upload began with.
    append_event(context.snapshot()->config->logs_dir(), "Upload failed with an unexpected error.");
    render_page(context, res, "error.html",
                {{"message", std::string(UNEXPECTED_FAILURE)}, {"upload_url", std::string("/upload")}}, 500);
  }
}

bool is_loopback_host(const std::string& host_header) {
  std::string host = to_lower(host_header);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    // After the closing bracket only nothing, or a colon followed by digits, is allowed.
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    // An empty port, as in "localhost:", passes because there is no non-digit to find.
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

void render_page(const UploadRouteContext& context, httplib::Response& res, const std::string& name,
                 const TemplateValues& values, int status) {
  res.status = status;
  res.set_content(context.templates().render(name, values), "text/html; charset=utf-8");
  // no-store keeps rendered pages, which show folders and settings, out of every cache.
  res.set_header("Cache-Control", "no-store");
}

std::optional<std::string> form_field(const httplib::Request& req, const std::string& name) {
  // Query and URL-encoded values are checked before multipart parts; either way the value is
  // sanitized.
  if (req.has_param(name.c_str())) return sanitize_utf8(req.get_param_value(name.c_str()));
  if (auto it = req.files.find(name); it != req.files.end()) return sanitize_utf8(it->second.content);
  return std::nullopt;
}

bool refuse_local_only(const httplib::Request& req, httplib::Response& res, bool changes_state) {
  // The peer check runs first and answers with its own message.
  if (_local_only(req, res)) return true;
  const auto refuse = [&res](const char* sentence) {
    res.status = 403;
    res.set_content(sentence, "text/plain; charset=utf-8");
    return true;
  };
  // A request without a Host header passes this check.
  if (req.has_header("Host") && !is_loopback_host(req.get_header_value("Host"))) {
    return refuse("This page answers only at http://127.0.0.1 or http://localhost on this computer.");
  }
  if (!changes_state) return false;
  // Only the exact value "cross-site" is refused; same-origin, same-site, none or an absent header
  // pass.
  const bool cross_site = req.get_header_value("Sec-Fetch-Site") == "cross-site";
  const bool other_origin =
      req.has_header("Origin") &&
      (!req.has_header("Host") || req.get_header_value("Origin") != "http://" + req.get_header_value("Host"));
  if (cross_site || other_origin) {
    return refuse(
        "This request came from another web site, so it was refused. Use the app's own pages to make "
        "changes.");
  }
  return false;
}

UploadRouteContext::UploadRouteContext(AppConfig config, std::shared_ptr<TemplateRenderer> templates,
                                       std::shared_ptr<ProcessingService> processing_service, int64_t bound_port)
    : templates_(std::move(templates)), bound_port_(bound_port == 0 ? config.port : bound_port) {
  // Goes through replace, so the first snapshot is built exactly as later ones are.
  replace(std::move(config), std::move(processing_service));
}

// The lock covers only the pointer copy; a caller's snapshot stays valid after a later replace.
std::shared_ptr<const UploadRouteContext::Snapshot> UploadRouteContext::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

void UploadRouteContext::replace(AppConfig config, std::shared_ptr<ProcessingService> processing_service) {
  // The snapshot is built before the lock is taken, so the lock is held only for the pointer
  // assignment.
  auto next = std::make_shared<Snapshot>();
  next->config = std::make_shared<const AppConfig>(std::move(config));
  next->processing_service = std::move(processing_service);
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = std::move(next);
}

std::string summary_message(const std::string& state) {
  if (state == "updated") return "Master summary updated.";
  if (state == "none") return "Nothing to summarize yet. Upload some photos first.";
  if (state == "failed") {
    return "The master summary could not be rebuilt right now. Your notes are still safe; check the Logs page.";
  }
  // An empty or unknown state gives no message.
  return "";
}

bool _is_local_request(const httplib::Request& request) {
  const std::string& peer = request.remote_addr;
  // Only these three exact spellings of the peer address count as local.
  return peer == "::1" || peer == "127.0.0.1" || peer == "localhost";
}

bool _local_only(const httplib::Request& request, httplib::Response& response) {
  if (_is_local_request(request)) return false;
  response.status = 403;
  response.set_content(LOCAL_ONLY_MESSAGE, "text/plain; charset=utf-8");
  return true;
}

void configure_upload_routes(HttpApp& app, std::shared_ptr<UploadRouteContext> context, size_t max_request_bytes) {
  httplib::Server& server = app.server();
  // Each server gets a pool of HTTP_WORKER_THREADS threads, created by httplib through this
  // factory.
  server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_WORKER_THREADS); };
  // Responses go out as headers and body in separate writes; without this,
  // Nagle's algorithm and delayed ACKs add tens of milliseconds to each one.
  server.set_tcp_nodelay(true);
  // httplib answers a body over this limit with 413, which the error handler below fills with its
  // text.
  server.set_payload_max_length(max_request_bytes);
  // The shift gives whole MiB rounded down: 52428800 bytes shows as 50.
  const std::string too_large = "This upload is too large (the limit is " + std::to_string(max_request_bytes >> 20) +
                                " MiB). Please send fewer photos at a time.";
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([too_large](const httplib::Request&, httplib::Response& res) {
        // Every other error status keeps httplib's own handling.
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(too_large, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Adapts the handlers in this file that take a const context; the other route sets install their
  // own lambdas.
  const auto bind = [context](void (*handler)(const UploadRouteContext&, const httplib::Request&, httplib::Response&)) {
    return [context, handler](const httplib::Request& req, httplib::Response& res) { handler(*context, req, res); };
  };
  app.get("/", "landing", bind(landing));
  install_settings_routes(app, context);
  install_logs_routes(app, context);
  install_notes_routes(app, context);
  app.get("/upload", "upload_page", bind(upload_page));
  app.post_streaming(
      "/upload", "upload_submit",
      [context](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content_reader) {
        ReceivedParts received = receive_parts(req, content_reader);
        if (!received.complete) {
          // A status of 400 or more already set by httplib, such as 413, is kept; anything lower
          // becomes 400.
          if (res.status < 400) res.status = 400;
          return;
        }
        // A form without any `files` part is malformed: refused
        // before the handler.
        if (!received.has_files_field) {
          res.status = 400;
          res.set_content("The upload form is incomplete: it has no files field.", "text/plain; charset=utf-8");
          return;
        }
        // Moved, so the received piece buffers reach upload_submit without a copy.
        upload_submit(*context, req, res, std::move(received));
      });
}

}  // namespace pagelark

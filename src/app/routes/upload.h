// Every HTTP route of the program and the state they share.
//
// UploadRouteContext holds the configuration and the processing service in
// effect as one immutable snapshot, swapped whole when the settings change,
// so a handler that takes the snapshot once sees a matching pair for its
// whole run. The template renderer and the bound port never change.
// configure_upload_routes() installs the route set on the application;
// handlers run on the server's worker threads.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/services/processing_service.h"
#include "support/http_app.h"
#include "support/templates.h"

namespace pagelark {

// The largest request the server reads (a phone's batch of photos never
// comes near it); larger ones get 413.
inline constexpr size_t MAX_REQUEST_BYTES = size_t{1} << 30;

// Worker threads of the HTTP server. Each running upload holds one for as
// long as the model works, and each open keep-alive connection holds one,
// so there are enough that pages still answer at once while many uploads
// wait on a slow model.
inline constexpr size_t HTTP_WORKER_THREADS = 48;

inline constexpr const char* LOCAL_ONLY_MESSAGE = "This page is only available on the Mac running the app.";

class UploadRouteContext {
 public:
  struct Snapshot {
    std::shared_ptr<const AppConfig> config;
    std::shared_ptr<ProcessingService> processing_service;
  };

  // `bound_port` 0 means the configuration's port.
  UploadRouteContext(AppConfig config, std::shared_ptr<TemplateRenderer> templates,
                     std::shared_ptr<ProcessingService> processing_service, int64_t bound_port = 0);

  // The configuration and service in effect, as one consistent pair.
  std::shared_ptr<const Snapshot> snapshot() const;
  const TemplateRenderer& templates() const { return *templates_; }
  int64_t bound_port() const { return bound_port_; }

  // Puts a new configuration and service in place of the old pair. Handlers
  // already running keep the pair they took.
  void replace(AppConfig config, std::shared_ptr<ProcessingService> processing_service);

 private:
  std::shared_ptr<TemplateRenderer> templates_;
  int64_t bound_port_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
};

// Installs every route of the program on `app`, bound to `context`, and the
// HTTP layer's limits and worker pool: requests larger than
// `max_request_bytes` get 413. Call once, before serving; then
// app.finish_routes().
void configure_upload_routes(HttpApp& app, std::shared_ptr<UploadRouteContext> context,
                             size_t max_request_bytes = MAX_REQUEST_BYTES);

// True when the request comes from the computer itself (peer 127.0.0.1,
// ::1 or "localhost"); no header is consulted.
bool _is_local_request(const httplib::Request& request);

// For a request that is not local: fills `response` with the 403 answer and
// returns true. For a local one: returns false and leaves it alone.
bool _local_only(const httplib::Request& request, httplib::Response& response);

// The home page's message for a `summary` query value.
std::string summary_message(const std::string& state);

// Builds a service set for `config` and puts both into the context. When
// building fails the failure propagates and the context keeps the pair it
// had, so the running program stays usable on its previous settings.
void _apply_config(UploadRouteContext& context, const AppConfig& config);

// The twelve values of settings.html for `config`; after a refused save the
// echoes replace the configuration's output folder, port and guidance.
struct SettingsEchoes {
  std::string output_dir;
  std::string port;
  std::string summary_guidance;
};
TemplateValues _settings_context(const UploadRouteContext& context, const AppConfig& config,
                                 const std::string& message = "", const std::string& error = "",
                                 const std::optional<SettingsEchoes>& echoes = std::nullopt);

// Whether the page's port text means a port other than the bound one.
bool port_pending(const std::string& port_text, int64_t bound_port);

}  // namespace pagelark

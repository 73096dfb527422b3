// The logs page, its clear command and the summary command: for the
// computer itself only.
#include "app/logging_config.h"
#include "app/routes/route_support.h"
#include "support/path_text.h"

namespace pagelark {
namespace {

void logs_page(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  // Viewing changes nothing, so only the peer and Host checks run here; the Origin and
  // Sec-Fetch-Site checks are skipped.
  if (refuse_local_only(req, res, false)) return;
  // Copying the config pointer keeps this configuration alive for the whole render, even if the
  // settings replace the snapshot meanwhile.
  const auto config = context.snapshot()->config;
  render_page(context, res, "logs.html",
              {{"app_name", config->app_name},
               {"log_text", read_recent(config->logs_dir())},
               {"log_path", path_text(config->app_log_path())}});
}

void logs_clear(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  // Clearing changes state, so requests from another site are refused as well, before anything is
  // removed.
  if (refuse_local_only(req, res, true)) return;
  const auto config = context.snapshot()->config;
  clear(config->logs_dir());
  // Written after the clear, so the emptied log starts with a record that it was cleared.
  append_event(config->logs_dir(), "Logs cleared from the Logs page.");
  // 303 makes the browser follow with a GET, so reloading the logs page does not post the clear
  // again.
  res.set_redirect("/logs", 303);
}

void summarize_all(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  if (refuse_local_only(req, res, true)) return;
  const RefreshOutcome outcome = context.snapshot()->processing_service->refresh_collation();
  // Each outcome becomes a summary= value that the landing page turns into its message through
  // summary_message.
  switch (outcome.kind) {
    case RefreshOutcome::Kind::Written:
      res.set_redirect("/?summary=updated", 303);
      break;
    case RefreshOutcome::Kind::NothingToCollate:
      res.set_redirect("/?summary=none", 303);
      break;
    case RefreshOutcome::Kind::Failed:
      res.set_redirect("/?summary=failed", 303);
      break;
  }
}

}  // namespace

// Each lambda holds its own copy of the shared context pointer, so the context lives as long as
// any installed handler.
void install_logs_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context) {
  app.get("/logs", "logs_page",
          [context](const httplib::Request& req, httplib::Response& res) { logs_page(*context, req, res); });
  app.post("/logs/clear", "logs_clear",
           [context](const httplib::Request& req, httplib::Response& res) { logs_clear(*context, req, res); });
  app.post("/summarize", "summarize_all",
           [context](const httplib::Request& req, httplib::Response& res) { summarize_all(*context, req, res); });
}

}  // namespace pagelark

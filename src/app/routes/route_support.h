// Helpers shared by the handlers of the route set: rendering a page and the
// protections of the local-only routes. Internal to the routes module.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "app/routes/upload.h"

namespace pagelark {

void render_page(const UploadRouteContext& context, httplib::Response& res, const std::string& name,
                 const TemplateValues& values, int status = 200);

// A form field from a URL-encoded or a multipart body; nullopt when absent.
std::optional<std::string> form_field(const httplib::Request& req, const std::string& name);

// Everything a local-only route checks before it does anything: the peer
// (the only check the pages were first designed with), then the Host header
// (a name re-pointed at 127.0.0.1 must not read these pages), then, for a
// request that changes something, Origin and Sec-Fetch-Site (another web
// site open in the user's browser must not post to them). Fills `res` with
// the 403 answer and returns true when the request is refused.
bool refuse_local_only(const httplib::Request& req, httplib::Response& res, bool changes_state);

void install_settings_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context);
void install_logs_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context);
void install_notes_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context);

}  // namespace pagelark

// Assembly of the web application: create_app() builds the template
// renderer, writes the start event, creates the HTTP application and mounts
// the static assets.
//
// The Application owns everything the running server uses; it must outlive
// serving. Built once per start, on the launcher's thread, before the first
// request is accepted.
#pragma once

#include <memory>

#include "app/config.h"
#include "support/http_app.h"
#include "support/templates.h"

namespace pagelark {

struct Application {
  std::unique_ptr<HttpApp> http;
  std::shared_ptr<TemplateRenderer> templates;
};

// "App started mode={mode} port={port} output_dir={output_dir}".
std::string start_event(const AppConfig& config);

// Builds the application for `config`. Failures (a missing resource folder,
// an unwritable event log) propagate; the start event is written only when
// everything before it succeeded.
Application create_app(const AppConfig& config);

}  // namespace pagelark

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
#include "app/routes/upload.h"
#include "app/services/processing_service.h"
#include "support/http_app.h"
#include "support/templates.h"

namespace pagelark {

struct Application {
  std::unique_ptr<HttpApp> http;
  std::shared_ptr<TemplateRenderer> templates;
  std::shared_ptr<UploadRouteContext> context;
};

// The model OpenAI mode asks for: PAGELARK_OPENAI_MODEL when set and not
// empty (for OpenAI-compatible servers), else the default.
std::string openai_model();

// The service set for `config`: note store, duplicate registry, prompt
// loader, processor (practice or OpenAI) and the pipeline that owns them.
// Failures of any constructor propagate (a store folder that cannot be
// made, a registry file that cannot be read).
std::shared_ptr<ProcessingService> build_processing_service(const AppConfig& config);

// "App started mode={mode} port={port} output_dir={output_dir}".
std::string start_event(const AppConfig& config);

// Builds the application for `config`. Failures (a missing resource folder,
// an unwritable event log) propagate; the start event is written only when
// everything before it succeeded.
Application create_app(const AppConfig& config);

}  // namespace pagelark

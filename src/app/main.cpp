/*
 * Assembles the running application from one AppConfig. create_app checks the resource folders,
 * then makes the template renderer and the processing service, and writes the start event. Only
 * then does it create the HTTP application, mount /static, build the upload context and register
 * its routes, finishing the shared RouteTable last. build_processing_service hands ownership of
 * the store, registry, prompt loader and processor to one ProcessingService, choosing
 * MockProcessor or OpenAIProcessor from mock_mode.
 */
#include "app/main.h"

#include "app/logging_config.h"
#include "app/resources.h"
#include "app/services/mock_processor.h"
#include "app/services/openai_processor.h"
#include "support/path_text.h"

namespace pagelark {

std::string start_event(const AppConfig& config) {
  return std::string("App started mode=") + (config.mock_mode ? "mock" : "openai") +
         " port=" + std::to_string(config.port) + " output_dir=" + path_text(config.output_dir);
}

std::string openai_model() {
  const std::string chosen = env_trimmed("PAGELARK_OPENAI_MODEL");
  // A whitespace-only variable trims to empty and so also selects DEFAULT_MODEL.
  return chosen.empty() ? DEFAULT_MODEL : chosen;
}

std::shared_ptr<ProcessingService> build_processing_service(const AppConfig& config) {
  auto storage = std::make_unique<StorageService>(config.output_dir);
  auto registry = std::make_unique<HashRegistry>(config.hash_registry_path());
  auto prompt_loader = std::make_unique<PromptLoader>();
  std::shared_ptr<ProcessorBase> processor;
  if (config.mock_mode) {
    processor = std::make_shared<MockProcessor>();
  } else {
    processor = std::make_shared<OpenAIProcessor>(config.openai_api_key, nullptr, openai_model());
  }
  return std::make_shared<ProcessingService>(std::move(storage), std::move(registry), std::move(prompt_loader),
                                             std::move(processor), config.mock_mode, config.summary_guidance);
}

Application create_app(const AppConfig& config) {
  verify_resources();
  auto routes = std::make_shared<RouteTable>();
  Application app;
  // The renderer gets the same RouteTable that the HTTP application fills below.
  app.templates = std::make_shared<TemplateRenderer>(templates_dir(), routes);
  auto service = build_processing_service(config);

  append_event(config.logs_dir(), start_event(config));

  app.http = std::make_unique<HttpApp>(routes);
  app.http->mount_static("/static", static_dir(), "static");
  app.context = std::make_shared<UploadRouteContext>(config, app.templates, std::move(service));
  configure_upload_routes(*app.http, app.context);
  app.http->finish_routes();
  return app;
}

}  // namespace pagelark

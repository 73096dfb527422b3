#include "app/main.h"

#include "app/logging_config.h"
#include "app/resources.h"
#include "support/path_text.h"

namespace pagelark {

std::string start_event(const AppConfig& config) {
  return std::string("App started mode=") + (config.mock_mode ? "mock" : "openai") +
         " port=" + std::to_string(config.port) + " output_dir=" + path_text(config.output_dir);
}

Application create_app(const AppConfig& config) {
  verify_resources();
  auto routes = std::make_shared<RouteTable>();
  Application app;
  app.templates = std::make_shared<TemplateRenderer>(templates_dir(), routes);

  append_event(config.logs_dir(), start_event(config));

  app.http = std::make_unique<HttpApp>(routes);
  app.http->mount_static("/static", static_dir(), "static");
  app.http->finish_routes();
  return app;
}

}  // namespace pagelark

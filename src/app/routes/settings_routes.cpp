// The settings page: GET and POST /settings, for the computer itself only.
#include <cstdlib>
#include <system_error>

#include "app/logging_config.h"
#include "app/main.h"
#include "app/routes/route_support.h"
#include "support/path_text.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

// The start of every OpenAI secret API key.
const char* const OPENAI_KEY_PREFIX = "sk-";

// An empty string is not all digits, and a sign is not a digit, so "" and "+80" both fail here.
bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void settings_page(const UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  if (refuse_local_only(req, res, false)) return;
  // The GET shows the saved configuration with no message, error or echoed values.
  render_page(context, res, "settings.html", _settings_context(context, *context.snapshot()->config));
}

// The first failed check's message, or "" when every check passes. Check 5
// creates the output folder.
std::string first_failed_check(bool openai, const std::string& key, const std::string& port_text,
                               const std::string& output_text) {
  // Checks run in order and stop at the first failure; in mock mode both key checks are skipped.
  if (openai && key.empty()) return "Paste an OpenAI API key to use real note processing.";
  if (openai && key.rfind(OPENAI_KEY_PREFIX, 0) != 0) {
    return std::string("That does not look like an OpenAI API key. OpenAI keys start with ") + OPENAI_KEY_PREFIX +
           ". Check that you pasted it into the OpenAI API key box.";
  }
  // One leading + or - is allowed, so "-80" passes here and is turned away by the range check with
  // the range message instead.
  const bool signed_digits =
      all_digits(port_text) || ((port_text[0] == '+' || port_text[0] == '-') && all_digits(port_text.substr(1)));
  if (!signed_digits) return "Server port must be a whole number, like 8765.";
  const auto port = parse_whole_number(port_text);
  // A number parse_whole_number cannot read also gets the range message.
  if (!port || *port < 1024 || *port > 65535) return "Server port must be between 1024 and 65535.";
  std::error_code ec;
  const fs::path folder = normalized_path(expand_home(output_text));
  // The error_code form keeps a failure from throwing; an existing folder passes, and the folder
  // is created during checking, before anything is saved.
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) return "That output folder could not be created. Please pick another location.";
  return "";
}

void settings_submit(UploadRouteContext& context, const httplib::Request& req, httplib::Response& res) {
  const auto mode = form_field(req, "mode");
  // Because this comes first, a form without mode answers 400 even where the local-only checks
  // would answer 403.
  if (!mode) {  // malformed: refused before anything else
    res.status = 400;
    res.set_content("The settings form is incomplete: it has no mode field.", "text/plain; charset=utf-8");
    return;
  }
  if (refuse_local_only(req, res, true)) return;

  const auto current = context.snapshot()->config;
  // Any mode value other than "openai" means mock mode; !openai is what is saved as the mock flag.
  const bool openai = *mode == "openai";
  std::string key = trim(form_field(req, "openai_api_key").value_or(""));
  // Blank fields keep the current values, so an empty key box keeps the saved key.
  if (key.empty()) key = current->openai_api_key;
  std::string output_text = trim(form_field(req, "output_dir").value_or(""));
  if (output_text.empty()) output_text = path_text(current->output_dir);
  std::string port_text = trim(form_field(req, "port").value_or(""));
  if (port_text.empty()) port_text = std::to_string(current->port);
  // Guidance has no fallback: an empty box saves empty guidance.
  const std::string guidance = trim(form_field(req, "summary_guidance").value_or(""));

  // On failure the typed values are echoed back with status 400 so the user keeps what they
  // entered.
  if (const std::string error = first_failed_check(openai, key, port_text, output_text); !error.empty()) {
    render_page(context, res, "settings.html",
                _settings_context(context, *current, "", error, SettingsEchoes{output_text, port_text, guidance}), 400);
    return;
  }

  // Normalized the same way as in the check, so the folder saved is the folder that was created.
  const fs::path output_dir = normalized_path(expand_home(output_text));
  // The check has already parsed this text, so dereferencing the result here cannot meet an empty
  // optional.
  save_user_settings(current->config_path, !openai, key, output_dir, *parse_whole_number(port_text), guidance);
  // The page is then built from the configuration as read back from the file, not from the form
  // values.
  const AppConfig reloaded = load_config(current->config_path);
  _apply_config(context, reloaded);
  append_event(reloaded.logs_dir(), std::string("Settings saved mode=") + (reloaded.mock_mode ? "mock" : "openai") +
                                        " output_dir=" + path_text(reloaded.output_dir) +
                                        " port=" + std::to_string(reloaded.port));
  std::string message = "Settings saved. You can upload notes now.";
  // The server keeps the port it bound; a different saved port only applies on the next start.
  if (reloaded.port != context.bound_port()) {
    message += " The new port (" + std::to_string(reloaded.port) + ") takes effect the next time you open the app.";
  }
  render_page(context, res, "settings.html", _settings_context(context, reloaded, message));
}

}  // namespace

// Text with a sign or non-digits is never pending, and digits that fail to parse count as pending;
// "8766" against bound 8765 is pending, "8765" is not.
bool port_pending(const std::string& port_text, int64_t bound_port) {
  const std::string text = trim(port_text);
  if (!all_digits(text)) return false;
  const auto port = parse_whole_number(text);
  return !port || *port != bound_port;
}

TemplateValues _settings_context(const UploadRouteContext& context, const AppConfig& config, const std::string& message,
                                 const std::string& error, const std::optional<SettingsEchoes>& echoes) {
  TemplateValues values;
  values["app_name"] = config.app_name;
  values["mock_mode"] = config.mock_mode;
  values["has_api_key"] = !config.openai_api_key.empty();
  // Echoes exist only after a failed submit, so the form shows the rejected text instead of the
  // saved value.
  values["output_dir"] = echoes ? echoes->output_dir : path_text(config.output_dir);
  if (echoes) {
    values["port"] = echoes->port;
  } else {
    values["port"] = config.port;
  }
  values["bound_port"] = context.bound_port();
  // Computed from the same text that fills the port box.
  values["port_pending"] = port_pending(echoes ? echoes->port : std::to_string(config.port), context.bound_port());
  values["config_path"] = path_text(config.config_path);
  values["summary_guidance"] = echoes ? echoes->summary_guidance : config.summary_guidance;
  // Only whether the variable is set is reported, never its value.
  values["mock_override_env"] = env_value("PAGELARK_MOCK_MODE").has_value();
  values["openai_model"] = openai_model();
  values["message"] = message;
  values["error"] = error;
  return values;
}

void _apply_config(UploadRouteContext& context, const AppConfig& config) {
  // Built before anything is replaced: a set that cannot be built leaves the
  // context with the configuration and service it had.
  auto service = build_processing_service(config);
  // Config and service are swapped together under one lock, so a request sees either the old pair
  // or the new pair.
  context.replace(config, std::move(service));
}

void install_settings_routes(HttpApp& app, const std::shared_ptr<UploadRouteContext>& context) {
  app.get("/settings", "settings_page",
          [context](const httplib::Request& req, httplib::Response& res) { settings_page(*context, req, res); });
  app.post("/settings", "settings_submit",
           [context](const httplib::Request& req, httplib::Response& res) { settings_submit(*context, req, res); });
}

}  // namespace pagelark

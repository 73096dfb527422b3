/*
 * Renders named mustache templates from one folder. render_each checks the name, loads the text
 * and checks its triple-brace tags against every row. It then parses the text once and builds
 * shared data holding the route URLs and lazily loaded partials. Each row is rendered from a copy
 * of that data with its own converted values laid on top; render is the one-row case.
 */
#include "support/templates.h"

#include <kainjow/mustache.hpp>

#include "support/atomic_file.h"
#include "support/http_app.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;
namespace {

std::string load_template(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception& e) {
    throw TemplateError(std::string("Cannot load page template: ") + e.what());
  }
}

// Every {{{name}}} must name a TrustedHtml value; {{&name}} is never used.
void check_unescaped(const std::string& text, const std::string& name, const TemplateValues& values) {
  // Ampersand tags are refused outright, and triple-brace tags are checked key by key. Example:
  // {{{ body }}} passes only when values holds "body" as TrustedHtml; the spaces are trimmed.
  if (text.find("{{&") != std::string::npos) {
    throw TemplateError("Page template " + name + " asks for unescaped output, which is not allowed");
  }
  for (size_t at = text.find("{{{"); at != std::string::npos; at = text.find("{{{", at + 3)) {
    const size_t end = text.find("}}}", at);
    const std::string key = end == std::string::npos ? "" : trim(text.substr(at + 3, end - at - 3));
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<TrustedHtml>(it->second)) {
      throw TemplateError("Page template " + name + " asks for unescaped output of " + key +
                          ", which is not trusted HTML");
    }
  }
}

mustache::data to_data(const TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    // An empty text is false in a section ({{#message}}...{{/message}}), as
    // in other mustache implementations, and still inserts nothing.
    if (text->empty()) return mustache::data(false);
    return mustache::data(sanitize_utf8(*text));
  }
  if (const auto* number = std::get_if<int64_t>(&value)) return mustache::data(std::to_string(*number));
  if (const auto* html = std::get_if<TrustedHtml>(&value)) return mustache::data(html->html);
  return mustache::data(std::get<bool>(value));
}

}  // namespace

TemplateRenderer::TemplateRenderer(fs::path templates_dir, std::shared_ptr<const RouteTable> routes)
    : templates_dir_(std::move(templates_dir)), routes_(std::move(routes)) {}

std::string TemplateRenderer::render(const std::string& name, const TemplateValues& values) const {
  return render_each(name, {values}).front();
}

std::vector<std::string> TemplateRenderer::render_each(const std::string& name,
                                                       const std::vector<TemplateValues>& rows) const {
  // Refusing slashes and a leading dot restricts the name to a plain file directly inside the
  // templates folder; "../x" and ".hidden" are both refused.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') {
    throw TemplateError("Invalid page template name: " + name);
  }
  const std::string text = load_template(templates_dir_ / name);
  // Every row is checked before any rendering, so one bad row fails the whole list and nothing is
  // produced.
  for (const auto& values : rows) check_unescaped(text, name, values);
  mustache::mustache page(text);
  if (!page.is_valid()) throw TemplateError("Page template " + name + " is malformed: " + page.error_message());

  mustache::data common;
  mustache::data urls;
  if (routes_) {
    for (const auto& [route, path] : routes_->paths()) urls.set(route, path);
  }
  common.set("url", urls);
  std::error_code ec;
  // The folder is listed only when the text holds a partial tag. A listing error ends the scan
  // quietly, keeping the partials found so far.
  const bool uses_partials = text.find("{{>") != std::string::npos;
  for (auto entry = fs::directory_iterator(uses_partials ? templates_dir_ : fs::path(), ec);
       uses_partials && !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    const std::string file = entry->path().filename().string();
    // Example: "_row.html" registers the partial "row"; the size check ensures the name is not
    // empty once "_" and ".html" are stripped.
    if (file.size() > 6 && file.front() == '_' && entry->path().extension() == ".html") {
      const fs::path path = entry->path();
      const std::string partial_name = file.substr(1, file.size() - 6);
      common.set(
          partial_name, mustache::partial([path] {
            std::string partial = load_template(path);
            if (partial.find("{{{") != std::string::npos || partial.find("{{&") != std::string::npos) {
              throw TemplateError("Partial " + path.string() + " asks for unescaped output, which is not allowed");
            }
            return partial;
          }));
    }
  }
  std::vector<std::string> html;
  html.reserve(rows.size());
  for (const auto& values : rows) {
    // Each row starts from a copy of the shared data, so a row key can shadow "url" or a partial
    // without affecting later rows.
    mustache::data data = common;
    for (const auto& [key, value] : values) data.set(key, to_data(value));
    html.push_back(page.render(data));
    // Errors during rendering show only through the page's validity, so it is checked after every
    // row.
    if (!page.is_valid()) throw TemplateError("Page template " + name + " failed: " + page.error_message());
  }
  return html;
}

}  // namespace pagelark

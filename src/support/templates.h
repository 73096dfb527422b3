// The page template renderer: named mustache templates from the templates
// folder, filled from a map of texts, integers and booleans.
//
// An empty text counts as false in sections, so {{#message}}...{{/message}}
// shows only a message that is there. Every inserted value is HTML-escaped,
// except TrustedHtml (HTML the program made itself, such as safely rendered
// Markdown), which a template inserts with {{{name}}}. A template that asks
// for unescaped output ({{{x}}} or {{&x}}) of anything else is refused, so no
// outside value can become markup.
// Each page also gets `url`, the address of every route by its route name
// ({{url.upload_page}}, and {{url.static}} for the static mount), and the
// partials in files named "_name.html" ({{> name}}).
// Thread-safe: templates are read and parsed on every render, so the
// renderer has no mutable state, and a changed template shows at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/errors.h"
#include "support/markdown.h"

namespace pagelark {

class RouteTable;

PAGELARK_ERROR_KIND(TemplateError, PagelarkError);

using TemplateValue = std::variant<std::string, int64_t, bool, TrustedHtml>;
using TemplateValues = std::map<std::string, TemplateValue>;

class TemplateRenderer {
 public:
  // REQUIRES: `routes` outlives the renderer and is complete before the
  // first render (it is read, never written, while rendering).
  TemplateRenderer(std::filesystem::path templates_dir, std::shared_ptr<const RouteTable> routes);

  // The filled page. Throws TemplateError when the template is missing,
  // unreadable, malformed, or asks for unescaped output of a value that is
  // not TrustedHtml.
  std::string render(const std::string& name, const TemplateValues& values) const;

  // The template filled once for every entry of `rows`, with one load and
  // parse for the whole list (the rows of a listing page).
  std::vector<std::string> render_each(const std::string& name, const std::vector<TemplateValues>& rows) const;

  const std::filesystem::path& templates_dir() const { return templates_dir_; }

 private:
  std::filesystem::path templates_dir_;
  std::shared_ptr<const RouteTable> routes_;
};

}  // namespace pagelark

/*
 * Writes small templates into a temporary folder and renders them through TemplateRenderer,
 * checking partials, route addresses, HTML escaping, sections and inverted sections, and the
 * templates and names it refuses with TemplateError.
 */
#include "support/templates.h"

#include <gtest/gtest.h>

#include "support/http_app.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
using testing::write_text;

TEST(Templates, EscapesValuesAndBuildsRouteAddresses) {
  testing::TempDir dir;
  auto routes = std::make_shared<RouteTable>();
  routes->add("upload_page", "/upload");
  routes->add("static", "/static");
  // The partial named "head" comes from "_head.html", and {{url.static}} is filled from the route
  // table, so the output starts with "/static/style.css".
  write_text(dir / "_head.html", "<link href=\"{{url.static}}/style.css\">");
  write_text(dir / "page.html",
             "{{> head}}<a href=\"{{url.upload_page}}\">{{label}}</a> {{count}}{{#flag}} on{{/flag}}"
             "{{^off}} off{{/off}}");
  TemplateRenderer renderer(dir.path(), routes);
  const std::string html =
      renderer.render("page.html", {{"label", std::string("<script>\"x\" & 'y'</script>")},
                                    {"count", int64_t{42}},
                                    {"flag", true},
                                    {"off", false}});
  // All five of < > " & ' are escaped in the label, 42 prints as is, true shows " on" and false
  // shows the inverted " off".
  EXPECT_EQ(html,
            "<link href=\"/static/style.css\"><a href=\"/upload\">"
            "&lt;script&gt;&quot;x&quot; &amp; &apos;y&apos;&lt;/script&gt;</a> 42 on off");
  write_text(dir / "message.html", "[{{#m}}<p>{{m}}</p>{{/m}}{{^m}}none{{/m}}]");
  // An empty string counts as false, so only the inverted branch renders.
  EXPECT_EQ(renderer.render("message.html", {{"m", std::string("")}}), "[none]");
  EXPECT_EQ(renderer.render("message.html", {{"m", std::string("hi")}}), "[<p>hi</p>]");
  // Ill-formed bytes from outside are shown as U+FFFD, never passed through.
  EXPECT_NE(renderer.render("page.html", {{"label", std::string("bad\xff")}}).find("bad\xef\xbf\xbd"),
            std::string::npos);
}

TEST(Templates, RefusesMissingMalformedAndUnescapedTemplates) {
  testing::TempDir dir;
  write_text(dir / "raw.html", "{{{value}}}");
  write_text(dir / "amp.html", "{{&value}}");
  write_text(dir / "broken.html", "{{#open}}");
  TemplateRenderer renderer(dir.path(), std::make_shared<RouteTable>());
  // Triple braces and the ampersand form print unescaped, an unclosed section is malformed, and a
  // missing file or a name leading out of the folder are refused too.
  for (const char* name : {"raw.html", "amp.html", "broken.html", "missing.html", "../x.html"}) {
    EXPECT_THROW(renderer.render(name, {}), TemplateError) << name;
  }
}

}  // namespace
}  // namespace pagelark

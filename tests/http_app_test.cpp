/*
 * Tests the small HTTP layer. Routes and a static folder are registered under names, finish_routes
 * ends registration, and a TestServer then serves app_.server() to real clients. Static serving
 * must return files inside the mounted folder with a content type chosen by extension. It must
 * answer 404 for anything that escapes the folder or names no regular file. Known paths under the
 * wrong method get 405 with an Allow header, and handler exceptions become a bare 500 that carries
 * none of the exception text.
 */
#include "support/http_app.h"

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

class StaticMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "static" / "style.css", "body{}");
    write_text(dir_ / "static" / "img" / "logo.svg", "<svg/>");
    write_text(dir_ / "secret.txt", "top secret");
    // outside.txt links out of the static folder and inside.css links to a file within it; only
    // the second may be served.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "static" / "outside.txt");
    fs::create_symlink(dir_ / "static" / "style.css", dir_ / "static" / "inside.css");
    app_.mount_static("/static", dir_ / "static", "static");
    app_.get("/", "landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("home", "text/plain"); });
    app_.post("/summarize", "summarize_all", [](const httplib::Request&, httplib::Response& res) { res.status = 303; });
    // Every test here finishes the routes before the server is handed to TestServer.
    app_.finish_routes();
    server_ = std::make_unique<testing::TestServer>(app_.server());
  }
  // A raw request line, so that the path reaches the server unnormalised.
  int status_of_raw(const std::string& method, const std::string& target) {
    // Builds the request by hand so the target goes out exactly as written; it returns -1 when no
    // response arrives, a value no expected status matches.
    httplib::Client client = server_->client();
    httplib::Request req;
    req.method = method;
    req.path = target;
    auto res = client.send(req);
    return res ? res->status : -1;
  }

  testing::TempDir dir_;
  HttpApp app_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(StaticMountTest, ServesFilesInsideTheFolder) {
  auto client = server_->client();
  auto res = client.Get("/static/style.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body{}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");
  res = client.Get("/static/img/logo.svg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
  // A link whose target stays inside the mounted folder is served like a plain file.
  EXPECT_EQ(client.Get("/static/inside.css")->status, 200) << "a link that stays inside is fine";
  // The mount name "static" resolves back to its URL prefix through routes().
  EXPECT_EQ(app_.routes()->path("static"), "/static");
}

TEST_F(StaticMountTest, RefusesEverythingElse) {
  // Each target names no file, a folder, a dot-dot path (raw or percent-encoded in either case), a
  // double slash, a link out of the folder, an embedded NUL, or no route at all.
  const char* targets[] = {
      "/static/missing.css",
      "/static/",
      "/static/img",
      "/static/../secret.txt",
      "/static/img/../../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/..%2fsecret.txt",
      "/static/%2E%2E%2Fsecret.txt",
      "/static//etc/passwd",
      "/static/outside.txt",
      "/static/style.css%00.png",
      "/nothing-here",
  };
  // All of them must give 404, not some other refusal code.
  for (const char* target : targets) EXPECT_EQ(status_of_raw("GET", target), 404) << target;
}

TEST_F(StaticMountTest, OtherMethodsOnListedPathsGet405) {
  EXPECT_EQ(status_of_raw("POST", "/static/style.css"), 405);
  EXPECT_EQ(status_of_raw("DELETE", "/static/style.css"), 405);
  EXPECT_EQ(status_of_raw("POST", "/"), 405);
  // GET on a POST-only route is 405, not 404, because the path itself is known.
  EXPECT_EQ(status_of_raw("GET", "/summarize"), 405);
  EXPECT_EQ(status_of_raw("POST", "/summarize"), 303);
  // An unknown path stays 404 whatever the method.
  EXPECT_EQ(status_of_raw("POST", "/unknown"), 404);
  auto res = server_->client().Put("/", "", "text/plain");
  ASSERT_TRUE(res);
  // A route added with get() also advertises HEAD.
  EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
}

TEST(HttpApp, FailingHandlerGivesBare500) {
  HttpApp app;
  app.get("/boom", "boom", [](const httplib::Request&, httplib::Response&) {
    // The message holds a path, and the checks below require that it reaches neither the body nor
    // any header.
    throw std::runtime_error("secret path /home/user/.pagelark_local/config.json");
  });
  app.finish_routes();
  testing::TestServer server(app.server());
  auto res = server.client().Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
  for (const auto& [name, value] : res->headers) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
}

}  // namespace
}  // namespace pagelark

/*
 * Wraps cpp-httplib's server so that every route is registered under a name in the shared
 * RouteTable, and its regex pattern is recorded in methods_ with the methods it answers. Plain
 * paths are regex-escaped before they reach the server, so they match literally; get_matching
 * passes its pattern through raw. finish_routes later reads methods_ to install 405 handlers for
 * the other methods on each recorded pattern. mount_static serves files through resolve_inside and
 * content_type_for.
 */
#include "support/http_app.h"

#include <sys/socket.h>

#include <regex>

#include "support/atomic_file.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

const char* const ALL_METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

std::string regex_escape(const std::string& text) {
  // In the replacement, "$&" stands for the matched character, so each metacharacter gains a
  // backslash, e.g. "/a.b" becomes "/a\.b".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

// svr_sock_ is the base server's bound socket; calling listen on it again sets the backlog to
// SOMAXCONN, and the return value is ignored.
void ListeningServer::widen_listen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

HttpApp::HttpApp(std::shared_ptr<RouteTable> routes) : routes_(std::move(routes)) {
  // Without this, cpp-httplib copies the exception text into a response
  // header, which can show file paths or worse to any client.
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

void HttpApp::add(const std::string& method, const std::string& pattern, Handler handler) {
  // Recording the method here is what lets finish_routes refuse the others with 405. Any method
  // other than the five named below is registered as OPTIONS.
  methods_[pattern].insert(method);
  if (method == "GET") {
    server_.Get(pattern, std::move(handler));
  } else if (method == "POST") {
    server_.Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    server_.Put(pattern, std::move(handler));
  } else if (method == "PATCH") {
    server_.Patch(pattern, std::move(handler));
  } else if (method == "DELETE") {
    server_.Delete(pattern, std::move(handler));
  } else {
    server_.Options(pattern, std::move(handler));
  }
}

void HttpApp::get(const std::string& path, const std::string& name, Handler handler) {
  routes_->add(name, path);
  // RouteTable keeps the path unescaped for links, while the server gets the escaped pattern.
  add("GET", regex_escape(path), std::move(handler));
}

void HttpApp::post(const std::string& path, const std::string& name, Handler handler) {
  routes_->add(name, path);
  add("POST", regex_escape(path), std::move(handler));
}

void HttpApp::get_matching(const std::string& pattern, const std::string& name, const std::string& link_path,
                           Handler handler) {
  routes_->add(name, link_path);
  add("GET", pattern, std::move(handler));
}

void HttpApp::post_streaming(const std::string& path, const std::string& name, ReaderHandler handler) {
  routes_->add(name, path);
  const std::string pattern = regex_escape(path);
  // This route bypasses add(), because its reader handler is a different type, so the method is
  // recorded by hand.
  methods_[pattern].insert("POST");
  server_.Post(pattern, std::move(handler));
}

void HttpApp::mount_static(const std::string& prefix, const fs::path& folder, const std::string& name) {
  routes_->add(name, prefix);
  // The capture group takes everything after "{prefix}/". resolve_inside decides whether it names
  // a file inside folder, and anything it rejects becomes 404.
  add("GET", regex_escape(prefix) + "/(.*)", [folder](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = resolve_inside(folder, req.matches[1].str());
    if (file.empty()) {
      res.status = 404;
      return;
    }
    // read_file throws FileError when the read fails, and the exception handler set in the
    // constructor turns that into a bare 500.
    res.set_content(read_file(file), content_type_for(file).c_str());
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
}

void HttpApp::finish_routes() {
  for (const auto& [pattern, answered] : methods_) {
    std::string allow;
    for (const auto& method : answered) {
      allow += (allow.empty() ? "" : ", ") + method;
      // HEAD is listed with GET because cpp-httplib answers HEAD with the GET handler. std::set
      // keeps the methods sorted, so answered {GET, POST} gives "GET, HEAD, POST".
      if (method == "GET") allow += ", HEAD";
    }
    // Each method in ALL_METHODS that this pattern does not answer gets a handler that replies 405
    // with the Allow list.
    for (const char* method : ALL_METHODS) {
      if (answered.count(method)) continue;
      // allow is captured by value because the handler outlives this loop iteration.
      const auto refuse = [allow](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", allow);
      };
      const std::string m = method;
      if (m == "GET")
        server_.Get(pattern, refuse);
      else if (m == "POST")
        server_.Post(pattern, refuse);
      else if (m == "PUT")
        server_.Put(pattern, refuse);
      else if (m == "PATCH")
        server_.Patch(pattern, refuse);
      else if (m == "DELETE")
        server_.Delete(pattern, refuse);
      else
        server_.Options(pattern, refuse);
    }
  }
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  std::string extension = file.extension().string();
  // Lower-casing the extension lets "PHOTO.JPG" find ".jpg".
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

fs::path resolve_inside(const fs::path& root, const std::string& relative) {
  // cpp-httplib has already decoded %2e and %2f, so "..%2f" arrives as "../".
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() == '/') return {};
  size_t start = 0;
  // The loop runs while start <= size so that the segment after the last slash is checked too.
  // That empty segment refuses a trailing slash, e.g. for "a/" start reaches 2, which equals the
  // size, and the part read there is empty.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return {};
    start = slash + 1;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return {};
  // canonical fails for a missing file, so a missing file also ends as an empty path.
  const fs::path real_file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(real_file, ec)) return {};
  // Symbolic links are followed, but only to files that stay inside.
  const auto [root_end, unused] = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  (void)unused;
  // The file lies inside the root only when mismatch walked past every component of real_root.
  if (root_end != real_root.end()) return {};
  return real_file;
}

}  // namespace pagelark

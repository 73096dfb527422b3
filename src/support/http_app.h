// The HTTP application frame over cpp-httplib: named routes, the static
// mount, and the refusals every route shares.
//
// A route is a method, an exact path and a route name; pages build links
// from the names (RouteTable). Unknown paths get 404; a listed path asked
// with another method gets 405 with an Allow header. The static mount
// serves GET requests for files inside its folder only: any path that would
// lead out of it (".." in any spelling, symbolic links pointing outside)
// gets 404. A handler that throws gets a bare 500 whose body and headers say
// nothing about the failure.
// Routes are added before serving; afterwards the app is only read, and
// handlers run on the server's worker threads.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pagelark {

// Route name -> path, read by the template renderer.
class RouteTable {
 public:
  void add(const std::string& name, const std::string& path) { paths_[name] = path; }
  // Throws std::out_of_range for an unknown route name.
  const std::string& path(const std::string& name) const { return paths_.at(name); }
  const std::map<std::string, std::string>& paths() const { return paths_; }

 private:
  std::map<std::string, std::string> paths_;
};

// cpp-httplib's server with access to its listening socket, to raise the
// listen backlog above the library's fixed 5: a phone, the computer's
// browser and a burst of uploads can easily open more connections at once,
// and connections beyond the backlog are dropped.
class ListeningServer : public httplib::Server {
 public:
  // Raises the backlog of the bound socket. REQUIRES: bound, not yet serving.
  void widen_listen_backlog();
};

class HttpApp {
 public:
  using Handler = httplib::Server::Handler;

  explicit HttpApp(std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>());

  using ReaderHandler = httplib::Server::HandlerWithContentReader;

  void get(const std::string& path, const std::string& name, Handler handler);
  void post(const std::string& path, const std::string& name, Handler handler);
  // A GET route whose path is the regular expression `pattern`; pages link
  // to it by `name` at `link_path` (the part before the variable pieces).
  void get_matching(const std::string& pattern, const std::string& name, const std::string& link_path, Handler handler);
  // A POST whose handler reads the body itself, as it arrives.
  void post_streaming(const std::string& path, const std::string& name, ReaderHandler handler);

  // Serves the files of `folder` under "{prefix}/", GET only, as route `name`.
  void mount_static(const std::string& prefix, const std::filesystem::path& folder, const std::string& name);

  // Installs the 405 answers for every listed path. Call once, after the
  // last route and before serving.
  void finish_routes();

  ListeningServer& server() { return server_; }
  const std::shared_ptr<RouteTable>& routes() const { return routes_; }

 private:
  void add(const std::string& method, const std::string& pattern, Handler handler);

  ListeningServer server_;
  std::shared_ptr<RouteTable> routes_;
  // Regex pattern -> methods answered there.
  std::map<std::string, std::set<std::string>> methods_;
};

// The content type for a file name's extension ("application/octet-stream"
// when unknown).
std::string content_type_for(const std::filesystem::path& file);

// The file inside `root` named by the request path `relative`, or an empty
// path when it names no regular file there or would lead outside `root`.
std::filesystem::path resolve_inside(const std::filesystem::path& root, const std::string& relative);

}  // namespace pagelark

// Runs an HttpApp on 127.0.0.1 on a free port in a background thread for
// one test, as cpp-httplib's own tests do.
#pragma once

#include <httplib.h>

#include <thread>

#include "support/http_app.h"

namespace pagelark::testing {

class TestServer {
 public:
  explicit TestServer(httplib::Server& server);
  ~TestServer();
  int port() const { return port_; }
  httplib::Client client() const;

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace pagelark::testing

/*
 * Binds the given server to a free loopback port, widens its listen backlog when it is a
 * ListeningServer, and runs it in a background thread. The constructor then polls for up to about
 * one second until the server is running. The destructor stops the server and joins the thread.
 */
#include "support/test_server.h"

#include <chrono>
#include <stdexcept>

namespace pagelark::testing {

TestServer::TestServer(httplib::Server& server) : server_(server) {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  if (auto* listening = dynamic_cast<ListeningServer*>(&server_)) listening->widen_listen_backlog();
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // cpp-httplib 0.11 has no wait_until_ready.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestServer::~TestServer() {
  server_.stop();
  thread_.join();
}

// The client has a 5 s connect timeout and a 30 s read timeout.
httplib::Client TestServer::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  return client;
}

}  // namespace pagelark::testing

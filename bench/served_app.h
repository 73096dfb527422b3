// The real application on a practice-mode configuration under `root`,
// served on a free loopback port for as long as the object lives.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/main.h"

namespace pagelark::bench {

class ServedApp {
 public:
  explicit ServedApp(const std::filesystem::path& root) {
    AppConfig config;
    config.public_host = "127.0.0.1";
    config.output_dir = root / "out";
    config.config_path = root / "config.json";
    config.ensure_dirs();
    app_ = create_app(config);
    auto& server = app_.http->server();
    port_ = server.bind_to_any_port("127.0.0.1");
    server.widen_listen_backlog();
    serving_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedApp() {
    app_.http->server().stop();
    serving_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  int port() const { return port_; }

 private:
  Application app_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace pagelark::bench

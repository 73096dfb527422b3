#include "app/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/main.h"
#include "app/services/qr.h"
#include "support/path_text.h"

extern char** environ;

namespace pagelark {

std::vector<std::string> banner_head(const AppConfig& config) {
  return {
      "",
      "Pagelark Local is running.",
      "Upload URL: " + config.upload_url(),
      "Everything is saved in: " + path_text(config.output_dir),
      "  Notes/originals/       your original photos",
      "  Notes/transcriptions/  the raw text read from each photo",
      "  Notes/notes/           the cleaned note for each upload",
      "  Notes/metadata/        per-upload details",
      "  MasterSummary.md       one document with all your notes",
      std::string("Mode: ") + (config.mock_mode ? "Practice" : "Real"),
      "",
      "QR code for upload URL:",
  };
}

std::vector<std::string> banner_tail() { return {"", "Press Ctrl+C to stop.", ""}; }

std::string home_address(const AppConfig& config) { return "http://127.0.0.1:" + std::to_string(config.port) + "/"; }

void open_browser(const std::string& url) {
  std::string command;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    command = browser;
  } else {
#if defined(__APPLE__)
    command = "open";
#else
    command = "xdg-open";
#endif
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The browser's chatter must not mix with the banner, Ctrl+C in this
  // console must not reach it, and it must not inherit our blocked signals.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = {command.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int status = posix_spawnp(&pid, command.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return;
  // Reap it whenever it ends, so no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

namespace {

// Stops `server` when SIGINT or SIGTERM arrives. The signals are blocked in
// every thread and taken here with sigtimedwait, so no handler runs in a
// signal context.
class SignalStopper {
 public:
  explicit SignalStopper(httplib::Server& server) : thread_([this, &server] { wait(server); }) {}
  ~SignalStopper() {
    done_ = true;
    thread_.join();
  }

 private:
  void wait(httplib::Server& server) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{0, 50'000'000};
    bool stop_requested = false;
    while (!done_) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) stop_requested = true;
      // A signal that arrives before the accepting loop runs must not be
      // lost: stop() only acts on a running server, so wait for it.
      if (stop_requested && server.is_running()) {
        server.stop();
        return;
      }
    }
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

int serve(Application& app, const AppConfig& config) {
  if (config.port < 1 || config.port > 65535) {
    std::cerr << "Cannot listen on port " << config.port << ": a port must be between 1 and 65535. "
              << "Set PAGELARK_PORT or the port in the settings file to a free port, such as 8765.\n";
    return 1;
  }
  ListeningServer& server = app.http->server();
  if (!server.bind_to_port(config.host, static_cast<int>(config.port))) {
    std::cerr << "Cannot listen on " << config.host << ":" << config.port
              << ". Another program may be using this port. Stop it, or set PAGELARK_PORT "
              << "(or the port in Settings) to a free port, then start again.\n";
    return 1;
  }
  server.widen_listen_backlog();
  SignalStopper stopper(server);
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main() {
  // Block the stop signals before any thread exists, so every thread
  // inherits the mask and only the stopper takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  AppConfig config;
  Application app;
  try {
    try {
      config = load_config();
    } catch (const ConfigError& e) {
      std::cout << "Startup error: " << e.what() << std::endl;
      return 0;
    }
    app = create_app(config);
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }

  for (const auto& line : banner_head(config)) std::cout << line << '\n';
  print_terminal_qr(config.upload_url());
  for (const auto& line : banner_tail()) std::cout << line << '\n';
  std::cout.flush();

  open_browser(home_address(config));
  return serve(app, config);
}

}  // namespace pagelark

// The upload form through the real HTTP server and handler: the fuzzer's
// bytes are the multipart body of POST /upload, sent over loopback to the
// application the program itself builds (practice mode, in a scratch
// folder). Every answer must be a page the handler meant to send; the
// server must never crash, hang or answer 500.
#include <httplib.h>

#include <thread>

#include "app/config.h"
#include "app/main.h"
#include "app/routes/upload.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using namespace pagelark;

const char* const BOUNDARY = "pagelarkfuzzboundary";

struct Served {
  AppConfig config;
  Application app;
  int port = 0;
  std::thread thread;
};

Served& served() {
  static Served* instance = [] {
    auto* s = new Served();
    s->config.output_dir = fuzzing::scratch_dir() / "out";
    s->config.config_path = fuzzing::scratch_dir() / "config.json";
    s->config.public_host = "127.0.0.1";
    s->config.ensure_dirs();
    s->app = create_app(s->config);
    auto& server = s->app.http->server();
    s->port = server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) std::abort();
    s->thread = std::thread([&server] { server.listen_after_bind(); });
    s->thread.detach();
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
  }();
  return *instance;
}

// Stored notes are cleared now and then so every upload's collation stays
// as quick as the first one's; the duplicate registry in memory is kept.
void clear_notes(const AppConfig& config) {
  for (const char* sub : {"originals", "transcriptions", "notes", "metadata"}) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(config.notes_dir() / sub, ignored)) fs::remove_all(entry, ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static size_t runs = 0;
  Served& s = served();
  httplib::Client client("127.0.0.1", s.port);
  client.set_read_timeout(20);
  const auto result = client.Post("/upload", fuzzing::as_text(data, size),
                                  std::string("multipart/form-data; boundary=") + BOUNDARY);
  if (!result) std::abort();  // the server closed the connection without an answer
  const int status = result->status;
  if (status != 200 && status != 400 && status != 413) std::abort();
  if (++runs % 64 == 0) clear_notes(s.config);
  return 0;
}

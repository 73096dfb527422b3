// The notes library with 10,000 processed batches: the /notes page and a
// search, over loopback HTTP, each answered whole. Prints medians.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "served_app.h"

namespace fs = std::filesystem;
using pagelark::bench::median;
using pagelark::bench::seconds_since;

int main() {
  char pattern[] = "/tmp/pagelark-notes-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  pagelark::bench::generate_store(root / "out", 10000);
  // generate_store wrote into root/out, which is where ServedApp points the application's output
  // folder.
  auto served = std::make_unique<pagelark::bench::ServedApp>(root);
  const int port = served->port();
  httplib::Client client("127.0.0.1", port);
  // A generous timeout, since the list page for 10,000 batches is a large response.
  client.set_read_timeout(60);

  // Six requests; the first is left out, so `median` picks the third of the five kept.
  const auto time_page = [&](const std::string& path, size_t& bytes) {
    std::vector<double> times;
    for (int i = 0; i < 6; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto res = client.Get(path);
      if (i > 0) times.push_back(seconds_since(start));  // the first one warms the page cache
      // Keeps the size of the last body, or 0 if that request failed.
      bytes = res ? res->body.size() : 0;
    }
    return median(times);
  };
  size_t list_bytes = 0, search_bytes = 0;
  const double list = time_page("/notes", list_bytes);
  // The "+" encodes a space, so the query is two words.
  const double search = time_page("/notes?q=illegible+bullet", search_bytes);
  // Stops the server and joins its thread before its folder is removed.
  served.reset();
  fs::remove_all(root);
  std::printf(
      "notes page with 10,000 batches: median %.0f ms (%.1f MB of HTML); search: median %.0f ms "
      "(aim: well under 1 s)\n",
      list * 1000, list_bytes / 1e6, search * 1000);
  using pagelark::bench::ms;
  // The ratio column is seconds against a 1 s budget; 0.25 means 250 ms.
  pagelark::bench::table_row("Notes page, 10,000 batches", ms(list), "budget 1 s", list, "< 1");
  pagelark::bench::table_row("Notes search, 10,000 batches", ms(search), "budget 1 s", search, "< 1");
  return 0;
}

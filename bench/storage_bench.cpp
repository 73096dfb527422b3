// Saving a batch of photos: ten 3 MB files written and digested by the note
// store, against the floor of the same work done by cp and sha256sum on the
// same files, measured side by side. Prints medians and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/services/storage.h"
#include "bench_support.h"
#include "support/atomic_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using pagelark::bench::median;
using pagelark::bench::seconds_since;

namespace {

constexpr int PHOTOS = 10;
constexpr size_t PHOTO_BYTES = 3 * 1024 * 1024;
constexpr int ROUNDS = 9;

}  // namespace

int main() {
  char pattern[] = "/tmp/pagelark-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  // A fixed seed, so every run saves the same bytes.
  std::mt19937_64 random(42);
  std::vector<std::string> payloads;
  std::string file_list;
  for (int i = 0; i < PHOTOS; ++i) {
    std::string bytes = pagelark::bench::random_bytes(random, PHOTO_BYTES);
    const fs::path file = root / ("photo" + std::to_string(i) + ".jpg");
    // Each file is written to disk for cp and sha256sum, while the store below gets the same bytes
    // from memory.
    pagelark::write_file(file, bytes);
    file_list += " " + file.string();
    payloads.push_back(std::move(bytes));
  }

  std::vector<double> floor_times, store_times;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path copies = root / ("cp" + std::to_string(round));
    fs::create_directories(copies);
    // One shell command copies all ten files into this round's folder, then hashes them with the
    // output thrown away. Shell startup is inside the timed span.
    const std::string command = "cp" + file_list + " " + copies.string() + " && sha256sum" + file_list + " > /dev/null";
    auto start = Clock::now();
    // Any failure of the command ends the run with status 1.
    if (std::system(command.c_str()) != 0) return 1;
    floor_times.push_back(seconds_since(start));

    // A fresh store and batch id each round, both made before the clock starts.
    pagelark::StorageService store(root / ("out" + std::to_string(round)));
    const std::string batch = store.create_batch_id();
    start = Clock::now();
    // Pages are numbered from 1, and all share the same original name.
    for (int i = 0; i < PHOTOS; ++i) store.save_original(batch, i + 1, "photo.jpg", payloads[static_cast<size_t>(i)]);
    store_times.push_back(seconds_since(start));
    // Both copies are removed each round, so disk use never grows past one round.
    fs::remove_all(copies);
    fs::remove_all(root / ("out" + std::to_string(round)));
  }
  fs::remove_all(root);

  // For example, 60 ms for the store against 50 ms for the floor prints 1.20.
  const double floor = median(floor_times), ours = median(store_times);
  std::printf(
      "save 10 x 3 MB photos (write + SHA-256): median %.1f ms; floor cp + sha256sum %.1f ms; "
      "ratio %.2f (aim <= 1.5)\n",
      ours * 1000, floor * 1000, ours / floor);
  pagelark::bench::table_row("Save 10 x 3 MB photos (write + SHA-256)", pagelark::bench::ms(ours),
                             "cp + sha256sum " + pagelark::bench::ms(floor), ours / floor, "<= 1.5");
  return 0;
}

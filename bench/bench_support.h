// Small helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/services/mock_processor.h"
#include "app/services/storage.h"

namespace pagelark::bench {

// One row of the table `make bench` prints at the end of all benchmarks:
// what was measured, its median, the baseline or budget it is held against,
// the ratio between them and the aim for that ratio.
inline void table_row(const std::string& what, const std::string& median, const std::string& baseline, double ratio,
                      const std::string& aim) {
  std::printf("TABLE|%s|%s|%s|%.2f|%s\n", what.c_str(), median.c_str(), baseline.c_str(), ratio, aim.c_str());
}

inline std::string ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `size` bytes that do not compress, like a photo's.
inline std::string random_bytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (size_t k = 0; k + 8 <= size; k += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.data() + k, &v, 8);
  }
  return bytes;
}

// A store of `count` processed batches, each record as the pipeline writes it.
inline void generate_store(const std::filesystem::path& output, int count) {
  pagelark::StorageService store(output);
  pagelark::MockProcessor processor;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "2025-01-01_%06d", i);
    pagelark::Json record = pagelark::Json::object();
    record["batch_id"] = id;
    record["created_at"] = std::string("2025-01-01T00:00:00.") + std::to_string(100000 + i);
    record["mock_mode"] = true;
    record["total_uploaded"] = 2;
    record["processed_new"] = 2;
    record["skipped_duplicates"] = 0;
    pagelark::Json originals = pagelark::Json::array();
    for (int page = 1; page <= 2; ++page) {
      originals.push_back({{"original_filename", "IMG_0001.jpg"},
                           {"saved_filename", std::string(id) + "_page_00" + std::to_string(page) + ".jpg"},
                           {"saved_path", (output / "Notes/originals/x.jpg").string()},
                           {"sha256", std::string(64, 'a')},
                           {"size_bytes", 3145728},
                           {"source_user_agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)"}});
    }
    record["originals"] = originals;
    record["output_files"] = {{"raw_transcription", "t"}, {"note_markdown", "n"}};
    record["result"] = processor.process({"a", "b"}, pagelark::Json::object());
    store.write_metadata(id, record);
  }
}

}  // namespace pagelark::bench

// Rebuilding the collated documents over generated stores of 1,000 and
// 10,000 processed batches, in practice mode. Prints both times, their ratio
// (linear growth means about 10x), and each against merely reading the same
// metadata files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/collation.h"
#include "app/services/mock_processor.h"
#include "app/services/storage.h"
#include "bench_support.h"
#include "support/atomic_file.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

using pagelark::bench::median;
using pagelark::bench::seconds_since;

namespace {

// Each store is measured this many times and the median of each kind kept; with five rounds,
// `median` sorts the times and takes index 5 / 2 = 2, the third-fastest.
constexpr int ROUNDS = 5;

// Three medians in seconds for one store: the full rebuild (listing plus writing), a raw read of
// every metadata file with no parsing, and the listing step alone.
struct Timing {
  double rebuild = 0, read_only = 0, listing = 0;
};

// One collation service serves all rounds of a store. Each round first reads the metadata folder
// raw as a floor, then times listing and writing from a single start point. The rebuild time
// therefore contains the listing time, and `main` prints rebuild minus listing as the share spent
// building and writing.
Timing measure(const fs::path& output) {
  pagelark::CollationService collation(output, std::make_shared<pagelark::MockProcessor>(), true);
  std::vector<double> rebuilds, reads, listings;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = SteadyClock::now();
    size_t bytes = 0;
    // Files are only read and their sizes summed. The sum is tested below, so the reads are used.
    for (const auto& entry : fs::directory_iterator(collation.metadata_dir())) {
      bytes += pagelark::read_file(entry.path()).size();
    }
    reads.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
    // A zero sum means the folder held no data, which would make the read time useless as a
    // baseline, so the printout says so.
    if (bytes == 0) std::puts("(no data)");

    // The clock is not restarted between listing and writing. `rebuilds` gets the combined time.
    start = SteadyClock::now();
    const auto batches = collation.list_processed_batches();
    listings.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
    collation.write_collation(batches, pagelark::Json::object());
    rebuilds.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  // Order follows Timing's fields: rebuild, read_only, listing.
  return {median(rebuilds), median(reads), median(listings)};
}

}  // namespace

int main() {
  char pattern[] = "/tmp/pagelark-collation-bench-XXXXXX";
  // mkdtemp fills in the six Xs in place and returns the folder it made. Both stores sit under it,
  // so one remove_all clears them.
  const fs::path root = mkdtemp(pattern);
  pagelark::bench::generate_store(root / "small", 1000);
  pagelark::bench::generate_store(root / "large", 10000);
  const Timing small = measure(root / "small");
  const Timing large = measure(root / "large");
  // Everything printed below comes from the two Timing values, so the stores can go before
  // printing.
  fs::remove_all(root);
  std::printf("rebuild 1,000 batches: median %.1f ms (reading the records alone %.1f ms, ratio %.2f)\n",
              small.rebuild * 1000, small.read_only * 1000, small.rebuild / small.read_only);
  // For example, a 100 ms rebuild against a 40 ms read prints ratio 2.50, inside the aim of 3.
  std::printf("rebuild 10,000 batches: median %.1f ms (reading the records alone %.1f ms, ratio %.2f; aim <= 3)\n",
              large.rebuild * 1000, large.read_only * 1000, large.rebuild / large.read_only);
  std::printf("  of which listing and parsing the records %.1f ms, building and writing the documents %.1f ms\n",
              large.listing * 1000, (large.rebuild - large.listing) * 1000);
  // Ten times the batches at linear cost gives about 10x. For instance, 12 ms for the small store
  // and 115 ms for the large prints 9.58x.
  std::printf("growth for 10x the batches: %.2fx (aim <= 11)\n", large.rebuild / small.rebuild);
  using pagelark::bench::ms;
  pagelark::bench::table_row("Collation rebuild, 10,000 batches", ms(large.rebuild),
                             "reading the records alone " + ms(large.read_only), large.rebuild / large.read_only,
                             "<= 3");
  // The median column shows the large rebuild, and the baseline column shows the small one.
  pagelark::bench::table_row("Collation rebuild growth, 1,000 to 10,000 batches", ms(large.rebuild),
                             "1,000 batches " + ms(small.rebuild), large.rebuild / small.rebuild, "<= 11");
  return 0;
}

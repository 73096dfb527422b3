// The whole road of a practice-mode upload over loopback HTTP: ten 3 MB
// photos posted to /upload with 100 batches already in the store, timed
// until the answer arrives, against the floor of writing and hashing the same
// bytes. And requests per second of GET / (a fresh QR image each time) from
// two keep-alive clients. Prints medians and ratios.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "served_app.h"
#include "support/atomic_file.h"
#include "support/encoding.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

using pagelark::bench::median;
using pagelark::bench::random_bytes;
using pagelark::bench::seconds_since;

namespace {

constexpr int PHOTOS = 10;
constexpr size_t PHOTO_BYTES = 3 * 1024 * 1024;
// Seven rounds, so the median is sorted index 3, the fourth-fastest.
constexpr int ROUNDS = 7;

// libcurl write callback. Returning the full size tells curl every byte was taken; anything less
// would end the transfer with an error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Posts `body` with libcurl, as a browser would send it; returns the status.
long post_with_curl(int port, const std::string& body, const std::string& content_type) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  // An empty "Expect:" header stops curl from adding "Expect: 100-continue" to a large body and
  // waiting for the server before sending it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets the body hold zero bytes, which a string length would cut short.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  // The status stays 0 when the transfer itself fails.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/pagelark-upload-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  auto served = std::make_unique<pagelark::bench::ServedApp>(root);
  const int port = served->port();

  std::mt19937_64 random(7);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120);
  // Fills the store with 100 small batches of 4096 random bytes first. Their answers are not
  // checked.
  for (int i = 0; i < 100; ++i) {
    client.Post("/upload",
                httplib::MultipartFormDataItems{{"files", random_bytes(random, 4096), "p.jpg", "image/jpeg"}});
  }

  std::vector<double> uploads, floors;
  for (int round = 0; round < ROUNDS; ++round) {
    // New random bytes every round, so no upload repeats an earlier one's content.
    httplib::MultipartFormDataItems parts;
    for (int i = 0; i < PHOTOS; ++i)
      parts.push_back({"files", random_bytes(random, PHOTO_BYTES), "page.jpg", "image/jpeg"});

    const fs::path floor_dir = root / ("floor" + std::to_string(round));
    fs::create_directories(floor_dir);
    // The floor times writing each photo to its own file and hashing it. The same content goes up
    // in the upload below.
    auto start = SteadyClock::now();
    for (int i = 0; i < PHOTOS; ++i) {
      pagelark::write_file(floor_dir / std::to_string(i), parts[static_cast<size_t>(i)].content);
      if (pagelark::sha256_hex(parts[static_cast<size_t>(i)].content).empty()) return 1;
    }
    floors.push_back(seconds_since(start));
    fs::remove_all(floor_dir);

    // The multipart body is built before the clock starts: the phone's work
    // of composing it is not the server's.
    const std::string boundary = "----pagelark-bench-boundary";
    std::string body;
    for (const auto& part : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + part.filename +
              "\"\r\nContent-Type: " + part.content_type + "\r\n\r\n" + part.content + "\r\n";
    }
    // The closing boundary has a trailing "--", which ends the multipart body.
    body += "--" + boundary + "--\r\n";
    // The timed span covers sending the body and receiving the whole answer.
    start = SteadyClock::now();
    const long status = post_with_curl(port, body, "multipart/form-data; boundary=" + boundary);
    uploads.push_back(seconds_since(start));
    // Any answer but 200 ends the run with status 1.
    if (status != 200) {
      std::printf("upload failed\n");
      return 1;
    }
  }

  // GET / from two keep-alive clients for two seconds.
  std::atomic<long> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    // Each thread keeps its own keep-alive client and counts only answers with status 200 until
    // `stop` is set.
    clients.emplace_back([&] {
      httplib::Client home("127.0.0.1", port);
      home.set_keep_alive(true);
      while (!stop) {
        auto res = home.Get("/");
        if (res && res->status == 200) ++answered;
      }
    });
  }
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  // Elapsed time is taken right after `stop` is set. A request still in flight may add to
  // `answered` before the join.
  const double elapsed = seconds_since(start);
  for (auto& t : clients) t.join();

  // Stops the server before its folder is removed.
  served.reset();
  fs::remove_all(root);

  const double upload = median(uploads), floor = median(floors);
  std::printf(
      "upload of 10 x 3 MB photos, practice mode, 100 batches in the store: median %.1f ms; floor (write + "
      "SHA-256 of the same bytes) %.1f ms; ratio %.2f (aim <= 2)\n",
      upload * 1000, floor * 1000, upload / floor);
  std::printf("GET / with a fresh QR image: %.0f requests per second from 2 clients (aim > 1000)\n",
              answered / elapsed);
  using pagelark::bench::ms;
  pagelark::bench::table_row("Upload 10 x 3 MB photos over loopback, practice mode", ms(upload),
                             "write + SHA-256 of the same bytes " + ms(floor), upload / floor, "<= 2");
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f requests/s", answered / elapsed);
  // The ratio column is the rate over 1000; 2500 requests/s prints 2.50.
  pagelark::bench::table_row("GET / with a fresh QR image, 2 clients", rate, "budget 1000 requests/s",
                             answered / elapsed / 1000, ">= 1");
  return 0;
}

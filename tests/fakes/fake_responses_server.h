// A fake Responses API on 127.0.0.1: records every request and answers from
// a script the test sets, as the real service would answer.
#pragma once

#include <httplib.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/json_format.h"
#include "support/test_server.h"

namespace pagelark::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  int delay_ms = 0;
  bool drop_connection = false;

  // A completed response whose output_text is `text`.
  static FakeReply completed(const std::string& text);
  // An error status with the service's error body.
  static FakeReply error(int status, const std::string& message);
};

struct RecordedRequest {
  std::string method, path, body;
  httplib::Headers headers;
};

class FakeResponsesServer {
 public:
  FakeResponsesServer();
  ~FakeResponsesServer();

  // Replies are used in order; when they run out the last one repeats.
  void script(std::vector<FakeReply> replies);
  std::vector<RecordedRequest> requests() const;
  std::string base_url() const;

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
  FakeReply last_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<TestServer> running_;
};

}  // namespace pagelark::testing

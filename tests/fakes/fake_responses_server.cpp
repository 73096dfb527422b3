/*
 * Serves POST /v1/responses for tests. Each request is recorded under the mutex and then answered
 * with the next scripted FakeReply, or with the last reply used once the script is empty. The
 * reply's delay, status and headers are applied after the lock is released, so a slow reply does
 * not hold up the recording of other requests. A drop_connection reply promises a body that it
 * never sends. The handler is installed before running_ is made from server_, the destructor
 * resets running_ first, and base_url reads its port.
 */
#include "fakes/fake_responses_server.h"

#include <thread>

namespace pagelark::testing {

// The output holds a reasoning item before the message, so the text is found only by a reader that
// looks past the first output item.
FakeReply FakeReply::completed(const std::string& text) {
  Json response = {
      {"id", "resp_test"},
      {"object", "response"},
      {"status", "completed"},
      {"error", nullptr},
      {"model", "gpt-4.1-mini-2025-04-14"},
      {"output",
       Json::array({Json({{"type", "reasoning"}, {"id", "rs_1"}, {"summary", Json::array()}}),
                    Json({{"type", "message"},
                          {"id", "msg_1"},
                          {"status", "completed"},
                          {"role", "assistant"},
                          {"content", Json::array({Json({{"type", "output_text"},
                                                         {"text", text},
                                                         {"annotations", Json::array()}})})}})})},
      {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}},
  };
  FakeReply reply;
  reply.body = response.dump();
  return reply;
}

FakeReply FakeReply::error(int status, const std::string& message) {
  FakeReply reply;
  reply.status = status;
  reply.body = Json({{"error", {{"message", message}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}}}}).dump();
  return reply;
}

FakeResponsesServer::FakeResponsesServer() {
  // This is the answer until script() supplies replies, so early requests still get a completed
  // reply whose output text is "{}".
  last_ = FakeReply::completed("{}");
  server_.Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.method, req.path, req.body, req.headers});
      // A reply taken from the script also becomes last_, which is how the final scripted reply
      // keeps repeating for every later request.
      if (!replies_.empty()) {
        last_ = replies_.front();
        replies_.pop_front();
      }
      // Copying the reply lets the lock be released before any delay, so other requests can still
      // be recorded during a sleep.
      reply = last_;
    }
    if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.drop_connection) {
      // Promise a body, then stop sending: the client sees the connection close.
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body, "application/json");
  });
  running_ = std::make_unique<TestServer>(server_);
}

FakeResponsesServer::~FakeResponsesServer() { running_.reset(); }

void FakeResponsesServer::script(std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.assign(replies.begin(), replies.end());
}

std::vector<RecordedRequest> FakeResponsesServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string FakeResponsesServer::base_url() const { return "http://127.0.0.1:" + std::to_string(running_->port()) + "/v1"; }

}  // namespace pagelark::testing

/*
 * Tests CurlResponsesClient against a local fake server that plays a scripted list of replies and
 * records each request it gets. The fixture builds a client whose base URL is the fake server and
 * whose waits go to a RecordingSleeper instead of sleeping. Its jitter source always returns 0.5,
 * so every retry wait is an exact number. failure_of runs one create call, checks that the key
 * text never appears in the error, and returns the error kind with the message. The tests cover
 * headers, retries and their waits, timeouts, dropped connections and unusable answers, plus the
 * free functions output_text and retry_wait_seconds.
 */
#include "support/responses_client.h"

#include <gtest/gtest.h>

#include "fakes/fake_responses_server.h"
#include "fakes/recording_sleeper.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
using testing::FakeReply;

class ResponsesClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client that shares the fixture's fake server and sleeper, so request
  // counts and recorded waits add up across clients within one test.
  CurlResponsesClient client(double timeout = 60.0) {
    ResponsesClientOptions options;
    options.api_key = "sk-secret-key-123";
    options.timeout_seconds = timeout;
    options.base_url = server_.base_url();
    // The lambda is the random source for jitter; a fixed 0.5 makes each backoff wait multiply by
    // 1 - 0.25 * 0.5 = 0.875.
    return CurlResponsesClient(options, sleeper_, [] { return 0.5; });
  }
  std::string failure_of(CurlResponsesClient& c) {
    try {
      c.create(Json::object());
    } catch (const APIError& e) {
      EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << e.what();
      return error_kind(e) + ": " + e.what();
    }
    return "(no failure)";
  }
  testing::FakeResponsesServer server_;
  testing::RecordingSleeper sleeper_;
  // Sets the organization id and clears the project id and base URL for the test's lifetime, so
  // the header checks and the default base URL do not depend on the shell running the tests.
  testing::ScopedEnv env_{std::map<std::string, std::optional<std::string>>{
      {"OPENAI_ORG_ID", "org-1"}, {"OPENAI_PROJECT_ID", std::nullopt}, {"OPENAI_BASE_URL", std::nullopt}}};
};

TEST_F(ResponsesClientTest, SendsThePostWithTheSdkHeaders) {
  server_.script({FakeReply::completed("hello")});
  auto c = client();
  const Json request = {{"model", "gpt-4.1-mini"}, {"instructions", "é"}, {"input", Json::array()}};
  const Json response = c.create(request);
  EXPECT_EQ(output_text(response), "hello");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/responses");
  // The body is compared as parsed JSON, so key order and spacing do not matter, while the
  // non-ASCII instruction checks that it round-trips.
  EXPECT_EQ(Json::parse(requests[0].body), request);
  const auto header = [&](const char* name) {
    auto it = requests[0].headers.find(name);
    return it == requests[0].headers.end() ? std::string("(absent)") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer sk-secret-key-123");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent").rfind("PagelarkLocal/", 0), 0u);
  EXPECT_EQ(header("OpenAI-Organization"), "org-1");
  // An unset environment variable sends no header at all, not an empty one.
  EXPECT_EQ(header("OpenAI-Project"), "(absent)");
}

TEST_F(ResponsesClientTest, BaseUrlFromTheEnvironment) {
  EXPECT_EQ(CurlResponsesClient(ResponsesClientOptions{}).base_url(), "https://api.openai.com/v1");
  env_.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/");
  // A trailing slash is dropped from the variable's value.
  EXPECT_EQ(CurlResponsesClient(ResponsesClientOptions{}).base_url(), "http://127.0.0.1:9/v1");
  env_.set("OPENAI_BASE_URL", "");
  // An empty value counts as unset and gives the default address.
  EXPECT_EQ(CurlResponsesClient(ResponsesClientOptions{}).base_url(), "https://api.openai.com/v1");
}

TEST(OutputText, JoinsMessageTextsAndSkipsTheRest) {
  const Json response = Json::parse(R"({"output": [
    {"type": "reasoning", "summary": [{"type": "summary_text", "text": "thinking"}]},
    {"type": "message", "content": [{"type": "output_text", "text": "{\"a\": "},
                                    {"type": "refusal", "refusal": "no"},
                                    {"type": "output_text", "text": "1"}]},
    {"type": "function_call", "arguments": "x"},
    {"type": "message", "content": [{"type": "output_text", "text": "}"}]}]})");
  // Only output_text parts of message items are joined, in order and across messages; reasoning,
  // refusal and function_call entries are dropped.
  EXPECT_EQ(output_text(response), "{\"a\": 1}");
  // A text field that is not a string is skipped rather than thrown on.
  EXPECT_EQ(output_text(Json::parse(R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": 5}]}]})")), "");
  EXPECT_EQ(output_text(Json::object()), "");
}

TEST_F(ResponsesClientTest, RetriesRetryableStatusesTwiceWithBackoff) {
  server_.script({FakeReply::error(500, "boom"), FakeReply::error(429, "slow down"), FakeReply::completed("ok")});
  auto c = client();
  EXPECT_EQ(output_text(c.create(Json::object())), "ok");
  // Attempt 0 waits 0.5 * 0.875 = 0.4375 and attempt 1 waits 1.0 * 0.875 = 0.875, which are the
  // two recorded waits below.
  EXPECT_EQ(server_.requests().size(), 3u);
  // min(0.5 * 2^n, 8) * (1 - 0.25 * 0.5)
  EXPECT_EQ(sleeper_.waits(), (std::vector<double>{0.4375, 0.875}));
}

TEST_F(ResponsesClientTest, GivesUpAfterTwoRetriesWithTheServiceMessage) {
  server_.script({FakeReply::error(503, "The server is overloaded")});
  auto c = client();
  // The one scripted 503 answers all three attempts; after the second retry the client throws with
  // the service's own message text.
  EXPECT_EQ(failure_of(c), "APIStatusError: The OpenAI service answered with status 503: The server is overloaded");
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ResponsesClientTest, StatusesThatAreNotRetried) {
  for (int status : {400, 401, 403, 404, 422}) {
    server_.script({FakeReply::error(status, "Incorrect API key provided: sk-secret-key-123")});
    const size_t before = server_.requests().size();
    auto c = client();
    // Key-like text in the service's message is replaced by [redacted] before it reaches the
    // error.
    EXPECT_EQ(failure_of(c), "APIStatusError: The OpenAI service answered with status " + std::to_string(status) +
                                 ": Incorrect API key provided: [redacted]");
    // Exactly one request per status, so none of these is retried.
    EXPECT_EQ(server_.requests().size(), before + 1) << status;
  }
  for (int status : {408, 409}) {
    server_.script({FakeReply::error(status, "again"), FakeReply::completed("ok")});
    auto c = client();
    // 408 and 409 are retried, so the scripted success after one error is reached.
    EXPECT_EQ(output_text(c.create(Json::object())), "ok") << status;
  }
}

TEST_F(ResponsesClientTest, HeadersDecideRetriesAndWaits) {
  FakeReply forbid = FakeReply::error(500, "no");
  forbid.headers["x-should-retry"] = "false";
  server_.script({forbid});
  auto c = client();
  // x-should-retry: false overrides the status, so even a 500 stops after one request.
  EXPECT_NE(failure_of(c).find("status 500"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 1u);

  FakeReply force = FakeReply::error(400, "retry me");
  force.headers["x-should-retry"] = "true";
  force.headers["retry-after-ms"] = "250";
  FakeReply later = FakeReply::error(429, "later");
  later.headers["Retry-After"] = "2";
  server_.script({force, later, FakeReply::completed("done")});
  EXPECT_EQ(output_text(c.create(Json::object())), "done");
  // retry-after-ms 250 gives 0.25 s and Retry-After 2 gives 2 s; both replace the backoff, and
  // x-should-retry: true forces a retry even of a 400.
  EXPECT_EQ(sleeper_.waits(), (std::vector<double>{0.25, 2.0}));

  FakeReply too_long = FakeReply::error(429, "come back tomorrow");
  too_long.headers["Retry-After"] = "121";
  server_.script({too_long, FakeReply::completed("never")});
  EXPECT_NE(failure_of(c).find("come back tomorrow"), std::string::npos);
  // One request from the first script, three from the second and this one make five, so the reply
  // asking for 121 s got no retry.
  EXPECT_EQ(server_.requests().size(), 5u) << "a wait above 120 s is not retried";
}

// Arguments are the retry-after-ms text, the Retry-After text, the attempt number and the jitter
// value; for attempt 5, 0.5 * 32 = 16 is capped at 8, then 8 * (1 - 0.25 * 1) = 6.
TEST(RetryWait, SdkConvention) {
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "", 0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "", 1, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "", 5, 1.0), 6.0);  // capped at 8, jitter 0.75
  EXPECT_DOUBLE_EQ(retry_wait_seconds("1500", "30", 0, 0.0), 1.5);
  // 120 s is the longest wait accepted; anything longer makes the function return a negative
  // value, which the client treats as no retry.
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "120", 0, 0.0), 120.0);
  EXPECT_LT(retry_wait_seconds("", "120.5", 0, 0.0), 0);
  EXPECT_LT(retry_wait_seconds("120001", "", 0, 0.0), 0);
  // Zero, unparseable text or a past HTTP date each fall back to the attempt-0 backoff of 0.5 s.
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "0", 0, 0.0), 0.5) << "zero falls back to the backoff";
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "soon", 0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(retry_wait_seconds("", "Wed, 21 Oct 2015 07:28:00 GMT", 0, 0.0), 0.5) << "a date in the past";
}

TEST_F(ResponsesClientTest, TimeOutsAndDroppedConnections) {
  FakeReply slow = FakeReply::completed("late");
  slow.delay_ms = 3000;
  server_.script({slow, FakeReply::completed("in time")});
  auto quick = client(1.0);
  EXPECT_EQ(output_text(quick.create(Json::object())), "in time");
  // The 3 s reply outlasts the 1 s timeout, so one retry wait is recorded before the second reply
  // arrives.
  EXPECT_EQ(sleeper_.waits().size(), 1u);

  FakeReply dropped = FakeReply::completed("");
  dropped.drop_connection = true;
  server_.script({dropped});
  auto c = client();
  EXPECT_EQ(failure_of(c).rfind("APIConnectionError: Cannot reach the OpenAI service at http://127.0.0.1:", 0), 0u);
  // Two requests from the timeout case plus three attempts at the dropped connection.
  EXPECT_EQ(server_.requests().size(), 5u);

  ResponsesClientOptions nowhere;
  nowhere.api_key = "sk-secret-key-123";
  nowhere.base_url = "http://127.0.0.1:1/v1";
  CurlResponsesClient refused(nowhere, sleeper_, [] { return 0.0; });
  // Nothing is expected to listen on port 1 of the loopback address, so the call ends in a
  // connection error.
  EXPECT_EQ(failure_of(refused).rfind("APIConnectionError: ", 0), 0u);
}

TEST_F(ResponsesClientTest, AnswersThatAreNotUsable) {
  FakeReply not_json;
  not_json.body = "<html>gateway</html>";
  server_.script({not_json});
  auto c = client();
  // A body that is not JSON gives a plain APIError with no status in its kind.
  EXPECT_EQ(failure_of(c), "APIError: The OpenAI service answered with something that is not JSON.");
  FakeReply incomplete;
  incomplete.body = R"({"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}, "output": []})";
  server_.script({incomplete});
  // A well-formed answer whose status is incomplete is still an error, and its message names the
  // reason.
  EXPECT_EQ(failure_of(c), "APIError: The OpenAI response is incomplete: max_output_tokens");
}

}  // namespace
}  // namespace pagelark

// A client of the OpenAI Responses API on libcurl.
//
// POST {base}/responses with the request body as JSON, where {base} is
// OPENAI_BASE_URL when set and not empty, else https://api.openai.com/v1.
// The time-out applies to each attempt, to connecting and to every wait for
// data. Failed attempts are repeated by the client itself as the official
// SDKs do: connection failures, time-outs and statuses 408, 409, 429 and
// 500+ are retried (an `x-should-retry` header overrides the status rule),
// waiting what `retry-after-ms` / `retry-after` say when that is more than 0
// and at most 120 s (a longer wait is not retried), else
// min(0.5 * 2^n, 8) s * (1 - 0.25 * random).
//
// Failures are APIStatusError (status and the service's error.message),
// APITimeoutError or APIConnectionError; no message ever holds the API key.
// Thread-safe: every call uses its own connection handle.
#pragma once

#include <functional>
#include <string>

#include "support/errors.h"
#include "support/json_format.h"
#include "support/sleeper.h"

namespace pagelark {

PAGELARK_ERROR_KIND(APIError, PagelarkError);
PAGELARK_ERROR_KIND(APIStatusError, APIError);
PAGELARK_ERROR_KIND(APITimeoutError, APIError);
PAGELARK_ERROR_KIND(APIConnectionError, APIError);

inline constexpr const char* DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

// The Responses API as the processor uses it: one operation.
class ResponsesClient {
 public:
  virtual ~ResponsesClient() = default;
  // Sends `request` and returns the response object. Failures throw.
  virtual Json create(const Json& request) = 0;
};

// The response's text as the SDKs compute `output_text`: the text of every
// output_text content item of every message output item, in order, joined
// with nothing between them. Reasoning items and refusals are skipped.
std::string output_text(const Json& response);

struct ResponsesClientOptions {
  std::string api_key;
  double timeout_seconds = 60.0;
  int max_retries = 2;
  // Empty: OPENAI_BASE_URL or the default.
  std::string base_url;
};

class CurlResponsesClient final : public ResponsesClient {
 public:
  // REQUIRES: `sleeper` outlives the client. `random` gives numbers in
  // [0, 1) for the backoff jitter.
  explicit CurlResponsesClient(ResponsesClientOptions options, const Sleeper& sleeper = real_sleeper(),
                               std::function<double()> random = {});

  Json create(const Json& request) override;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Attempt;
  Attempt attempt(const std::string& body) const;
  std::string redact(std::string text) const;

  ResponsesClientOptions options_;
  std::string base_url_;
  const Sleeper& sleeper_;
  std::function<double()> random_;
};

// The wait before retry `retries_made` (0 first) as the SDKs compute it from
// the reply's headers, or a negative number when the reply says not to
// retry. Exposed for tests.
double retry_wait_seconds(const std::string& retry_after_ms, const std::string& retry_after, int retries_made,
                          double random);

}  // namespace pagelark

/*
 * Sends Responses API requests with libcurl and retries failed ones. create serialises the request
 * once, then loops over attempt, which builds a fresh easy handle with its own headers, stall
 * watcher and buffers, and reports a reply, a time-out or a connection failure. From that outcome
 * create either waits through the injected Sleeper and tries again, returns the parsed object, or
 * throws one of the API error kinds.
 */
#include "support/responses_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "support/text.h"

namespace pagelark {
namespace {

void ensure_curl() {
  static std::once_flag once;
  // Global setup must precede any easy handle; call_once makes concurrent constructors run it
  // exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full byte count tells libcurl the data was taken; any other count aborts the
// transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Names are lower-cased so a lookup such as "retry-after" matches any spelling. A repeated header
// keeps its last value.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(target);
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[name] = trim(sanitize_utf8(line.substr(colon + 1)));
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue): start the headers afresh.
    static_cast<std::map<std::string, std::string>*>(target)->clear();
  }
  return size * count;
}

// Aborts a transfer when no byte has moved, either way, for the time-out:
// the time-out bounds every wait for data, not the whole exchange, so a
// large upload that keeps moving is not cut off.
struct Stall {
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  double timeout_seconds = 60;
  bool timed_out = false;
};

// libcurl calls this over and over during a transfer. Any change in either byte count resets the
// clock, and a non-zero return aborts the transfer. Example: with 60 s, a download stuck at 4096
// bytes for 61 s is stopped and timed_out is set.
int watch_stall(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& stall = *static_cast<Stall*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (down != stall.down || up != stall.up) {
    stall.down = down;
    stall.up = up;
    stall.last_activity = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - stall.last_activity).count() > stall.timeout_seconds) {
    stall.timed_out = true;
    return 1;
  }
  return 0;
}

// Accepts only a whole, finite number: "1.5" gives 1.5, while "", "2s" or "inf" give nothing, so
// an HTTP date falls through to date parsing.
std::optional<double> number_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An explicit base wins over OPENAI_BASE_URL, which wins over the default. Trailing slashes are
// stripped so that appending "/responses" gives a single slash.
std::string configured_base_url(const std::string& given) {
  std::string base = given;
  if (base.empty()) {
    const char* env = std::getenv("OPENAI_BASE_URL");
    base = env && *env ? trim(sanitize_utf8(env)) : "";
  }
  if (base.empty()) base = DEFAULT_OPENAI_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A text member of an object, or "" when it is absent or not text.
std::string text_member(const Json& object, const char* key) {
  const Json& value = member_of(object, key);
  return value.is_string() ? sanitize_utf8(value.get_ref<const std::string&>()) : "";
}

}  // namespace

struct CurlResponsesClient::Attempt {
  enum class Outcome { Reply, Timeout, Connection } outcome = Outcome::Reply;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string error;
};

std::string output_text(const Json& response) {
  std::string text;
  const Json& output = member_of(response, "output");
  if (!output.is_array()) return text;
  for (const auto& item : output) {
    if (text_member(item, "type") != "message" || !member_of(item, "content").is_array()) continue;
    for (const auto& content : member_of(item, "content")) {
      if (text_member(content, "type") == "output_text") text += text_member(content, "text");
    }
  }
  return text;
}

// Priority is retry-after-ms, then retry-after as seconds, then retry-after as an HTTP date
// counted from now. No value, zero or a past date falls back to backoff. Example: retries_made 1
// and random 0.4 give min(1, 8) * 0.9 = 0.9 s; from retries_made 4 on the base is capped at 8, so
// the wait is between 6 and 8 s.
double retry_wait_seconds(const std::string& retry_after_ms, const std::string& retry_after, int retries_made,
                          double random) {
  std::optional<double> wait;
  if (auto ms = number_of(retry_after_ms)) {
    wait = *ms / 1000.0;
  } else if (auto seconds = number_of(retry_after)) {
    wait = *seconds;
  } else if (!retry_after.empty()) {
    const time_t when = curl_getdate(retry_after.c_str(), nullptr);
    if (when != -1) wait = std::difftime(when, std::time(nullptr));
  }
  if (wait && *wait > 0) return *wait <= 120 ? *wait : -1;
  return std::min(0.5 * std::pow(2.0, retries_made), 8.0) * (1 - 0.25 * random);
}

CurlResponsesClient::CurlResponsesClient(ResponsesClientOptions options, const Sleeper& sleeper,
                                         std::function<double()> random)
    : options_(std::move(options)),
      base_url_(configured_base_url(options_.base_url)),
      sleeper_(sleeper),
      random_(std::move(random)) {
  if (!random_) {
    random_ = [] {
      thread_local std::mt19937_64 engine(std::random_device{}());
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
  ensure_curl();
}

// An empty key is left alone because an empty search string matches at every position.
std::string CurlResponsesClient::redact(std::string text) const {
  if (options_.api_key.empty()) return text;
  for (size_t at; (at = text.find(options_.api_key)) != std::string::npos;)
    text.replace(at, options_.api_key.size(), "[redacted]");
  return text;
}

CurlResponsesClient::Attempt CurlResponsesClient::attempt(const std::string& body) const {
  Attempt result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.outcome = Attempt::Outcome::Connection;
    result.error = "cannot start a connection";
    return result;
  }
  curl_slist* headers = nullptr;
  // curl_slist_append returns the new list head, which has to be kept; the whole list is freed
  // after the transfer.
  const auto add_header = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  add_header("Authorization: Bearer " + options_.api_key);
  add_header("Content-Type: application/json");
  add_header("Accept: application/json");
  add_header(std::string("User-Agent: PagelarkLocal/") + PAGELARK_VERSION);
  add_header("Expect:");  // no 100-continue round trip for large bodies
  if (const char* org = std::getenv("OPENAI_ORG_ID"); org && *org)
    add_header(std::string("OpenAI-Organization: ") + org);
  if (const char* project = std::getenv("OPENAI_PROJECT_ID"); project && *project) {
    add_header(std::string("OpenAI-Project: ") + project);
  }
  const std::string url = base_url_ + "/responses";
  // The connect limit is in milliseconds and at least 1, because 0 would mean libcurl's own
  // default; for example, 0.0004 s becomes 1 ms.
  const long timeout_ms = std::max(1L, static_cast<long>(options_.timeout_seconds * 1000));
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // With only http and https allowed, a base URL with any other scheme ends as a connection
  // failure.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the bytes, so body must stay alive until curl_easy_perform returns,
  // as create's string does.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Stall stall;
  stall.timeout_seconds = options_.timeout_seconds;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Progress callbacks must be switched on for watch_stall to run. No overall CURLOPT_TIMEOUT is
  // set, so only the stall watch and the connect limit end a slow exchange.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_stall);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stall);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    // A stall abort counts as a time-out. An abort without timed_out, and any other curl error,
    // count as connection failures.
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && stall.timed_out);
    result.outcome = timed_out ? Attempt::Outcome::Timeout : Attempt::Outcome::Connection;
    result.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

Json CurlResponsesClient::create(const Json& request) {
  const std::string body = compact_json(request, NonAscii::Keep);
  // retries_made counts the waits already done, so at most max_retries + 1 attempts are sent; with
  // the default of 2, that is three.
  for (int retries_made = 0;; ++retries_made) {
    Attempt reply = attempt(body);
    bool should_retry = false;
    if (reply.outcome != Attempt::Outcome::Reply) {
      should_retry = true;
    } else if (reply.status >= 200 && reply.status < 300) {
      Json response;
      try {
        response = parse_json(sanitize_utf8(reply.body));
      } catch (const Json::exception&) {
        throw APIError("The OpenAI service answered with something that is not JSON.");
      }
      const std::string status = text_member(response, "status");
      // A 2xx reply whose body says failed, incomplete or cancelled is not retried. The error
      // message, or else the incomplete reason, goes into the thrown text.
      if (status == "failed" || status == "incomplete" || status == "cancelled") {
        std::string why = text_member(member_of(response, "error"), "message");
        if (why.empty()) why = text_member(member_of(response, "incomplete_details"), "reason");
        throw APIError(redact("The OpenAI response is " + status + (why.empty() ? "." : ": " + why)));
      }
      return response;
    } else {
      const long s = reply.status;
      // x-should-retry overrides the status rule in both directions: "false" stops a retry of a
      // 503, and "true" retries a 400.
      should_retry = s == 408 || s == 409 || s == 429 || s >= 500;
      auto header = reply.headers.find("x-should-retry");
      if (header != reply.headers.end() && header->second == "true") should_retry = true;
      if (header != reply.headers.end() && header->second == "false") should_retry = false;
    }
    if (should_retry && retries_made < options_.max_retries) {
      // A missing header reads as "", which retry_wait_seconds treats as absent. A negative wait
      // means more than 120 s was asked for, so the loop falls through and throws now.
      const double wait =
          retry_wait_seconds(reply.headers["retry-after-ms"], reply.headers["retry-after"], retries_made, random_());
      if (wait >= 0) {
        sleeper_.sleep_for(wait);
        continue;
      }
    }
    // Reached when no retry is allowed or the retries are used up. Each outcome becomes its own
    // error kind.
    switch (reply.outcome) {
      case Attempt::Outcome::Timeout:
        throw APITimeoutError("The OpenAI request timed out (no answer within " +
                              std::to_string(static_cast<long>(options_.timeout_seconds)) + " s).");
      case Attempt::Outcome::Connection:
        throw APIConnectionError(redact("Cannot reach the OpenAI service at " + base_url_ + ": " + reply.error));
      case Attempt::Outcome::Reply: {
        std::string message;
        try {
          // The service's error.message is added when the body parses; a body that is not JSON
          // just leaves it out.
          message = text_member(member_of(parse_json(sanitize_utf8(reply.body)), "error"), "message");
        } catch (const Json::exception&) {
        }
        throw APIStatusError(redact("The OpenAI service answered with status " + std::to_string(reply.status) +
                                    (message.empty() ? "." : ": " + message)));
      }
    }
  }
}

}  // namespace pagelark

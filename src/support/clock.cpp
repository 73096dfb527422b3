/*
 * Supplies the real clock and turns time points into local wall-clock text. local_time splits a
 * time point into whole seconds, floored and broken down by localtime_r, plus the leftover
 * microseconds. format renders the broken-down fields with strftime. All three public stamps go
 * through these two helpers, so they agree on the same second.
 */
#include "support/clock.h"

#include <cstdio>
#include <ctime>

namespace pagelark {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

struct LocalTime {
  std::tm fields{};
  long microseconds = 0;
};

LocalTime local_time(TimePoint when) {
  using namespace std::chrono;
  // Floor so that a time just before a full second never rounds up into it.
  const auto seconds = time_point_cast<std::chrono::seconds>(when);
  // time_point_cast truncates toward zero, so a time before the epoch could land one second late;
  // stepping back keeps the remainder non-negative, e.g. -0.5 s casts to 0 s, floors to -1 s and
  // leaves 500000 microseconds.
  const auto floored = seconds > when ? seconds - std::chrono::seconds(1) : seconds;
  LocalTime out;
  out.microseconds = static_cast<long>(duration_cast<microseconds>(when - floored).count());
  const std::time_t t = system_clock::to_time_t(floored);
  // localtime_r fills the caller's own tm, so concurrent callers share no static buffer.
  localtime_r(&t, &out.fields);
  return out;
}

std::string format(const char* pattern, const std::tm& fields) {
  char buffer[64];
  // strftime returns 0 when the text would not fit in the buffer, which yields an empty string.
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &fields);
  return std::string(buffer, n);
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::string timestamp_seconds(TimePoint when) { return format("%Y-%m-%dT%H:%M:%S", local_time(when).fields); }

std::string timestamp_full(TimePoint when) {
  const LocalTime local = local_time(when);
  std::string out = format("%Y-%m-%dT%H:%M:%S", local.fields);
  if (local.microseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", local.microseconds);
    out += fraction;
  }
  return out;
}

std::string batch_stamp(TimePoint when) { return format("%Y-%m-%d_%H%M%S", local_time(when).fields); }

}  // namespace pagelark

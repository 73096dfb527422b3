// The clock behind batch ids and timestamps, and the local timestamp forms.
//
// Clock is abstract so tests can fix the time; system_clock() is the real one.
// Timestamps are local wall-clock time without a zone: the seconds form
// "YYYY-MM-DDTHH:MM:SS" (any fraction cut off) and the full form, which adds
// ".ffffff" microseconds unless they are exactly zero. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace pagelark {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process-wide real clock; lives for the whole program.
const Clock& system_clock();

std::string timestamp_seconds(TimePoint when);
std::string timestamp_full(TimePoint when);
// "YYYY-MM-DD_HHMMSS", the stamp that starts every batch id.
std::string batch_stamp(TimePoint when);

}  // namespace pagelark

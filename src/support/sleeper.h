// Waiting between retries, behind a seam so tests can record the waits
// instead of sleeping. Thread-safe.
#pragma once

namespace pagelark {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(double seconds) const = 0;
};

// The real one; lives for the whole program.
const Sleeper& real_sleeper();

}  // namespace pagelark

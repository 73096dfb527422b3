// A sleeper that records the waits instead of sleeping.
#pragma once

#include <mutex>
#include <vector>

#include "support/sleeper.h"

namespace pagelark::testing {

class RecordingSleeper : public Sleeper {
 public:
  void sleep_for(double seconds) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back(seconds);
  }
  std::vector<double> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<double> waits_;
};

}  // namespace pagelark::testing

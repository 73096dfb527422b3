/*
 * Provides the one process-lifetime Sleeper that blocks the calling thread; a wait of zero or less
 * returns at once.
 */
#include "support/sleeper.h"

#include <chrono>
#include <thread>

namespace pagelark {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(double seconds) const override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

const Sleeper& real_sleeper() {
  static const RealSleeper sleeper;
  return sleeper;
}

}  // namespace pagelark

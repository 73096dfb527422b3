/*
 * Hands every caller the same function-local mutex, already locked.
 */
#include "support/processing_lock.h"

namespace pagelark {

std::unique_lock<std::mutex> take_processing_lock() {
  static std::mutex lock;
  return std::unique_lock<std::mutex>(lock);
}

}  // namespace pagelark

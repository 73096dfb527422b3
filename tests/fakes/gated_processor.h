// A practice processor whose process() waits until the test opens the gate,
// to hold an upload inside the model for as long as a test needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/services/mock_processor.h"

namespace pagelark::testing {

class GatedProcessor : public ProcessorBase {
 public:
  ProcessorResult process(const std::vector<std::filesystem::path>& paths, const PromptSet& prompts) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return MockProcessor().process(paths, prompts);
  }
  std::string summarize(const Json& notes, const PromptSet& prompts) override {
    return MockProcessor().summarize(notes, prompts);
  }
  // Blocks until a call is inside process().
  void wait_inside() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Calls that have entered process().
  std::atomic<int> waiting{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace pagelark::testing

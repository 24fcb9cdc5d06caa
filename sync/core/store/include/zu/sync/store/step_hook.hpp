// Test-only step hooks: code reports each step of a sequence once it is done
// (ScopedStepHook<Tag>::step), and a test that installed a hook for that Tag
// hears it, e.g. to stop the process there. The latest hook of a Tag wins and
// the one before comes back when it goes. Unused, a step costs one atomic
// load. Safe from any thread; install and remove from the test's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

namespace zu::sync {

template <class Tag>
class ScopedStepHook {
 public:
  using Fn = std::function<void(std::string_view step)>;
  explicit ScopedStepHook(Fn fn) : mine_(std::move(fn)), previous_(slot().load()) { slot().store(&mine_); }
  ~ScopedStepHook() { slot().store(previous_); }
  ScopedStepHook(const ScopedStepHook&) = delete;
  ScopedStepHook& operator=(const ScopedStepHook&) = delete;

  // Tells the installed hook, if any, that this step is done.
  static void step(std::string_view name) {
    if (const Fn* hook = slot().load()) (*hook)(name);
  }

 private:
  static std::atomic<const Fn*>& slot() {
    static std::atomic<const Fn*> hook{nullptr};
    return hook;
  }
  Fn mine_;
  const Fn* previous_;
};

}  // namespace zu::sync

// Test support for code with timers and reads on an IoContext: showing that
// nothing of it is left on the context. Call from the test's own thread.
#pragma once

#include "zu/executor.hpp"
#include "zu/testing/executor.hpp"

namespace zu::testing {

// Stops the context's threads and runs it by hand until nothing is left to
// do: true when that came before the deadline, which shows that no wait or
// read is set and no work is counted on it. Queued handlers run here.
inline bool run_until_idle(IoContext& io) {
  io.join();
  io.context().restart();
  io.context().run_for(kEventDeadline);
  return io.context().stopped();
}

}  // namespace zu::testing

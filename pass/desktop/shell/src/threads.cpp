/*
 * Runs a function on a detached thread and treats failure to start one as fatal.
 */
#include "zu/pass/shell/threads.hpp"

#include <system_error>
#include <thread>

#include "zu/error.hpp"

namespace zu::pass {

void spawn_detached(std::function<void()> body) {
  try {
    // Nobody can join this thread, so body must own or keep alive whatever it uses. The catch
    // covers only the start: an exception that escapes body ends the process.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace zu::pass

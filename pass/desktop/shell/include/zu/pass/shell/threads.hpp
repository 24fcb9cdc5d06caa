// Detached plain threads for the program's background jobs. A thread that
// cannot be started stops the program ("failed to spawn thread"), as a job
// that silently never runs would leave the vault open or a sync undone.
// Safe from any thread.
#pragma once

#include <functional>

namespace zu::pass {

void spawn_detached(std::function<void()> body);

}  // namespace zu::pass

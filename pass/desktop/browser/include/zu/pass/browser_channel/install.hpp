// Puts the browser channel into the program's services: one bridge for the
// run, the pairings that follow unlocking and locking, the commands' views and
// decisions, and the listener the set-up starts. Call once, before threads start.
#pragma once

#include <memory>

#include "zu/pass/browser_channel/bridge.hpp"
#include "zu/pass/shell/services.hpp"

namespace zu::pass {

// Returns the bridge the services share (the tests reach it directly).
std::shared_ptr<BridgeState> install_browser_channel(ShellServices& services);

}  // namespace zu::pass

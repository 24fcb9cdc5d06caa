// The desktop's engine integration on the application state: the state view
// with the settings' sync folder, adopting the engine's folder for the vault,
// and the set-up thread's body. Blocking (engine requests up to 30 s, a start
// up to about 25 s); any thread but the GTK one. The settings and session
// locks are taken one at a time and never across an engine request.
#pragma once

#include <expected>
#include <string>

#include "zu/json.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

// The EngineState view; null when building it failed.
json::Value engine_state_async(AppState& app);
// Makes the engine's folder the sync folder when none is set, the user did not
// decline, a vault file exists and the engine is paired.
std::expected<void, std::string> adopt_engine_folder(AppState& app);
// Makes sure the engine runs (when the program manages it), then adopts.
void run_engine_setup(AppState& app);

}  // namespace zu::pass

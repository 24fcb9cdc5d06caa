// Changing the desktop settings from the front end: a patch laid over the
// current record (protected keys skipped), checked as a whole, stored, saved,
// then followed by the changes that need an action at once. The pure merge is
// apart for its tests; saving goes through AppState::save_settings_file, like
// every save of the running program. Safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

// Keys owned by other parts of the program, never taken from a patch.
inline constexpr std::array<std::string_view, 6> kProtectedSettingsKeys{
    "deviceId", "syncFolder", "syncLastOk", "syncLastSha", "rememberDevice", "autostartMigrated"};

// `current` with the patch's unprotected keys laid over it, read back as a
// record; a patch that is not an object changes nothing. The error is the
// reader's message.
Result<Settings> merge_settings_patch(const Settings& current, const json::Value& patch);

// Saves the record in memory now to settings.json; a save overtaken by a
// later one writes nothing, so an older record never replaces a newer file. A
// settings.json that exists but cannot be read is left in place and the save
// fails.
Status save_current_settings(AppState& app);

}  // namespace zu::pass

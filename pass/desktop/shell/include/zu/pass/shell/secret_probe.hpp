// The secret-store probe's thread body: whether a KDE secret daemon serves
// beside (or instead of) the standard Secret Service name. Blocking, 3 s per
// bus call; runs on the probe's own thread, never the GTK thread.
#pragma once

#include <string>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass {

// The additional keyring service names: ["org.kde.ksecretd"] when that name is
// owned by someone other than the owner of org.freedesktop.secrets, or is not
// owned but activatable; else empty. An error when there is no session bus.
Result<std::vector<std::string>> wait_secret_service();

}  // namespace zu::pass

// Where the browser socket lives and the checks both of its ends make: the
// path rule the host and the program share, the private folder it sits in, the
// stale-socket removal and the peer's user id. Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "zu/error.hpp"

namespace zu::pass::browser {

// $XDG_RUNTIME_DIR/zupass/browser.sock when XDG_RUNTIME_DIR names a folder,
// else /tmp/zupass-<uid>/browser.sock. Never fails.
std::filesystem::path browser_socket_path();

// Creates the socket's folder (missing parents too) and makes it 0700; then it
// must be a real folder owned by this user, else an error: another user's
// folder in /tmp is never used.
Status prepare_socket_dir(const std::filesystem::path& dir);

// Removes what stands at the path when it is a socket owned by this user; a
// missing path is fine; anything else is left alone and reported.
Status remove_stale_socket(const std::filesystem::path& path);

// True when the peer of a connected Unix socket runs as this user (SO_PEERCRED).
bool peer_is_same_user(int fd);

}  // namespace zu::pass::browser

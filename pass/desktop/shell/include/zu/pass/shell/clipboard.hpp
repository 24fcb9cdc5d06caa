// The desktop clipboard for the program's copies: a secret goes on it with the
// x-kde-passwordManagerHint type ("secret") that keeps it out of clipboard
// histories, and is cleared after a delay, on lock and on quit, but only while
// the clipboard still holds that very secret (known by its SHA-256 digest; the
// text itself is not kept here). Callable from any thread: the GTK work runs
// on the GTK thread, and a caller on another thread waits for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kPasswordHintType = "x-kde-passwordManagerHint";

// The thread that runs GTK; set by the start-up before any other thread.
void bind_clipboard_thread();

// Puts the secret on the clipboard with the hint; with a delay > 0 a detached
// thread clears it after that many seconds unless a newer secret came. The
// text is wiped on every path.
Status copy_to_clipboard(SecretString text, std::uint32_t delay_secs);
// Puts a plain text on the clipboard; a pending secret clear then leaves it.
Status copy_plain_text(std::string_view text);
// Clears the clipboard when it still holds the last secret copied; never fails.
void clear_clipboard_now();

// Whether a copied secret waits for its clear.
bool clipboard_secret_pending();

// The clear thread's body: after the delay, clears unless a newer copy came.
void clipboard_clear_thread(std::uint64_t generation, std::uint32_t delay_secs);

}  // namespace zu::pass

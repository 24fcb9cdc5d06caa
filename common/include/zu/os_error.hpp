// The system's error numbers as texts and as Errors. The number always rides
// along in Error::os_error(), so callers decide on it and never read it back
// out of a text. Stateless; safe from any thread (strerror itself is not).
#pragma once

#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu {

// The system's description of errno err ("No space left on device").
std::string errno_text(int err);

// "<description> (os error <n>)": how both programs show a system error
// where the number matters to whoever reads it.
std::string os_error_text(int err);

// The number os_error_text wrote into a text, when the text is all that was
// kept (a row stored before a restart); 0 when there is none. Live errors
// carry their number in os_error(): never read it from their text.
int os_error_in_stored_text(std::string_view text);

// "<what>: <description>", carrying err as its os_error().
Error errno_error(std::string_view what, int err);

}  // namespace zu

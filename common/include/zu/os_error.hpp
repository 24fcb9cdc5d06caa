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

// "<what>: <description>", carrying err as its os_error().
Error errno_error(std::string_view what, int err);

}  // namespace zu

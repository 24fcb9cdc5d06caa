// The engine's version text: shown by `version` and the usage text, and the
// update line's fallback. A build-time constant, safe from any thread.
#pragma once

namespace zu::sync {
inline constexpr const char* kVersion = "0.2.0";
}  // namespace zu::sync

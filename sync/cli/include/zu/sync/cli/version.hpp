#pragma once

namespace zu::sync {
// The engine's version text, shown by `version` and sent in `hello`.
inline constexpr const char* kVersion = "0.2.0";
}  // namespace zu::sync

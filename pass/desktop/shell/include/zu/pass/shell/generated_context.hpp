// The desktop program's own application context: identity com.veltrano.pass,
// its content-security policy and the grants of the main window. Built once per
// run on a thread with an 8 MiB stack, then handed to the framework; read-only
// afterwards.
#pragma once

#include <functional>

#include "zu/webview/context.hpp"

namespace zu::pass {

inline constexpr std::string_view kAppIdentifier = "com.veltrano.pass";
inline constexpr std::string_view kProductName = "Zu Pass";
inline constexpr std::string_view kVersion = "0.2.12";

// Builds the context from constants and the asset set (with the window icon
// decoded when the program was built). Fails only in a broken build.
Result<webview::AppContext> generated_context(webview::AssetSet assets,
                                              webview::RgbaIcon window_icon);

// Runs `build` on a new thread named "zu-gen-context" with an 8 MiB stack and
// waits for it. Ends the process when the thread cannot be made ("unable to
// create thread with 8MiB stack") or when the construction fails (one line on
// stderr, exit status 101).
webview::AppContext build_context_on_large_stack(
    const std::function<Result<webview::AppContext>()>& build);

}  // namespace zu::pass

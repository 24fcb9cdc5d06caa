// The way work reaches the GTK main loop from code that has no app handle (bus
// filters, library callbacks on other threads). Safe from any thread; the work
// runs on the main thread, in priority order and in order of posting within one.
#pragma once

#include <glib.h>

#include <functional>

namespace zu::webview {

// Posts `fn` to the default main context (never runs it inline). A higher
// priority, such as G_PRIORITY_HIGH, runs before work of default priority that
// was posted earlier.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

}  // namespace zu::webview

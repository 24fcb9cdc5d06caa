// The test page (tests/page) embedded as a program embeds its front end, with
// its 32 x 32 window icon; both functions are generated at build time.
#pragma once

#include "zu/webview/assets.hpp"

zu::webview::AssetSet zu_webview_test_assets();
zu::webview::RgbaIcon zu_webview_test_assets_icon();

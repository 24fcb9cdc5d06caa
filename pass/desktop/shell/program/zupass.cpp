// zupass: the desktop password manager, or its browser host when a browser
// starts it. The front end is compiled in (see page/ and the build).
#include "zu/pass/shell/startup.hpp"

zu::webview::AssetSet zupass_assets();
zu::webview::RgbaIcon zupass_assets_icon();

int main(int argc, char** argv) { return zu::pass::desktop_main(argc, argv, zupass_assets(), zupass_assets_icon()); }

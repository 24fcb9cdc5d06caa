// zupass: the desktop password manager, or its browser host when a browser
// starts it. The front end is compiled in (see pass/desktop/front).
#include <memory>

#include "zu/pass/browser_channel/install.hpp"
#include "zu/pass/commands/dispatcher.hpp"
#include "zu/pass/commands/folder_sync.hpp"
#include "zu/pass/commands/remember.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/pass/shell/startup.hpp"
#include "zu/pass/update/schedule.hpp"

zu::webview::AssetSet zupass_assets();
zu::webview::RgbaIcon zupass_assets_icon();

int main(int argc, char** argv) {
  auto runtime = std::make_shared<zu::pass::CommandRuntime>();
  return zu::pass::desktop_main(argc, argv, zupass_assets(), zupass_assets_icon(),
                                zu::pass::webview_command_handler(runtime), [](zu::pass::ShellServices& services) {
                                  zu::pass::install_folder_sync(services);
                                  zu::pass::install_browser_channel(services);
                                  zu::pass::install_desktop_services(services);
                                  zu::pass::install_update_services(services);
                                });
}

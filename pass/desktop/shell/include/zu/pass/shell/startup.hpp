// The desktop program from its first instruction: host mode or desktop mode
// from the command line, the webview's rendering variables on NVIDIA systems,
// then the start-up (single instance first, so a second start touches none of
// the running instance's files; data folder, log, settings, AppState), the
// set-up of the services in their order and the GTK main loop. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/pass/browser/extension_ids.hpp"
#include "zu/pass/shell/services.hpp"
#include "zu/webview/app.hpp"
#include "zu/webview/assets.hpp"

namespace zu::pass {

// The add-on identifier of the program's Firefox extension; the Firefox host
// manifest names the same text.
using browser::kFirefoxAddonId;

// Whether an argument after the program name marks a browser's launch of the
// native-messaging host.
bool is_browser_launch(const std::vector<std::string>& args);

// On a system with the NVIDIA driver (`nvidia_path` exists) sets the webview's
// rendering variables the user has not set; WEBKIT_DISABLE_DMABUF_RENDERER set
// leaves both alone. Before any other thread exists.
void adjust_nvidia_rendering(const std::filesystem::path& nvidia_path = "/proc/driver/nvidia");

// The program's main: the browser host in host mode, else the desktop application,
// whose front-end calls go to `commands` (none: every name is unknown), with
// the services that `add_services` puts in place of the absent ones.
int desktop_main(int argc, char** argv, webview::AssetSet assets, webview::RgbaIcon icon,
                 webview::CommandHandler commands = {},
                 std::function<void(ShellServices&)> add_services = {});

// The set-up step, run once by the framework before the loop.
Status setup_app(const webview::AppHandle& app, bool background);

// Notes the start instant on the monotonic clock; the first call of the
// process counts. The desktop start-up calls it before anything else.
void record_start_instant();

// The start-up timing probe of app_info. Its first call in the process, when
// the start instant was noted, logs "interfaz lista en N ms" (N: milliseconds
// since that instant) and, with ZUPASS_STARTUP_PROBE set (also empty), writes
// N without a line end to startup-ms.txt in `data_dir`, ignoring a failure;
// every later call does nothing. Any thread.
void run_startup_probe(const std::filesystem::path& data_dir);

}  // namespace zu::pass

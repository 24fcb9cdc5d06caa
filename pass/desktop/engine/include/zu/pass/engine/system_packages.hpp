// Installing system packages (Debian or RPM) with administrator rights through
// pkexec (or the tool named by ZUPASS_UPDATE_PKEXEC), from an argument vector,
// never a shell line. Blocks until the package tool ends; any thread but the
// GTK one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::pass {

// Success, or "update_manual: ..." (no package, no pkexec, a path that does
// not resolve, a tool that failed: "update_manual: código Some(n) <stderr>").
std::expected<void, std::string> install_system_packages(const std::vector<std::filesystem::path>& packages,
                                                         const std::function<void(std::string_view)>& log = {});

}  // namespace zu::pass

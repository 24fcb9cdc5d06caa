// Installing system packages (Debian or RPM) with administrator rights through
// pkexec (or the tool named by ZUPASS_UPDATE_PKEXEC), from an argument vector,
// never a shell line. What root installs is the verified copy: each package
// is read once into a sealed in-memory copy while it is checked, that copy
// reaches the privileged side on standard input, and a fixed root-side step
// writes it into a fresh folder only root can enter, checks size and SHA-256
// there again and hands the package tool those files, never a path the user
// can write. Blocks until the package tool ends; any thread but the GTK one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/update/package.hpp"

namespace zu::pass {

// The script of the root-side step: `sh -c <it> zupass-install <count>
// (<name> <size> <sha256>)... <package tool and its arguments>`, the bytes
// of the packages one after the other on standard input.
extern const std::string_view kRootInstallStep;

// Success; "el paquete no coincide con lo firmado" when a package is not its
// signed size and digest; or "update_manual: ..." (no package, no pkexec, a
// package that cannot be read, a tool that failed: "update_manual: código
// Some(n) <stderr>").
std::expected<void, std::string> install_system_packages(const std::vector<update::PackageFile>& packages,
                                                         const std::function<void(std::string_view)>& log = {});

}  // namespace zu::pass

// How the desktop program was put on this computer (its install kind), found
// once per run, and whether the user works over a remote login. The detection
// reads files and may run the rpm query tool; install_kind_once is safe from
// any thread (the first caller detects, the others wait and then read).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::pass {

inline constexpr std::string_view kDesktopPackageName = "zupass";

struct InstallFacts {
  std::optional<std::string> file_word;
  bool msix = false;
  bool installer = false;
  bool nsis = false;
  bool appimage = false;
  bool flatpak = false;
  bool dpkg = false;
  bool rpm = false;
  friend bool operator==(const InstallFacts&, const InstallFacts&) = default;
};

// Where detection looks: the system's own paths, replaceable by tests.
struct InstallProbe {
  std::optional<std::filesystem::path> executable;  // none: the system did not say
  std::filesystem::path flatpak_info = "/.flatpak-info";
  std::filesystem::path dpkg_info = "/var/lib/dpkg/info";
  std::vector<std::filesystem::path> rpm_tools = {"/usr/bin/rpm", "/bin/rpm"};
  std::vector<std::filesystem::path> rpm_databases = {"/var/lib/rpm", "/usr/lib/sysimage/rpm"};
  // The probe of this process (its executable from /proc/self/exe).
  static InstallProbe system();
};

InstallFacts detect_install_kind(std::string_view package, const InstallProbe& probe);
std::optional<std::string> install_kind_name(const InstallFacts& facts);

// This run's kind: ZUPASS_UPDATE_KIND when set (empty: none), else detected
// and reported once through `log` as "tipo de instalación: Some(\"deb\")".
std::optional<std::string> install_kind_once(const std::function<void(std::string_view)>& log = {});
// The kind computed as install_kind_once does, without keeping it (tests).
std::optional<std::string> compute_install_kind(const InstallProbe& probe,
                                                const std::function<void(std::string_view)>& log);

// `Some("deb")` or `None`.
std::string install_kind_debug(const std::optional<std::string>& kind);

// ZUPASS_REMOTE decides when set ("1": remote); else a non-empty SSH_CONNECTION,
// SSH_CLIENT or SSH_TTY.
bool is_remote_session();
bool is_remote_package_session();

}  // namespace zu::pass

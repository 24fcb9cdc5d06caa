// The fixed description of a program that the framework needs before it can
// build the application: identity, security settings with the
// content-security policy, build and bundle settings, the embedded assets, the
// default window icon, the package information and the grants that decide
// which framework operations a page may call. Immutable once built; shared
// read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/webview/assets.hpp"

namespace zu::webview {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct AppSection {
  std::vector<std::string> windows;  // windows the configuration opens by itself
  bool declares_tray = false;
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
};

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self'"
};

struct SecurityConfig {
  std::vector<CspDirective> csp;
  std::optional<std::vector<CspDirective>> dev_csp;
  bool freeze_prototype = false;
  // Directives to which the framework adds no hashes or nonces.
  std::vector<std::string> exempt_directives;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool ipc_isolation = false;
  std::vector<std::string> inline_capabilities;
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Config {
  Identity identity;
  AppSection app;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
Result<SemVer> parse_semver(std::string_view text);
// "scheme://host[:port]/path" by common's URL parser (user information
// refused), with no IPv6 literal; port 0 when the text names none.
Result<Url> parse_url(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
  std::string authors;
};

// One framework operation granted to pages of the windows matching `window`.
struct Grant {
  std::string module;     // "window"
  std::string operation;  // "hide"
  std::string window;     // exact label pattern, "main"
  bool local_only = true; // only the program's own embedded pages
};

class CapabilityTables {
 public:
  CapabilityTables() = default;
  explicit CapabilityTables(std::vector<Grant> grants) : grants_(std::move(grants)) {}
  // Whether a page of the window `label` may call `module`|`operation`;
  // `local` says the page is of the program's own embedded content.
  bool allows(std::string_view module, std::string_view operation, std::string_view label,
              bool local) const;
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

struct AppContext {
  Config config;
  AssetSet assets;
  RgbaIcon default_window_icon;
  PackageInfo package;
  CapabilityTables capabilities;
};

// The Content-Security-Policy header for the page `page_key`: the directives in
// order, "; "-separated, with the script hashes of the asset set and of the page
// added to script-src unless script-src is exempt.
std::string content_security_policy(const SecurityConfig& security, const AssetSet& assets,
                                    std::string_view page_key);

}  // namespace zu::webview

// The fixed description of a program that the framework needs before it can
// build the application: identity, security settings with the
// content-security policy, the embedded assets, the default window icon and
// the grants that decide which framework operations a page may call.
// Immutable once built; shared read-only by every thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zu/webview/assets.hpp"

namespace zu::webview {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse domain name; names the single-instance bus name
};

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self'"
};

struct SecurityConfig {
  std::vector<CspDirective> csp;
  bool freeze_prototype = false;
  // Directives to which the framework adds no hashes or nonces.
  std::vector<std::string> exempt_directives;
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct Config {
  Identity identity;
  SecurityConfig security;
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
  CapabilityTables capabilities;
};

// The Content-Security-Policy header for the page `page_key`: the directives in
// order, "; "-separated, with the script hashes of the asset set and of the page
// added to script-src unless script-src is exempt.
std::string content_security_policy(const SecurityConfig& security, const AssetSet& assets,
                                    std::string_view page_key);

}  // namespace zu::webview

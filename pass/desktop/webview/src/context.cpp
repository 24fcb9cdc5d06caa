/*
 * Parses versions and URLs from configuration text, decides whether a window may call an
 * operation, and builds the Content-Security-Policy header text for a page. The parsers report bad
 * text as a failure that quotes it. The policy joins the configured directives with the script
 * hashes held by the AssetSet, so page and policy must come from the same set.
 */
#include "zu/webview/context.hpp"

#include <charconv>

#include "zu/url.hpp"

namespace zu::webview {
namespace {

// Accepts plain decimal only: "0" passes, while "", "01" and "+1" do not. from_chars reports a
// value beyond 64 bits, which also fails.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '-' || c == '.'))
      return false;
  // Dots separate identifiers, so none may be empty: "rc.1" passes, ".rc", "rc." and "rc..1" fail.
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may itself hold a dash: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!ident_ok(v.build)) return fail("bad version build part: " + std::string(text));
  }
  // Splitting at the first dash keeps later ones: "1.2.3-rc-1" gives the pre-release "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!ident_ok(v.pre)) return fail("bad version pre-release part: " + std::string(text));
  }
  auto d1 = core.find('.');
  // With no first dot, d2 becomes npos as well, so the test below rejects the text before any
  // substr uses d1 or d2. Exactly two dots are required.
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos ||
      !parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return fail("bad version: " + std::string(text));
  return v;
}

Result<Url> parse_url(std::string_view text) {
  auto url = zu::parse_url(text);
  if (!url) return fail(std::move(url).error().context("bad url: " + std::string(text)));
  // A development server is named by host name or IPv4 address.
  if (url->host.starts_with('[')) return fail("bad url host: " + std::string(text));
  // Port 0 stands for a URL that names no port.
  return Url{std::move(url->scheme), std::move(url->host), url->port_written ? url->port : std::uint16_t{0},
             url->after_authority()};
}

bool CapabilityTables::allows(std::string_view module, std::string_view operation,
                              std::string_view label, bool local) const {
  // Denied unless a grant matches module, operation and window exactly; a local_only grant does
  // not count when the caller is not local.
  for (const auto& g : grants_)
    if (g.module == module && g.operation == operation && g.window == label &&
        (local || !g.local_only))
      return true;
  return false;
}

std::string content_security_policy(const SecurityConfig& security, const AssetSet& assets,
                                    std::string_view page_key) {
  auto exempt = [&](std::string_view name) {
    for (const auto& e : security.exempt_directives)
      if (e == name) return true;
    return false;
  };
  std::string out;
  for (const auto& d : security.csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    // Hashes go only into script-src. An exempt directive keeps its configured sources as they
    // are.
    if (d.name == "script-src" && !exempt(d.name)) {
      for (const auto& h : assets.script_hashes()) out += ' ' + h;
      for (const auto& h : assets.page_hashes(page_key)) out += ' ' + h;
    }
  }
  return out;
}

}  // namespace zu::webview

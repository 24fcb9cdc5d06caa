// Login matching by site: hosts, site keys and the texts shown for addresses.
#include "zu/pass/itemtools/site_match.hpp"

#include <algorithm>
#include <vector>

#include "zu/pass/itemtools/hosting_suffixes.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Endings under which a site is named by three labels instead of two; site_key_of_host looks them
// up after they are merged with the hosting platforms.
constexpr std::array<std::string_view, 83> kNationalSuffixes = {
    "co.uk",  "org.uk", "ac.uk",  "gov.uk", "ltd.uk", "plc.uk", "me.uk",  "net.uk", "com.au", "net.au",
    "org.au", "edu.au", "gov.au", "co.nz",  "org.nz", "net.nz", "com.br", "net.br", "org.br", "gov.br",
    "com.mx", "org.mx", "gob.mx", "com.ar", "gob.ar", "com.co", "gov.co", "com.pe", "gob.pe", "com.uy",
    "com.ve", "com.ec", "gob.ec", "com.py", "com.bo", "com.do", "com.gt", "co.jp",  "ne.jp",  "or.jp",
    "ac.jp",  "go.jp",  "co.kr",  "or.kr",  "com.cn", "net.cn", "org.cn", "gov.cn", "com.hk", "com.tw",
    "com.sg", "com.my", "co.in",  "net.in", "org.in", "gov.in", "co.id",  "or.id",  "go.id",  "co.th",
    "in.th",  "co.za",  "org.za", "gov.za", "com.tr", "gov.tr", "com.eg", "com.sa", "com.ng", "com.es",
    "nom.es", "org.es", "gob.es", "edu.es", "com.pt", "com.pl", "net.pl", "co.il",  "org.il", "com.ua",
    "co.at",  "or.at",  "com.ru",
};

// The size 95 has to equal the 83 national endings plus the hosting ones. A longer source list
// would write past out, a shorter one would leave empty entries.
constexpr std::array<std::string_view, 95> make_suffixes() {
  std::array<std::string_view, 95> out{};
  std::size_t i = 0;
  for (auto s : kNationalSuffixes) out[i++] = s;
  for (auto s : kHostingPlatformSuffixes) out[i++] = s;
  return out;
}

bool is_android_link(std::string_view uri) { return uri.starts_with(kAndroidAppPrefix); }

// A loose test for IPv4 text: "1.2.3" and the empty string pass too.
bool digits_and_dots(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool address_literal(std::string_view host) { return host.starts_with('[') || digits_and_dots(host); }

std::string trim_lower(std::string_view text) {
  const auto t = unicode_trim(text);
  return std::string(unicode_lower(t).view());
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const std::array<std::string_view, 95> TWO_LABEL_SUFFIXES = make_suffixes();

std::optional<std::string> uri_host(std::string_view uri) {
  if (is_android_link(uri)) return std::nullopt;
  std::string t = trim_lower(uri);
  if (t.empty()) return std::nullopt;
  std::string_view s = t;
  if (const auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
  if (const auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
  // Done after the path is cut, so an "@" in a path or query isn't taken for the end of user info.
  if (const auto p = s.rfind('@'); p != std::string_view::npos) s = s.substr(p + 1);
  // Must come before the port cut, because an IPv6 address contains colons itself: "[::1]:8080"
  // gives "[::1]". A missing closing bracket is added.
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    std::string out(close == std::string_view::npos ? s : s.substr(0, close));
    out.push_back(']');
    return out;
  }
  if (const auto p = s.find(':'); p != std::string_view::npos) s = s.substr(0, p);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> android_app_package(std::string_view uri) {
  if (!is_android_link(uri)) return std::nullopt;
  const auto rest = unicode_trim(uri.substr(kAndroidAppPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Without a host the text is returned as it is, so there is still something to show.
std::string uri_display_host(std::string_view uri) {
  if (auto pkg = android_app_package(uri)) return std::move(*pkg);
  auto host = uri_host(uri);
  if (!host) return std::string(uri);
  if (host->size() >= 4 && host->starts_with("www.")) return host->substr(4);
  return std::move(*host);
}

// Reduces a host to the name that stands for its site: "login.example.com" gives "example.com".
// "shop.example.co.uk" ends in the listed "co.uk", so a third label is kept and the key is
// "example.co.uk". Addresses and names of one or two labels are returned whole.
std::string site_key_of_host(std::string_view host) {
  std::string h(unicode_lower(host).view());
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.starts_with('[') || digits_and_dots(h)) return h;
  // The last two and three labels, found from the right.
  const auto last_dot = h.rfind('.');
  // With the dot at index 0, last_dot - 1 would wrap around and the search would start at the end
  // again; second_dot is guarded the same way below.
  if (last_dot == std::string::npos || last_dot == 0) return h;
  const auto second_dot = h.rfind('.', last_dot - 1);
  if (second_dot == std::string::npos) return h;
  const std::string_view two = std::string_view(h).substr(second_dot + 1);
  const bool deeper = std::find(TWO_LABEL_SUFFIXES.begin(), TWO_LABEL_SUFFIXES.end(), two) != TWO_LABEL_SUFFIXES.end();
  if (!deeper) return std::string(two);
  const auto third_dot = second_dot == 0 ? std::string::npos : h.rfind('.', second_dot - 1);
  return third_dot == std::string::npos ? h : h.substr(third_dot + 1);
}

// Subdomains of one site are equal, and scheme and port play no part. If either side has no host,
// as with an Android link, the answer is false.
bool site_host_equal(std::string_view a, std::string_view b) {
  const auto ha = uri_host(a);
  const auto hb = uri_host(b);
  if (!ha || !hb) return false;
  // Addresses are compared whole, as they have no site above them.
  if (address_literal(*ha) || address_literal(*hb)) return *ha == *hb;
  return site_key_of_host(*ha) == site_key_of_host(*hb);
}

// Adds one rule to the site comparison: a login saved for https doesn't match an http page. One
// saved with http or without a scheme matches both.
bool uri_matches_page(std::string_view saved, std::string_view page) {
  if (!site_host_equal(saved, page)) return false;
  const std::string s = trim_lower(saved);
  const std::string p = trim_lower(page);
  return !(s.starts_with("https://") && p.starts_with("http://"));
}

// Needs a matching address and the same user name, where only ASCII letters may differ in case. An
// empty user_name matches nothing, even if the stored one is empty as well.
bool login_item_matches_url(const VaultItem& item, std::string_view page, std::string_view user_name) {
  if (item.type != ItemType::Login || !item.login) return false;
  const auto& login = *item.login;
  const bool any = std::any_of(login.uris.begin(), login.uris.end(), [&](const SecretString& u) {
    return !is_android_link(u.view()) && uri_matches_page(u.view(), page);
  });
  if (!any || user_name.empty()) return false;
  const auto stored = login.username.view();
  if (stored.size() != user_name.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (ascii_lower(stored[i]) != ascii_lower(user_name[i])) return false;
  }
  return true;
}

std::string site_name_from_uri(std::string_view uri) {
  const auto host = uri_host(uri);
  if (host && address_literal(*host)) return *host;
  std::string name;
  bool app_id = false;
  // Only text without a scheme or slash can be an app id, and its first label must be one of
  // kAppFirst; otherwise "example.com" would be named "Com".
  if (uri.find('.') != std::string_view::npos && uri.find("://") == std::string_view::npos &&
      uri.find('/') == std::string_view::npos) {
    const auto first = uri.substr(0, uri.find('.'));
    static constexpr std::array<std::string_view, 8> kAppFirst = {"io", "es", "de", "me", "com", "org", "net", "app"};
    if (std::find(kAppFirst.begin(), kAppFirst.end(), first) != kAppFirst.end()) {
      const auto rest = uri.substr(first.size() + 1);
      name.assign(rest.substr(0, rest.find('.')));
      app_id = true;
    }
  }
  if (!app_id) {
    const std::string key = site_key_of_host(host ? std::string_view(*host) : uri);
    name = key.substr(0, key.find('.'));
  }
  if (name.empty()) return {};
  // Takes the whole first character, since it may span several bytes and its upper-case form may
  // have another length.
  const std::size_t n = utf8_first_length(name);
  std::string out(unicode_upper(std::string_view(name).substr(0, n)).view());
  out.append(name, n);
  return out;
}

// Keeps a given scheme and puts https in front of bare text. In that form "example.com" no longer
// matches an http page in uri_matches_page.
std::optional<std::string> normalize_login_uri(std::string_view uri) {
  if (is_android_link(uri)) return std::nullopt;
  const auto t = unicode_trim(uri);
  if (t.empty()) return std::nullopt;
  if (t.find("://") != std::string_view::npos) return std::string(t);
  return "https://" + std::string(t);
}

}  // namespace zu::pass

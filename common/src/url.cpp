/*
 * Parses absolute URLs with libcurl's URL API and recognises loopback hosts. parse_url checks the
 * scheme, the start of the host and NUL bytes itself, then lets libcurl split the text and copies
 * the parts into a Url, filling in a default port and path where none is written. Its failures are
 * errors whose text starts with "url: ".
 */
#include "zu/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace zu {
namespace {

struct CurluFree {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using Curlu = std::unique_ptr<CURLU, CurluFree>;

// One part of the parsed URL, or nullopt when the URL has none.
std::optional<std::string> get_part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  // Copied, so that libcurl's own allocation can be freed at once.
  std::string out(value);
  curl_free(value);
  return out;
}

std::unexpected<Error> curl_failure(CURLUcode code) { return fail(std::string("url: ") + curl_url_strerror(code)); }

// The whole text must be a decimal number that fits 16 bits: "80x" and "70000" both give nullopt.
std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return port;
}

// libcurl knows no default port for the WebSocket schemes (built without them).
std::uint16_t default_port(std::string_view scheme, CURLU* handle) {
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  // 0 stands for a scheme with no known default port.
  return port_number(get_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(0);
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool scheme_text(std::string_view s) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The query and fragment are held without their marks: "/a", "x=1" and "t" give "/a?x=1#t".
std::string Url::after_authority() const {
  std::string out = path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  // libcurl also reads "http:/h" and "http:///h" as a host; an address here
  // names its host right after "//".
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || !scheme_text(text.substr(0, sep))) return fail("url: no scheme");
  const std::string_view rest = text.substr(sep + 3);
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return fail("url: no host");
  // libcurl takes a C string and would stop at the NUL, parsing a shorter URL than the caller
  // passed.
  if (text.find('\0') != std::string_view::npos) return curl_failure(CURLUE_MALFORMED_INPUT);

  Curlu handle(curl_url());
  if (!handle) return curl_failure(CURLUE_OUT_OF_MEMORY);
  const std::string owned(text);
  // Any scheme; the path as written; nothing escaped for the caller.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_DISALLOW_USER;
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags); rc != CURLUE_OK) {
    if (rc == CURLUE_USER_NOT_ALLOWED) return fail("url: user information");
    return curl_failure(rc);
  }
  // libcurl keeps the zone apart from the host, so going on would lose it from url.host.
  if (get_part(handle.get(), CURLUPART_ZONEID)) return fail("url: IPv6 zone");

  Url url;
  url.scheme = get_part(handle.get(), CURLUPART_SCHEME).value_or("");
  auto host = get_part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("url: no host");
  url.host = std::move(*host);
  if (const auto written = port_number(get_part(handle.get(), CURLUPART_PORT))) {
    url.port = *written;
    url.port_written = true;
  } else {
    url.port = default_port(url.scheme, handle.get());
  }
  // Built in one step: g++ 12 at -O2 takes assigning "/" over the moved-in
  // path for an overlapping copy (-Wrestrict).
  std::optional<std::string> path = get_part(handle.get(), CURLUPART_PATH);
  url.path = path && !path->empty() ? std::move(*path) : std::string(1, '/');
  url.query = get_part(handle.get(), CURLUPART_QUERY);
  url.fragment = get_part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  if (host.find('\0') != std::string_view::npos) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // An IPv6 address counts only in brackets: "[::1]" passes, "::1" does not.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace zu

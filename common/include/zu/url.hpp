// Absolute URLs taken apart by libcurl's URL API, the one URL parser of the
// tree, so that every reader of an address agrees on its host. User
// information ("user:password@" before the host) is refused: it has no use in
// our addresses and hides the real host from a reader. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written, but an IPv4 address in dotted form; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;     // as written, else the scheme's default (0 for a scheme without one)
  bool port_written = false;  // whether the text names the port
  std::string path;           // as written ("." and ".." kept); "/" when the text has none
  std::optional<std::string> query;     // after "?", without it
  std::optional<std::string> fragment;  // after "#", without it

  // Everything after the host and port as written: path, "?" query, "#" fragment.
  std::string after_authority() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// "scheme://host[:port][/path][?query][#fragment]", with any scheme. Nothing is
// escaped or guessed: white space, a missing "//", an empty host, a port
// above 65535 and an IPv6 zone are refused as well as user information.
// Errors, none quoting the text: "url: no scheme", "url: no host", "url: user
// information", "url: IPv6 zone", or "url: " and libcurl's reason.
Result<Url> parse_url(std::string_view text);

// "localhost" in any case, an address of 127.0.0.0/8, or ::1 (also as the
// IPv4-mapped form of a 127 address): the hosts that plain HTTP may reach
// where it is allowed at all. Takes the host as parse_url gives it.
bool is_loopback_host(std::string_view host);

}  // namespace zu

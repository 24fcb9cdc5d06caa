// The Public Suffix List (the distribution's copy, compiled in) and the
// relying-party checks of passkeys built on it, with the reading of the page
// origin they start from. The rules are parsed once, on
// first use, under a one-time initialisation; afterwards they are only read,
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zu::pass {

struct PublicSuffixRules {
  std::unordered_set<std::string> normal;     // "co.uk"
  std::unordered_set<std::string> wildcard;   // "*.ck" kept as "ck"
  std::unordered_set<std::string> exception;  // "!www.ck" kept as "www.ck"
};

// The compiled-in list text.
std::string_view public_suffix_list_text() noexcept;
// Parses a list text (the compiled-in one unless given).
PublicSuffixRules parse_public_suffix_list(std::string_view text);
PublicSuffixRules parse_public_suffix_list();
// The process-wide rules, parsed on first call.
const PublicSuffixRules& public_suffix_rules();

// Trimmed, trailing dots dropped, ASCII lower case; at most 253 bytes, labels
// of 1 to 63 bytes of a-z 0-9 "-"; none otherwise.
std::optional<std::string> normalize_domain_name(std::string_view text);
// Whether the text (after removing brackets at its ends) is an IPv4 or IPv6 address.
bool is_ip_address_text(std::string_view text);

std::optional<std::string> psl_public_suffix(std::string_view host);
std::optional<std::string> psl_registrable_domain(std::string_view host);
bool is_rp_id_valid_for_host(std::string_view rp_id, std::string_view host);

struct WebOrigin {
  std::string scheme;  // "https" or "http"
  std::string host;    // normalised domain name
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// The scheme and host of a secure page origin ("https://host[:port]", or
// "http://" for localhost and names under .localhost); none for anything else.
std::optional<WebOrigin> url_host_lowercase(std::string_view origin);

// The same queries against rules of the caller's choosing (tests, benchmarks).
std::optional<std::string> psl_public_suffix(const PublicSuffixRules& rules, std::string_view host);
std::optional<std::string> psl_registrable_domain(const PublicSuffixRules& rules,
                                                  std::string_view host);

}  // namespace zu::pass

// The Public Suffix List, the relying-party checks built on it and the page
// origin they start from.
#include "zu/pass/itemtools/public_suffix.hpp"

#include <arpa/inet.h>

#include <vector>

#include "zu/unicode.hpp"

// Bounds of the embedded list text. Its length comes from the distance between the two symbols,
// not from a terminating zero.
extern "C" const char zu_public_suffix_list_begin[];
extern "C" const char zu_public_suffix_list_end[];

namespace zu::pass {
namespace {

bool is_ipv4(const std::string& s) {
  // Four decimal parts 0..255; a part of several digits may not start with 0.
  std::size_t parts = 0, i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    // Reads up to four digits, one more than allowed, so that the length check below rejects
    // "1234" while v stays far from overflowing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // More text after the fourth part fails here, so "1.2.3.4." and "1.2.3.4.5" are refused;
    // "1.2.3" ends the loop early and fails the final count.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Public suffix of an already normalised host.
std::string suffix_of_normal(const PublicSuffixRules& rules, std::string_view host) {
  // Candidates are the tails of the host, longest first: each starts after a dot.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.') starts.push_back(i + 1);
  }
  std::string candidate;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    candidate.assign(host.substr(starts[k]));
    if (rules.exception.contains(candidate)) {
      return k + 1 < starts.size() ? std::string(host.substr(starts[k + 1])) : std::string();
    }
    if (rules.normal.contains(candidate)) return candidate;
    // Wildcards are stored without "*.", so the part after the candidate's first label is looked
    // up.
    if (k + 1 < starts.size() && rules.wildcard.contains(std::string(host.substr(starts[k + 1])))) {
      return candidate;
    }
  }
  // With no matching rule the last label counts as the suffix.
  return std::string(host.substr(starts.back()));
}

// The registrable name is the suffix plus one label: for "a.b.example.co.uk" the suffix is
// "co.uk", rest is "a.b.example", its last label "example", and the result "example.co.uk".
std::optional<std::string> registrable_of_normal(const PublicSuffixRules& rules, const std::string& host) {
  if (is_ip_address_text(host)) return std::nullopt;
  const std::string suffix = suffix_of_normal(rules, host);
  // A host that is itself a public suffix has no registrable name. The check also keeps the
  // subtraction below from wrapping.
  if (suffix.size() >= host.size()) return std::nullopt;
  const std::string_view rest = std::string_view(host).substr(0, host.size() - suffix.size() - 1);
  const auto dot = rest.rfind('.');
  const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  std::string out(label);
  out.push_back('.');
  out += suffix;
  return out;
}

}  // namespace

std::string_view public_suffix_list_text() noexcept {
  return {zu_public_suffix_list_begin, static_cast<std::size_t>(zu_public_suffix_list_end - zu_public_suffix_list_begin)};
}

PublicSuffixRules parse_public_suffix_list(std::string_view text) {
  PublicSuffixRules rules;
  rules.normal.reserve(12000);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a line break still counts; pos then lands past the end and stops the
    // loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first word: leading white space skipped, cut at the next white space.
    line = unicode_trim(line);
    std::size_t end = 0;
    while (end < line.size()) {
      const unsigned char b = static_cast<unsigned char>(line[end]);
      if (b < 0x80) {
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
        ++end;
        continue;
      }
      // Steps by whole characters, so that white space outside ASCII also ends the word and no
      // sequence is split.
      const std::size_t n = utf8_first_length(line.substr(end));
      if (unicode_blank(line.substr(end, n))) break;
      end += n;
    }
    const std::string_view word = line.substr(0, end);
    if (word.empty() || word.starts_with("//")) continue;
    bool ascii = true;
    for (char c : word) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string lower;
    if (ascii) {
      lower.assign(word);
      for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      lower.assign(unicode_lower(word).view());
    }
    if (lower.starts_with('!')) {
      rules.exception.insert(lower.substr(1));
    } else if (lower.size() > 1 && lower.starts_with("*.")) {
      rules.wildcard.insert(lower.substr(2));
    } else {
      rules.normal.insert(std::move(lower));
    }
  }
  return rules;
}

PublicSuffixRules parse_public_suffix_list() { return parse_public_suffix_list(public_suffix_list_text()); }

// Parsed on first use and kept for the life of the process. Initialisation of a local static is
// thread-safe, and the rules are const afterwards.
const PublicSuffixRules& public_suffix_rules() {
  static const PublicSuffixRules rules = parse_public_suffix_list();
  return rules;
}

// Gives the lower-case form the rule lookups expect: "Example.COM." becomes "example.com". Only
// ASCII letters, digits, hyphens and dots pass, so an international name has to arrive in its
// "xn--" form. IPv4 text passes too, hence the separate address checks in the callers.
std::optional<std::string> normalize_domain_name(std::string_view text) {
  std::string_view t = unicode_trim(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // Measured after the trailing dots are gone, so the root dot doesn't count towards the limit of
  // 253.
  if (t.empty() || t.size() > 253) return std::nullopt;
  std::string out(t);
  std::size_t label = 0;
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') {
      // An empty label, as in "a..b" or ".com", makes the whole name invalid.
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    if (++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return out;
}

bool is_ip_address_text(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  const std::string s(text);
  if (is_ipv4(s)) return true;
  unsigned char buf[16];
  // Text with a zone, such as "fe80::1%eth0", is turned down before inet_pton sees it.
  return s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> psl_public_suffix(const PublicSuffixRules& rules, std::string_view host) {
  const auto normal = normalize_domain_name(host);
  if (!normal) return std::nullopt;
  return suffix_of_normal(rules, *normal);
}

// Empty for an invalid name, an IP address, or a host that is itself a public suffix.
std::optional<std::string> psl_registrable_domain(const PublicSuffixRules& rules, std::string_view host) {
  const auto normal = normalize_domain_name(host);
  if (!normal) return std::nullopt;
  return registrable_of_normal(rules, *normal);
}

std::optional<std::string> psl_public_suffix(std::string_view host) {
  return psl_public_suffix(public_suffix_rules(), host);
}

std::optional<std::string> psl_registrable_domain(std::string_view host) {
  return psl_registrable_domain(public_suffix_rules(), host);
}

// Accepts an id equal to the host or a parent domain of it, provided the id is longer than a
// public suffix. For "login.example.com" the id "example.com" passes and "com" doesn't.
bool is_rp_id_valid_for_host(std::string_view rp_id, std::string_view host) {
  const auto rp = normalize_domain_name(rp_id);
  const auto h = normalize_domain_name(host);
  if (!rp || !h) return false;
  if (is_ip_address_text(*rp) || is_ip_address_text(*h)) return false;
  // "localhost" is a single label and would fail the registrable check below, so it is accepted
  // here, and only when both sides are exactly that.
  if (*rp == "localhost" && *h == "localhost") return true;
  if (!registrable_of_normal(public_suffix_rules(), *rp)) return false;
  if (*h == *rp) return true;
  // The dot before the tail keeps "badexample.com" from matching "example.com". The size test
  // comes first because the index would wrap without it.
  return h->size() > rp->size() && h->ends_with(*rp) && (*h)[h->size() - rp->size() - 1] == '.';
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<WebOrigin> url_host_lowercase(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(origin.substr(0, sep));
  for (auto& c : scheme) c = ascii_lower(c);
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') return std::nullopt;
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    host = authority.substr(0, colon);
  }
  auto normal = normalize_domain_name(host);
  if (!normal) return std::nullopt;
  if (scheme == "https") return WebOrigin{std::move(scheme), std::move(*normal)};
  if (scheme == "http") {
    const std::string_view h = *normal;
    // Plain http is accepted only for localhost and names below it. ".localhost" has 10
    // characters, so the length demands something in front of it.
    if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) {
      return WebOrigin{std::move(scheme), std::move(*normal)};
    }
  }
  return std::nullopt;
}

}  // namespace zu::pass

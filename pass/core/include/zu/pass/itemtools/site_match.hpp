// Matching saved login addresses to web pages by site, and the short texts
// shown for an address. Addresses are taken exactly as stored (with or without
// scheme, paths, ports, user parts, any case). Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zu/pass/records/item.hpp"

namespace zu::pass {

// Under these, sites are registered one label deeper (95 entries: 83 national
// ones, then the hosting platforms).
extern const std::array<std::string_view, 95> TWO_LABEL_SUFFIXES;

inline constexpr std::string_view kAndroidAppPrefix = "androidapp://";

std::optional<std::string> uri_host(std::string_view uri);
std::optional<std::string> android_app_package(std::string_view uri);
std::string uri_display_host(std::string_view uri);
std::string site_key_of_host(std::string_view host);
bool site_host_equal(std::string_view a, std::string_view b);
bool uri_matches_page(std::string_view saved, std::string_view page);
bool login_item_matches_url(const VaultItem& item, std::string_view page, std::string_view user_name);
std::string site_name_from_uri(std::string_view uri);
std::optional<std::string> normalize_login_uri(std::string_view uri);

}  // namespace zu::pass

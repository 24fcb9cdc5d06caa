// Two-label suffixes of public web-hosting and blogging platforms, under which
// every customer's site is one label deeper. Chosen once here and shared by the
// login matching and the browser integration.
#pragma once

#include <array>
#include <string_view>

namespace zu::pass {

inline constexpr std::array<std::string_view, 12> kHostingPlatformSuffixes = {
    "github.io",   "gitlab.io",   "netlify.app",     "vercel.app",
    "pages.dev",   "web.app",     "firebaseapp.com", "herokuapp.com",
    "blogspot.com", "wordpress.com", "tumblr.com",    "azurewebsites.net",
};

}  // namespace zu::pass

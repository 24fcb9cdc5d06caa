// The identities of the program's own browser extensions, chosen once for the
// build: the Chromium-family extension ids the host manifests allow and the
// Firefox add-on id (which also selects host mode). Constants only.
#pragma once

#include <string_view>

namespace zu::pass::browser {

// The native-messaging host's name; its manifest file is this plus ".json".
inline constexpr std::string_view kHostName = "com.veltrano.pass";

// Two ids separated by white space and ended by a line feed (66 bytes).
inline constexpr std::string_view kChromiumExtensionIds =
    "aaaabbbbccccddddeeeeffffgggghhhh ppppoooonnnnmmmmllllkkkkjjjjiiii\n";
static_assert(kChromiumExtensionIds.size() == 66);

// The add-on identifier of the program's Firefox extension (21 bytes).
inline constexpr std::string_view kFirefoxAddonId = "zu-pass@veltrano.tech";
static_assert(kFirefoxAddonId.size() == 21);

}  // namespace zu::pass::browser

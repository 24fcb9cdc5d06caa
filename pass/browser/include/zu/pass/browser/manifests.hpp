// The browsers' native-messaging host manifests: their texts, the program they
// name, and writing them into the per-user folders of the Chromium-family
// browsers and Firefox that are present. Manifests are written, never removed.
// Reads the environment; safe from any thread, but two installs must not overlap.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json.hpp"

namespace zu::pass::browser {

struct HostRegistration {
  std::string browser;
  bool registered = false;
};
json::Value host_registration_to_json(const HostRegistration& r);

// 32 characters, each a lower-case letter from "a" to "p".
bool is_chromium_extension_id(std::string_view text);
// The valid ids of the built-in list, in order.
std::vector<std::string> allowed_extension_ids();
// The first of them, or "".
std::string first_chromium_extension_id();

std::string chromium_host_manifest(std::string_view program);
std::string firefox_host_manifest(std::string_view program);

// APPIMAGE when set; else a zupass-browser file beside `executable`, else
// `executable` itself; nothing without an executable.
std::optional<std::string> host_program_path(const std::optional<std::filesystem::path>& executable);

// Writes both manifests for every browser folder present, in table order. The
// running executable is read from /proc/self/exe unless one is given.
std::vector<HostRegistration> install_native_messaging_hosts(
    std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace zu::pass::browser

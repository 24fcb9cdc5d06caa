// The desktop program's update feed: the envelope "ZUPASS-UPDATE1" signed by
// the key "p1", the payload for "com.veltrano.pass" with its notes, packages
// and their locations, the version order, and one check that turns the feed
// into the updater's state. Pure functions apart from fetch_update_feed, which
// blocks on the network (any thread but the GTK one), and the test-only key
// setting, which a test calls before anything reads a feed.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/pass/update/updater.hpp"
#include "zu/update/envelope.hpp"

namespace zu::pass {

inline constexpr std::size_t kDesktopFeedMaxBytes = 262'144;
inline constexpr std::string_view kDesktopUpdateFirstLine = "ZUPASS-UPDATE1";
inline constexpr std::string_view kDesktopUpdateApp = "com.veltrano.pass";
inline constexpr std::string_view kDesktopUserAgent = "ZuPass";
// The maker's public feed key "p1" (public, not a secret).
inline constexpr std::string_view kDesktopUpdateKeyP1 = "oq4nbxBhocKla0w2ZRcz9cQvNR4hGy9mEj0u4jpN5xQ=";

// The built-in table ("p1"), or the one a test put in its place.
std::vector<update::UpdateKey> desktop_update_keys();
// Test-only: the keys this process trusts from now on. The program never
// calls it; the tests sign their feeds with a key pair of their own.
void set_desktop_update_keys_for_testing(std::vector<update::UpdateKey> keys);

// The envelope checks, then the payload: JSON, `format` 1 and `app` ("canal
// de otra app"), `version` text ("sin versión"); notes, downloads, released,
// page and important as far as they are well formed; the package locations
// resolved against the feed location and kept only when allowed.
Result<UpdatePayload> verify_update_feed(std::string_view body, std::string_view feed);

// Core parts as unsigned numbers (1.2 == 1.2.0), then no pre-release above
// any, then pre-releases as bytes.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The notes for a language: L, else "es-ES" for "es" or L with "_" as "-",
// else "en", else none.
std::optional<std::string> choose_release_notes(const UpdatePayload& payload, std::string_view language);

// This run's kind when it is deb, rpm, appimage or nsis and the payload has
// both its package and its location.
std::optional<std::string> pick_update_download(const Updater& updater, const UpdatePayload& payload);

// One check: Checking, then UpToDate, Available or Failed, stored, announced
// and returned; a verified payload replaces the last one.
UpdateState fetch_update_feed(Updater& updater, std::string_view language);

}  // namespace zu::pass

// Names of conflict copies: stem + " (Zu Sync " + device label + " " + UTC
// time + optional short hash + optional counter + ")" + extension, beside the
// file they belong to. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zu::sync {

// What marks a path as a conflict copy.
inline constexpr std::string_view kConflictMarker = " (Zu Sync ";

// "YYYY-MM-DD HHMMSS" in UTC; times before 1970 round down to the earlier second.
std::string format_utc_timestamp_ms(std::int64_t ms);

// Appends name characters to out until `allowed` characters have been written
// or the name ends: letters, digits and "_" as they are, anything else as "-".
// Gives whether the whole name was used.
bool slugify_name_chars(std::string_view name, std::size_t allowed, std::string& out);

// A path split into its folder part (up to and including the last "/"), stem
// and extension (from the last "." on, unless that "." starts the name).
struct PathParts {
  std::string_view dir;
  std::string_view stem;
  std::string_view ext;
};
PathParts split_conflict_path(std::string_view path);

// The name for copy n (from 1) of the file at path. The label is the device
// name cut to 32 characters and slugged; short is the first 6 characters of
// sha when sha is given. When the last component would pass 255 bytes, the
// stem is shortened (at a character boundary) so that the copy stays a valid
// name.
std::string conflict_copy_name(std::string_view path, std::string_view device_name, std::int64_t time_ms,
                               std::string_view sha, unsigned n);

// Whether candidate is a conflict copy of path (any device, time and counter),
// judged by name alone: dir, then the stem, the marker, a text without "/"
// ending in ")", and the extension, where the stem and extension may be cut
// exactly as conflict_copy_name cuts them for a tail of that length.
bool is_conflict_copy_of(std::string_view path, std::string_view candidate);

// A text that every conflict-copy name of path starts with, for a range
// search: dir + stem + marker, or, for a name long enough that copies shorten
// its stem, dir and the part of the stem that every copy keeps.
std::string conflict_copy_prefix(std::string_view path);

}  // namespace zu::sync

#include "zu/sync/engine/conflict_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <utility>

namespace zu::sync {
namespace {

constexpr std::size_t kLabelChars = 32;
constexpr std::size_t kMaxComponent = 255;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_name_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto nt = static_cast<UNumericType>(u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE));
  // Decimal, digit and other numbers: the general categories Nd, Nl and No.
  const auto gc = u_charType(c);
  return nt != U_NT_NONE && (gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER);
}

// Bytes of s that hold whole characters and at most max bytes.
std::size_t utf8_floor(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// How many bytes of stem and extension a copy name keeps beside a tail of
// tail_size bytes. A name past the file system's limit would fail on every
// try; stem bytes go first, then extension bytes, so the copy can still be
// written.
std::pair<std::size_t, std::size_t> fitted_parts(std::string_view stem, std::string_view ext, std::size_t tail_size) {
  if (stem.size() + tail_size + ext.size() <= kMaxComponent) return {stem.size(), ext.size()};
  const std::size_t room = tail_size < kMaxComponent ? kMaxComponent - tail_size : 0;
  if (ext.size() <= room) return {utf8_floor(stem, room - ext.size()), ext.size()};
  return {0, utf8_floor(ext, room)};
}

// The longest tail conflict_copy_name writes: the marker, 32 characters of
// label at 4 bytes each, a space and a time of a 64-bit millisecond count
// (23 bytes at most), a space and 6 of hash, a space and a 32-bit counter,
// and ")".
constexpr std::size_t kLongestTail = 10 + 32 * 4 + 1 + 23 + 7 + 11 + 1;

}  // namespace

std::string format_utc_timestamp_ms(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t days = floor_div(secs, 86'400);
  const std::int64_t rem = secs - days * 86'400;
  // Civil date from a day count since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

bool slugify_name_chars(std::string_view name, std::size_t allowed, std::string& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  std::size_t written = 0;
  while (i < len) {
    if (written == allowed) return false;
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0 && is_name_char(c))
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      out.push_back('-');
    ++written;
  }
  return true;
}

PathParts split_conflict_path(std::string_view path) {
  PathParts parts;
  const std::size_t slash = path.rfind('/');
  const std::size_t file_at = slash == std::string_view::npos ? 0 : slash + 1;
  parts.dir = path.substr(0, file_at);
  const std::string_view file = path.substr(file_at);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = file;
  } else {
    parts.stem = file.substr(0, dot);
    parts.ext = file.substr(dot);
  }
  return parts;
}

std::string conflict_copy_name(std::string_view path, std::string_view device_name, std::int64_t time_ms,
                               std::string_view sha, unsigned n) {
  const PathParts parts = split_conflict_path(path);
  std::string tail(kConflictMarker);
  slugify_name_chars(device_name, kLabelChars, tail);
  tail += ' ';
  tail += format_utc_timestamp_ms(time_ms);
  if (!sha.empty()) {
    tail += ' ';
    tail += sha.substr(0, 6);
  }
  if (n >= 2) {
    tail += ' ';
    tail += std::to_string(n);
  }
  tail += ')';
  const auto [stem_bytes, ext_bytes] = fitted_parts(parts.stem, parts.ext, tail.size());
  const std::string_view stem = parts.stem.substr(0, stem_bytes);
  const std::string_view ext = parts.ext.substr(0, ext_bytes);
  std::string out;
  out.reserve(parts.dir.size() + stem.size() + tail.size() + ext.size());
  out += parts.dir;
  out += stem;
  out += tail;
  out += ext;
  return out;
}

std::string conflict_copy_prefix(std::string_view path) {
  const PathParts parts = split_conflict_path(path);
  const std::size_t kept = fitted_parts(parts.stem, parts.ext, kLongestTail).first;
  std::string prefix(parts.dir);
  prefix += parts.stem.substr(0, kept);
  // Only an uncut stem is sure to be followed by the marker.
  if (kept == parts.stem.size()) prefix += kConflictMarker;
  return prefix;
}

bool is_conflict_copy_of(std::string_view path, std::string_view candidate) {
  const PathParts parts = split_conflict_path(path);
  if (!candidate.starts_with(parts.dir)) return false;
  const std::string_view file = candidate.substr(parts.dir.size());
  // The tail's length decides how much of the stem and extension the name
  // kept; every length that fits is tried.
  for (std::size_t tail = kConflictMarker.size() + 1; tail <= file.size(); ++tail) {
    const auto [stem_bytes, ext_bytes] = fitted_parts(parts.stem, parts.ext, tail);
    if (stem_bytes + tail + ext_bytes != file.size()) continue;
    if (!file.starts_with(parts.stem.substr(0, stem_bytes)) || !file.ends_with(parts.ext.substr(0, ext_bytes)))
      continue;
    const std::string_view middle = file.substr(stem_bytes, tail);
    if (middle.starts_with(kConflictMarker) && middle.ends_with(')') && middle.find('/') == std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace zu::sync

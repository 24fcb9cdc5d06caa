#include "zu/sync/engine/conflict_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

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
  std::string_view stem = parts.stem;
  std::string_view ext = parts.ext;
  // A name past the file system's limit would fail on every try; give up
  // stem bytes first, then extension bytes, so the copy can still be written.
  if (stem.size() + tail.size() + ext.size() > kMaxComponent) {
    const std::size_t room = kMaxComponent - tail.size();
    if (ext.size() <= room) {
      stem = stem.substr(0, utf8_floor(stem, room - ext.size()));
    } else {
      stem = {};
      ext = ext.substr(0, utf8_floor(ext, room));
    }
  }
  std::string out;
  out.reserve(parts.dir.size() + stem.size() + tail.size() + ext.size());
  out += parts.dir;
  out += stem;
  out += tail;
  out += ext;
  return out;
}

bool is_conflict_copy_of(std::string_view path, std::string_view candidate) {
  const PathParts parts = split_conflict_path(path);
  std::string prefix(parts.dir);
  prefix += parts.stem;
  prefix += kConflictMarker;
  if (!candidate.starts_with(prefix) || !candidate.ends_with(parts.ext)) return false;
  if (candidate.size() < prefix.size() + parts.ext.size()) return false;
  const std::string_view middle =
      candidate.substr(prefix.size(), candidate.size() - prefix.size() - parts.ext.size());
  return middle.find('/') == std::string_view::npos;
}

}  // namespace zu::sync

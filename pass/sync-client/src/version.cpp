/*
 * Reads, compares and finds engine versions. Comparison parses both texts into dotted numbers and
 * an optional pre-release tag, and malformed numbers count as 0 instead of failing. For a file,
 * the version in its name is preferred; without one the program is run with --version under a time
 * limit and the second word of its output is taken.
 */
#include <cctype>
#include <charconv>

#include "zu/pass/process.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

std::uint64_t version_number(std::string_view piece) {
  // from_chars does not accept a leading plus, so one is removed here.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The whole piece must be a number that fits 64 bits: "x", "1x", an empty piece and an
  // overflowing one all give 0.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_repaired(out, bytes, Utf8Repair::EachSubpart);
  return out;
}

}  // namespace

EngineVersion parse_engine_version(std::string_view text) {
  text = unicode_trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  EngineVersion v;
  std::string_view core = text;
  // Only the first dash separates: "1.2-rc.1-x" gives the numbers 1 and 2 and the tag "rc.1-x". A
  // trailing dash leaves a tag that is present but empty.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre_release = std::string(text.substr(dash + 1));
  }
  for (;;) {
    const auto dot = core.find('.');
    // Runs at least once, so empty text gives the single number 0 and the list is never empty.
    v.numbers.push_back(version_number(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare_engine_versions(std::string_view a, std::string_view b) {
  const EngineVersion va = parse_engine_version(a);
  const EngineVersion vb = parse_engine_version(b);
  // The shorter list is filled up with zeros, which makes 1.2 equal to 1.2.0.
  const std::size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    const std::uint64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // With equal numbers a release ranks above its pre-releases, so 1.0.0 is newer than 1.0.0-rc.1.
  if (!va.pre_release && !vb.pre_release) return std::strong_ordering::equal;
  if (!va.pre_release) return std::strong_ordering::greater;
  if (!vb.pre_release) return std::strong_ordering::less;
  // Unsigned bytes, as the texts are compared everywhere else.
  const std::string_view x = *va.pre_release;
  const std::string_view y = *vb.pre_release;
  // Tags compare as text and not number by number: rc.10 is below rc.9 because '1' sorts before
  // '9'.
  const int c = x.compare(y);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::optional<std::string> version_from_file_name(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("-_", start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? end : end - start);
    const auto d1 = piece.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : piece.find('.', d1 + 1);
    if (d2 != std::string_view::npos && piece.find('.', d2 + 1) == std::string_view::npos &&
        all_digits(piece.substr(0, d1)) && all_digits(piece.substr(d1 + 1, d2 - d1 - 1)) &&
        all_digits(piece.substr(d2 + 1)))
      return std::string(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> engine_binary_version(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout) {
  // A name that carries a version settles the matter without running the file.
  if (auto v = version_from_file_name(utf8_lossy(path.filename().native()))) return v;
  auto run = detail::run_capture_bounded(detail::SpawnSpec{{path.string(), "--version"}}, timeout);
  // The exit code is not looked at; output from a program that ended with a failure still counts.
  if (!run || run->timed_out) return std::nullopt;
  const std::string text = utf8_lossy(run->out);
  std::size_t i = 0;
  std::vector<std::string_view> words;
  const std::string_view s(text);
  while (i < s.size() && words.size() < 2) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t begin = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > begin) words.push_back(s.substr(begin, i - begin));
  }
  // The first word is taken to be the program's name. A lone "0.2.0" is refused for lack of a
  // second word, and "zu-sync beta" for lack of a dot.
  if (words.size() < 2 || words[1].find('.') == std::string_view::npos) return std::nullopt;
  return std::string(words[1]);
}

}  // namespace zu::pass

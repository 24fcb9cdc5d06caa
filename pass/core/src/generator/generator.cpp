/*
 * Generates random passwords and passphrases from option structs, reads those structs from JSON,
 * and estimates strength in bits. The JSON readers check only types and the 32-bit range; lengths
 * and word counts are clamped later, at the point of use. The generators and the estimates share
 * the same clamps, and both password functions share password_char_pools, so an estimate describes
 * the same length and characters the generator uses. A change to a clamp or a pool reaches both
 * sides.
 */
#include "zu/pass/generator/generator.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

#include "generator/word_list.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

constexpr std::uint32_t kMinLength = 4, kMaxLength = 128;
constexpr std::uint32_t kMinWords = 3, kMaxWords = 12;
constexpr std::string_view kUpperClass = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLowerClass = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigitClass = "0123456789";

std::uint32_t clamp_length(std::uint32_t n) { return std::clamp(n, kMinLength, kMaxLength); }
std::uint32_t clamp_words(std::uint32_t n) { return std::clamp(n, kMinWords, kMaxWords); }

std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_below(n)); }

// --- Option readers.

std::string describe(const json::Value& v) {
  // The unsigned test must come before the integer one, which also accepts unsigned numbers.
  // Otherwise a value above the signed 64-bit maximum would be read as int64_t and printed
  // wrongly.
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + json::write(v) + "`";
  if (v.is_string()) return "string " + json::write(v);
  if (v.is_array()) return "sequence";
  return "map";
}

Error member_error(std::string_view key, std::string what) {
  return Error(std::move(what)).context(std::string(key));
}

Status read_bool(std::string_view key, const json::Value& v, bool& out) {
  if (!v.is_boolean()) return fail(member_error(key, "invalid type: " + describe(v) + ", expected a boolean"));
  out = v.get<bool>();
  return {};
}

// Separates two failures: a value that is no integer, such as 3.5 or "12", is an invalid type,
// while an integer outside 0 to 4294967295, such as -1, is an invalid value. On failure out keeps
// its old content.
Status read_u32(std::string_view key, const json::Value& v, std::uint32_t& out) {
  if (!v.is_number_integer()) {
    return fail(member_error(key, "invalid type: " + describe(v) + ", expected u32"));
  }
  const auto u = json::get_uint_max(v, UINT32_MAX);
  if (!u) return fail(member_error(key, "invalid value: " + describe(v) + ", expected u32"));
  out = static_cast<std::uint32_t>(*u);
  return {};
}

Status read_text(std::string_view key, const json::Value& v, std::string& out) {
  if (!v.is_string()) return fail(member_error(key, "invalid type: " + describe(v) + ", expected a string"));
  out = v.get<std::string>();
  return {};
}

Status require_object(const json::Value& v, std::string_view name) {
  if (!v.is_object()) {
    return fail("invalid type: " + describe(v) + ", expected struct " + std::string(name));
  }
  return {};
}

}  // namespace

// Members missing from the JSON keep the defaults of PasswordOptions, and unknown keys are
// ignored. A known key with a bad value fails the whole read, with the key as the error's context.
Result<PasswordOptions> password_options_from_json(const json::Value& value) {
  ZU_TRY(require_object(value, "PasswordOptions"));
  PasswordOptions o;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& v = it.value();
    if (k == "length") ZU_TRY(read_u32(k, v, o.length));
    else if (k == "upper") ZU_TRY(read_bool(k, v, o.upper));
    else if (k == "lower") ZU_TRY(read_bool(k, v, o.lower));
    else if (k == "digits") ZU_TRY(read_bool(k, v, o.digits));
    else if (k == "symbols") ZU_TRY(read_bool(k, v, o.symbols));
    else if (k == "avoidAmbiguous") ZU_TRY(read_bool(k, v, o.avoid_ambiguous));
    else if (k == "requireEach") ZU_TRY(read_bool(k, v, o.require_each));
  }
  return o;
}

Result<PassphraseOptions> passphrase_options_from_json(const json::Value& value) {
  ZU_TRY(require_object(value, "PassphraseOptions"));
  PassphraseOptions o;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& v = it.value();
    if (k == "words") ZU_TRY(read_u32(k, v, o.words));
    else if (k == "separator") ZU_TRY(read_text(k, v, o.separator));
    else if (k == "capitalize") ZU_TRY(read_bool(k, v, o.capitalize));
    else if (k == "includeNumber") ZU_TRY(read_bool(k, v, o.include_number));
  }
  return o;
}

// Returns one string per chosen class, which is what lets the generator guarantee a character from
// each. With no class chosen, lowercase is used, so the list is never empty.
std::vector<std::string> password_char_pools(const PasswordOptions& options) {
  std::vector<std::string> pools;
  if (options.upper) pools.emplace_back(kUpperClass);
  if (options.lower) pools.emplace_back(kLowerClass);
  if (options.digits) pools.emplace_back(kDigitClass);
  if (options.symbols) pools.emplace_back(kSymbolClass);
  if (pools.empty()) pools.emplace_back(kLowerClass);
  // Filtering comes after the fallback so that the lowercase pool added there loses its
  // look-alikes too.
  if (options.avoid_ambiguous) {
    for (auto& pool : pools) {
      std::erase_if(pool, [](char c) { return kLookAlikes.find(c) != std::string_view::npos; });
    }
  }
  return pools;
}

SecretString make_password_from_options(const PasswordOptions& options) {
  const std::size_t length = clamp_length(options.length);
  const std::vector<std::string> pools = password_char_pools(options);
  std::string combined;
  for (const auto& pool : pools) combined += pool;

  SecretString out(length, '\0');
  // Drawing from the joined pools weights each class by its size: with uppercase and digits only,
  // a position is a letter with a chance of 26 in 36.
  for (std::size_t i = 0; i < length; ++i) out[i] = combined[pick(combined.size())];

  // At most four pools exist and the clamped length is at least 4, so there is a position for each
  // pool. The size test keeps positions[k] in range if pools are ever added.
  if (options.require_each && length >= pools.size()) {
    // Fisher-Yates: the first n entries are n distinct random positions.
    std::vector<std::size_t> positions(length);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    // The bound is i + 1 so that an entry may also stay where it is; without that, some orders
    // could never come up.
    for (std::size_t i = length - 1; i > 0; --i) std::swap(positions[i], positions[pick(i + 1)]);
    // Overwrites one position per pool with a character from that pool. As the positions are
    // distinct, no pool undoes what an earlier one placed.
    for (std::size_t k = 0; k < pools.size(); ++k) out[positions[k]] = pools[k][pick(pools[k].size())];
  }
  return out;
}

SecretString make_passphrase_from_options(const PassphraseOptions& options) {
  const std::size_t count = clamp_words(options.words);
  const auto list = detail::eff_long_words();
  std::vector<SecretString> words;
  words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SecretString w(list[pick(list.size())]);
    // The list's words are a-z and "-", so the ASCII mapping is the full one.
    if (options.capitalize && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    words.push_back(std::move(w));
  }
  // Appends one digit to one randomly chosen word, before joining, so it lands at that word's end
  // and not always at the end of the phrase.
  if (options.include_number) {
    const std::size_t which = pick(count);
    words[which].push_back(static_cast<char>('0' + pick(10)));
  }
  SecretString out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(options.separator);
    out.append(words[i].view());
  }
  return out;
}

// Length times log2 of the joined pool size. For 20 characters of lowercase and digits without
// look-alike removal, that is 20 * log2(36), about 103 bits.
double password_strength_bits(const PasswordOptions& options) {
  std::size_t total = 0;
  for (const auto& pool : password_char_pools(options)) total += pool.size();
  return static_cast<double>(clamp_length(options.length)) * std::log2(static_cast<double>(total));
}

double passphrase_strength_bits(const PassphraseOptions& options) {
  const double w = clamp_words(options.words);
  double bits = w * std::log2(7776.0);
  // The digit adds a choice among w words and 10 digits. Four words give 4 * 12.92, about 51.7
  // bits, and the number adds log2(40), about 5.3, for 57.0 in total.
  if (options.include_number) bits += std::log2(w * 10.0);
  return bits;
}

}  // namespace zu::pass

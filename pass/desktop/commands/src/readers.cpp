// Readers of the values the front end sends. Array forms are turned into the
// object forms of the same records, which their own readers then check, so
// both forms obey one set of rules.
#include <fmt/format.h>

#include <array>

#include "zu/pass/commands/args.hpp"
#include "zu/pass/commands/records.hpp"

namespace zu::pass {
namespace {

using json::Value;

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

// The elements of an array under the given keys, in order; none past its end.
template <std::size_t N>
Value object_from_positions(const Value& array, const std::array<std::string_view, N>& keys) {
  // Trailing elements that are missing leave their keys out, not set to null: two elements under
  // the field keys give an object with name and value but no kind.
  Value out = Value::object();
  for (std::size_t i = 0; i < array.size() && i < N; ++i) out[std::string(keys[i])] = array[i];
  return out;
}

// Replaces each array element of list `key` by its object form; arrays of a
// length outside [min, max] fail.
template <std::size_t N>
Status objects_in_list(Value& item, std::string_view key, const std::array<std::string_view, N>& keys,
                       std::size_t min, std::string_view record) {
  auto it = item.find(key);
  // A list that is absent or is not an array passes through unchanged; the record's own reader
  // then decides about it. Elements that are not arrays are likewise left as they are.
  if (it == item.end() || !it->is_array()) return {};
  for (auto& e : *it) {
    if (!e.is_array()) continue;
    if (e.size() < min || e.size() > N) {
      // The text names only the two bounds, which covers every allowed length as long as min is N
      // or N - 1. Custom fields take 2 or 3 elements, history entries exactly 2.
      std::string expected = min == N ? fmt::format("{} with {} elements", record, N)
                                      : fmt::format("{} with {} or {} elements", record, min, N);
      return std::unexpected(invalid_length(e.size(), expected));
    }
    // The new object is built completely before it replaces the array it reads from.
    e = object_from_positions(e, keys);
  }
  return {};
}

// The order of the names in these four tables is the meaning of each array position. Moving or
// inserting a name would make existing arrays read into the wrong fields.
constexpr std::array<std::string_view, 3> kFieldKeys{"name", "value", "kind"};
constexpr std::array<std::string_view, 2> kHistoryKeys{"password", "changed"};
constexpr std::array<std::string_view, 7> kPasswordKeys{"length",  "upper",          "lower",      "digits",
                                                        "symbols", "avoidAmbiguous", "requireEach"};
constexpr std::array<std::string_view, 4> kPassphraseKeys{"words", "separator", "capitalize", "includeNumber"};

// Only the upper length is checked, so a short array stands for leading options and an empty one
// becomes an empty object. For passphrases, [4, "-"] becomes words 4 and separator "-", with the
// other two keys absent.
template <std::size_t N>
Result<Value> options_object(const Value& array, const std::array<std::string_view, N>& keys,
                             std::string_view record) {
  if (!array.is_array()) return fail(type_mismatch_text(array, record));
  if (array.size() > N) return std::unexpected(invalid_length(array.size(), fmt::format("{} with {} elements", record, N)));
  // A null element is refused, never taken as "left off".
  for (const auto& e : array)
    if (e.is_null()) return fail(type_mismatch_text(e, "a value"));
  return object_from_positions(array, keys);
}

}  // namespace

Result<VaultItem> vault_item_from_json_value(const Value& value) {
  // Only the nested lists have an array form here; an item that is itself an array is refused.
  if (!value.is_object()) return fail(type_mismatch_text(value, "struct VaultItem"));
  // The array elements are rewritten in this copy, since the caller's value is const.
  Value item = value;
  ZU_TRY(objects_in_list(item, "fields", kFieldKeys, 2, "struct CustomField"));
  ZU_TRY(objects_in_list(item, "passwordHistory", kHistoryKeys, 2, "struct HistoryEntry"));
  return deserialize_vault_item(item);
}

Result<Settings> settings_from_json_value(const Value& object) { return settings_from_json(object); }

Result<PasswordOptions> password_options_from_json_array(const Value& array) {
  // A failure in options_object returns from here at once, so the object reader sees only arrays
  // that passed its checks.
  return password_options_from_json(ZU_TRY(options_object(array, kPasswordKeys, "struct PasswordOptions")));
}

Result<PassphraseOptions> passphrase_options_from_json_array(const Value& array) {
  return passphrase_options_from_json(ZU_TRY(options_object(array, kPassphraseKeys, "struct PassphraseOptions")));
}

Result<PasswordOptions> password_options_from_value(const Value& value) {
  if (value.is_array()) return password_options_from_json_array(value);
  // Anything that is neither array nor object is refused here, so the message names the expected
  // struct.
  if (!value.is_object()) return fail(type_mismatch_text(value, "struct PasswordOptions"));
  return password_options_from_json(value);
}

Result<PassphraseOptions> passphrase_options_from_value(const Value& value) {
  if (value.is_array()) return passphrase_options_from_json_array(value);
  if (!value.is_object()) return fail(type_mismatch_text(value, "struct PassphraseOptions"));
  return passphrase_options_from_json(value);
}

Result<Download> deserialize_download(const Value& value) {
  Value object;
  if (value.is_array()) {
    // Both members are required, so the array must have exactly two elements, unlike the option
    // arrays, which may be short.
    if (value.size() != 2) return std::unexpected(invalid_length(value.size(), "struct Download with 2 elements"));
    // Both forms meet in one object, so the checks below serve both: ["ab", 10] becomes sha256
    // "ab" and size 10.
    object = Value{{"sha256", value[0]}, {"size", value[1]}};
  } else if (value.is_object()) {
    object = value;
  } else {
    return fail(type_mismatch_text(value, "struct Download"));
  }
  Download d;
  auto sha = object.find("sha256");
  // The hash is checked before the size, so when both are missing the error names sha256. Its text
  // is taken as given; neither its length nor its digits are looked at here.
  if (sha == object.end()) return fail("missing field `sha256`");
  if (!sha->is_string()) return fail(type_mismatch_text(*sha, "a string"));
  auto size = object.find("size");
  if (size == object.end()) return fail("missing field `size`");
  auto n = json::get_u64(*size);
  if (!n) return fail(type_mismatch_text(*size, "an unsigned 64-bit integer"));
  d.sha256 = sha->get<std::string>();
  d.size = *n;
  return d;
}

Result<std::map<std::string, std::string>> update_notes_from_json_value(const Value& value) {
  if (!value.is_object()) return fail(type_mismatch_text(value, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The first value that is not a text fails the whole map, so a caller never gets part of the
    // notes.
    if (!it->is_string()) return fail(type_mismatch_text(*it, "a string"));
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

Result<std::map<std::string, Download>> update_downloads_from_json_value(const Value& value) {
  if (!value.is_object()) return fail(type_mismatch_text(value, "a map"));
  std::map<std::string, Download> out;
  // One bad entry ends the loop with its error and drops the entries already read. Keys are kept
  // as sent, without a check.
  for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), ZU_TRY(deserialize_download(*it)));
  return out;
}

}  // namespace zu::pass

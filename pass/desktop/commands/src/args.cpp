/*
 * Reads a command's named arguments out of its payload and turns each into a typed value or an
 * error text. The getters go through find, which settles the payload's kind, missing keys and
 * null; each then checks the JSON type it needs and hands back its own copy of the value. Nothing
 * is converted between types, so the string "true" is not a boolean. Errors are wrapped by
 * invalid, which names the key and the command, so a handler can reject the call with the text as
 * it stands.
 */
#include "zu/pass/commands/args.hpp"

#include <fmt/format.h>

namespace zu::pass {
namespace {

std::string_view kind_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "an integer";
    case json::Value::value_t::number_float: return "a floating-point number";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "a sequence";
    case json::Value::value_t::object: return "a map";
    default: return "an unexpected value";
  }
}

}  // namespace

// Names the kind of the value and not its content, so a secret passed with the wrong type does not
// end up in the error text.
std::string type_mismatch_text(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(value), expected);
}

std::string Args::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// On success the pointer aims into the payload, so it must not outlive it. It is null only when
// `required` is false.
ArgResult<const json::Value*> Args::find(std::string_view key, bool required) const {
  // A bytes payload has no keys, so even an optional argument fails here instead of counting as
  // absent.
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  const auto& v = std::get<json::Value>(payload_);
  const json::Value* found = nullptr;
  // A payload that is not an object is treated as one without the key.
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end()) found = &*it;
  }
  // An explicit null equals a missing key for optional arguments only. For a required one it is
  // passed on, so text() on {"id": null} reports "invalid type: null, expected a string" and not a
  // missing key.
  if (found && found->is_null() && !required) found = nullptr;
  if (!found && required)
    return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return found;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a string")));
  return (*v)->get<std::string>();
}

ArgResult<SecretString> Args::secret(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a string")));
  // Read through a reference, so that no further plain std::string holding the secret is made on
  // the way into SecretString.
  return SecretString((*v)->get_ref<const std::string&>());
}

ArgResult<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

ArgResult<std::optional<SecretString>> Args::opt_secret(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<SecretString>();
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a string")));
  return std::optional<SecretString>(SecretString((*v)->get_ref<const std::string&>()));
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a boolean")));
  return (*v)->get<bool>();
}

ArgResult<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>();
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a boolean")));
  return std::optional<bool>((*v)->get<bool>());
}

// One element that is not a string fails the whole list; the error then names that element's type.
// An empty array gives an empty vector.
ArgResult<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(invalid(key, type_mismatch_text(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    if (!e.is_string()) return std::unexpected(invalid(key, type_mismatch_text(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<json::Value> Args::record(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  // An array passes as well as an object; scalars and null are refused, with "a map" as the
  // expected type.
  if (!(*v)->is_object() && !(*v)->is_array())
    return std::unexpected(invalid(key, type_mismatch_text(**v, "a map")));
  return **v;
}

ArgResult<std::optional<json::Value>> Args::opt_record(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<json::Value>();
  if (!(*v)->is_object() && !(*v)->is_array())
    return std::unexpected(invalid(key, type_mismatch_text(**v, "a map")));
  return std::optional<json::Value>(**v);
}

// Takes a value of whatever type, null included, since find keeps null for required keys; only a
// missing key or a bytes payload fails.
ArgResult<json::Value> Args::value(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  return **v;
}

}  // namespace zu::pass

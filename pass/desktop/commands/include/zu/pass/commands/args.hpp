// Reading a command's named arguments from its payload by the common rules:
// required keys missing, wrong JSON types and byte payloads each fail with a
// fixed text, wrapped in the call's invalid-args text. A reader belongs to one
// call on one thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/commands/dispatcher.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// A value, or the text the call is rejected with.
template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<SecretString> secret(std::string_view key) const;
  ArgResult<std::optional<std::string>> opt_text(std::string_view key) const;
  ArgResult<std::optional<SecretString>> opt_secret(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::optional<bool>> opt_bool(std::string_view key) const;
  ArgResult<std::vector<std::string>> texts(std::string_view key) const;
  // A record's value (an object, or an array read by position), for its own reader.
  ArgResult<json::Value> record(std::string_view key) const;
  ArgResult<std::optional<json::Value>> opt_record(std::string_view key) const;
  // Any JSON value, null included, for commands that judge it themselves.
  ArgResult<json::Value> value(std::string_view key) const;

  // "invalid args `key` for command `name`: detail"
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  // The value under key; none when absent (or null when null_is_absent).
  ArgResult<const json::Value*> find(std::string_view key, bool required) const;

  std::string command_;
  const Payload& payload_;
};

// The JSON reader's text for a value of the wrong kind; names kinds, never the value.
std::string type_mismatch_text(const json::Value& value, std::string_view expected);

}  // namespace zu::pass

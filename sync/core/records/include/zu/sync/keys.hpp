// Who the devices of a group are and what keys the group has: DeviceInfo (part
// of signed group-log bodies), GroupKeys with its EpochKeys, and Secrets, the
// content of secrets.json. Key texts live in wiping strings. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/secret.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

struct DeviceInfo {
  std::string key;       // Ed25519 public key, 64 lower-case hex digits
  std::string boxk;      // X25519 public key, 64 lower-case hex digits
  std::string name;
  std::string platform;
  bool trusted = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct EpochKey {
  std::uint32_t counter = 0;
  SecretString key;  // 64 hex digits
  friend bool operator==(const EpochKey& a, const EpochKey& b) { return a.counter == b.counter && a.key == b.key; }
};

struct GroupKeys {
  std::string group_id;                          // 32 hex digits
  SecretString id_key;                           // 64 hex digits
  std::map<std::string, EpochKey> epochs;        // by fingerprint
  std::map<std::string, SecretString> retired;   // by fingerprint, keys of earlier groups
  std::vector<SecretString> retired_ids;         // id keys of earlier groups
  friend bool operator==(const GroupKeys&, const GroupKeys&) = default;
};

struct Secrets {
  SecretString box_secret;          // X25519 secret, 64 hex digits
  std::optional<GroupKeys> group;   // none while the device is in no group
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

inline constexpr std::string_view kEpochFingerprintContext = "zusync epoch fp v1";

// The first 8 bytes of BLAKE3 key derivation over the epoch key.
std::array<std::uint8_t, 8> epoch_fingerprint(std::span<const std::uint8_t, 32> key);
// The same as 16 lower-case hex digits, the epoch's name.
std::string epoch_fingerprint_hex(std::span<const std::uint8_t, 32> key);

// Compact forms. Out is std::string or SecretString.
template <class Out>
void device_info_to_json_bytes(const DeviceInfo& d, Out& out);
template <class Out>
void group_keys_to_json(const GroupKeys& g, Out& out);

Result<DeviceInfo> device_info_from_json_value(const wire::Document& doc, const wire::Node& n);
Result<GroupKeys> group_keys_from_json_slice(const wire::Document& doc, const wire::Node& n);
Result<EpochKey> epoch_key_from_json_slice(const wire::Document& doc, const wire::Node& n);

// One whole JSON text (the content of secrets.json once out of its envelope).
Result<Secrets> secrets_from_json(std::string_view text);
// The pretty form written to secrets.json: two blanks a level, no final line break.
SecretString secrets_to_json_pretty(const Secrets& s);

}  // namespace zu::sync

/*
 * Gives devices, group keys and the local secrets their JSON forms, and derives a short
 * fingerprint from an epoch key. A compact writer is templated on its output, so key text can go
 * straight into a SecretString; an indented writer handles the whole Secrets value. Reading runs
 * through nested field tables, from Secrets to its group, from the group to its epochs, and from
 * each epoch to its counter and key. A field added to one of these types needs an entry in its
 * table and in each writer that covers it.
 */
#include "zu/sync/keys.hpp"

#include "zu/blake3.hpp"
#include "zu/encoding.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;

// The first 8 bytes of a key derived under a context of its own, so the fingerprint can name the
// key without revealing it or matching a value derived for another purpose. As hex it has 16
// digits.
std::array<std::uint8_t, 8> epoch_fingerprint(std::span<const std::uint8_t, 32> key) {
  const auto full = crypto::blake3_derive_key(kEpochFingerprintContext, key);
  std::array<std::uint8_t, 8> out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

std::string epoch_fingerprint_hex(std::span<const std::uint8_t, 32> key) { return hex_encode(epoch_fingerprint(key)); }

template <class Out>
void device_info_to_json_bytes(const DeviceInfo& d, Out& out) {
  wire::ObjectWriter<Out> w(out);
  w.str("key", d.key).str("boxk", d.boxk).str("name", d.name).str("platform", d.platform).boolean("trusted", d.trusted);
  w.close();
}

// Secret fields are passed on as views, so with a SecretString as output no plain std::string copy
// is made here.
template <class Out>
void group_keys_to_json(const GroupKeys& g, Out& out) {
  wire::ObjectWriter<Out> w(out);
  w.str("group_id", g.group_id).str("id_key", g.id_key.view());
  // The epochs are objects, not strings, so str_map does not fit and the braces and commas are
  // written by hand. The inner writer appends to the same output and must be closed before the
  // next epoch or outer field.
  Out& e = w.key("epochs");
  e.push_back('{');
  bool first = true;
  for (const auto& [fp, epoch] : g.epochs) {
    if (!first) e.push_back(',');
    first = false;
    wire::put_str(e, fp);
    e.push_back(':');
    wire::ObjectWriter<Out> ew(e);
    ew.u64("counter", epoch.counter).str("key", epoch.key.view());
    ew.close();
  }
  e.push_back('}');
  w.str_map("retired", g.retired).str_list("retired_ids", g.retired_ids);
  w.close();
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations listed here. Another output type needs its own pair of lines.
template void device_info_to_json_bytes<std::string>(const DeviceInfo&, std::string&);
template void device_info_to_json_bytes<SecretString>(const DeviceInfo&, SecretString&);
template void group_keys_to_json<std::string>(const GroupKeys&, std::string&);
template void group_keys_to_json<SecretString>(const GroupKeys&, SecretString&);

namespace {

using wire::field;

constexpr wire::Field<DeviceInfo> kDevice[] = {
    field<&DeviceInfo::key>("key"),           field<&DeviceInfo::boxk>("boxk"),
    field<&DeviceInfo::name>("name"),         field<&DeviceInfo::platform>("platform"),
    field<&DeviceInfo::trusted>("trusted"),
};

constexpr wire::Field<EpochKey> kEpoch[] = {
    field<&EpochKey::counter>("counter"),
    field<&EpochKey::key>("key"),
};

// The retired keys and ids may be left out.
constexpr wire::Field<GroupKeys> kGroupKeys[] = {
    field<&GroupKeys::group_id>("group_id"),
    field<&GroupKeys::id_key>("id_key"),
    field<&GroupKeys::epochs, wire::read_map<epoch_key_from_json_slice>>("epochs"),
    field<&GroupKeys::retired, wire::read_map<wire::read_secret_string>>("retired"),
    field<&GroupKeys::retired_ids, wire::read_list<wire::read_secret_string>>("retired_ids"),
};

// A device in no group has "group": null, or none.
constexpr wire::Field<Secrets> kSecrets[] = {
    field<&Secrets::box_secret>("box_secret"),
    field<&Secrets::group, wire::read_or_null<group_keys_from_json_slice>>("group"),
};

}  // namespace

Result<DeviceInfo> device_info_from_json_value(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct DeviceInfo", kDevice, 5);
}

// Reads one value of the epochs map; the fingerprint is the map key and is not compared with the
// epoch key here.
Result<EpochKey> epoch_key_from_json_slice(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct EpochKey", kEpoch, 2);
}

// The 3 covers group_id, id_key and epochs, the leading table entries. An empty epochs object
// still counts as given.
Result<GroupKeys> group_keys_from_json_slice(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct GroupKeys", kGroupKeys, 3);
}

// Only box_secret is required, which is why it stands first in the table.
Result<Secrets> secrets_from_json(std::string_view text) {
  return wire::read_record_text(text, "struct Secrets", kSecrets, 1);
}

namespace {

// The line break comes before the spaces, so each item starts its own line and the text ends
// without a newline. Level 2 means four spaces.
void indent(SecretString& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// "key": value, on its own line.
void pretty_key(SecretString& out, int level, bool first, std::string_view key) {
  if (!first) out.push_back(',');
  indent(out, level);
  wire::put_str(out, key);
  out.append(": ");
}

// An empty list stays on one line as []. The view is built from data and size, so the elements can
// be of either string type.
template <class Strings>
void pretty_list(SecretString& out, int level, const Strings& list) {
  if (list.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& s : list) {
    if (!first) out.push_back(',');
    first = false;
    indent(out, level + 1);
    wire::put_str(out, std::string_view(s.data(), s.size()));
  }
  indent(out, level);
  out.push_back(']');
}

// A map at `level`, "{}" when empty, each value written by write(value).
template <class Map, class Write>
void pretty_map(SecretString& out, int level, const Map& map, Write write) {
  if (map.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : map) {
    pretty_key(out, level + 1, first, name);
    first = false;
    write(value);
  }
  indent(out, level);
  out.push_back('}');
}

// The level is that of the line holding the opening brace. At level 1 the group's fields sit at
// level 2, fingerprints at 3, and counter and key at 4, that is 4, 6 and 8 spaces. The epoch's
// closing brace returns to level 3, in line with its fingerprint.
void pretty_group(SecretString& out, int level, const GroupKeys& g) {
  out.push_back('{');
  pretty_key(out, level + 1, true, "group_id");
  wire::put_str(out, g.group_id);
  pretty_key(out, level + 1, false, "id_key");
  wire::put_str(out, g.id_key.view());
  pretty_key(out, level + 1, false, "epochs");
  pretty_map(out, level + 1, g.epochs, [&](const EpochKey& e) {
    out.push_back('{');
    pretty_key(out, level + 3, true, "counter");
    wire::put_u64(out, e.counter);
    pretty_key(out, level + 3, false, "key");
    wire::put_str(out, e.key.view());
    indent(out, level + 2);
    out.push_back('}');
  });
  pretty_key(out, level + 1, false, "retired");
  pretty_map(out, level + 1, g.retired, [&](const SecretString& key) { wire::put_str(out, key.view()); });
  pretty_key(out, level + 1, false, "retired_ids");
  pretty_list(out, level + 1, g.retired_ids);
  indent(out, level);
  out.push_back('}');
}

}  // namespace

// Writes the names that kSecrets and the tables under it read, so the text can be loaded again
// with secrets_from_json. A missing group is written as null, which reads back as no group. The
// result holds secret keys in the clear and stays in a SecretString for that reason.
SecretString secrets_to_json_pretty(const Secrets& s) {
  SecretString out;
  // Room up front keeps the secrets from being moved from buffer to buffer as the text grows.
  out.reserve(1024);
  out.push_back('{');
  pretty_key(out, 1, true, "box_secret");
  wire::put_str(out, s.box_secret.view());
  pretty_key(out, 1, false, "group");
  if (s.group) {
    pretty_group(out, 1, *s.group);
  } else {
    out.append("null");
  }
  indent(out, 0);
  out.push_back('}');
  return out;
}

}  // namespace zu::sync

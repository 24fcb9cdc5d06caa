// Stored passkeys: the record's JSON form.
#include "zu/pass/records/passkey.hpp"

#include <array>

#include "read_util.hpp"

namespace zu::pass {

using json::SecretValue;
using detail::invalid_type;
using detail::read_text;
using detail::string_view_of;

namespace {

// The order must match the enumerators of PasskeyField, because the lookup casts the index: "rpId"
// is found at 1 and becomes static_cast<PasskeyField>(1). A new name needs its enumerator at the
// same position.
constexpr std::array<std::string_view, 11> kFieldNames = {
    "credentialId", "rpId", "rpName", "userHandle", "userName", "userDisplayName",
    "alg",          "key",  "counter", "discoverable", "created",
};

SecretValue text_value(std::string_view s) { return SecretValue(SecretStdString(s.data(), s.size())); }

}  // namespace

// The match is exact, including case. A known name leaves the text part empty; an unknown one
// comes back as Other with its own copy of the key.
PasskeyFieldName passkey_field_from_name(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return {static_cast<PasskeyField>(i), {}};
  }
  return {PasskeyField::Other, std::string(key)};
}

// All eleven named members are written, even when empty or zero, so a reader finds the four
// required ones.
SecretValue serialize_passkey_to_value(const Passkey& p) {
  SecretValue obj = SecretValue::object();
  obj["credentialId"] = text_value(p.credential_id);
  obj["rpId"] = text_value(p.rp_id);
  obj["rpName"] = text_value(p.rp_name);
  obj["userHandle"] = text_value(p.user_handle);
  obj["userName"] = text_value(p.user_name);
  obj["userDisplayName"] = text_value(p.user_display_name);
  obj["alg"] = p.alg;
  obj["key"] = text_value(p.key.view());
  obj["counter"] = static_cast<std::uint64_t>(p.counter);
  obj["discoverable"] = p.discoverable;
  obj["created"] = p.created;
  auto& o = *obj.get_ptr<SecretValue::object_t*>();
  // Extras go in last, so one bearing a known name would replace the member written above.
  // deserialize_passkey never creates such an extra, since known names take their own cases there.
  for (const auto& [key, value] : p.extra) o.insert_or_assign(key, value);
  return obj;
}

// Stops at the first member of a wrong type. Only credentialId, rpId, userHandle and key are
// required; the others keep the defaults of Passkey when absent.
Result<Passkey> deserialize_passkey(const SecretValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Passkey"));
  Passkey p;
  // Presence is tracked apart from content, so a required member holding an empty string still
  // counts as given.
  bool has_id = false, has_rp = false, has_handle = false, has_key = false;
  for (const auto& [key, v] : *value.get_ptr<const SecretValue::object_t*>()) {
    const auto name = passkey_field_from_name(std::string_view(key.data(), key.size()));
    switch (name.field) {
      case PasskeyField::CredentialId:
        ZU_TRY(read_text(v, p.credential_id));
        has_id = true;
        break;
      case PasskeyField::RpId:
        ZU_TRY(read_text(v, p.rp_id));
        has_rp = true;
        break;
      case PasskeyField::RpName: ZU_TRY(read_text(v, p.rp_name)); break;
      case PasskeyField::UserHandle:
        ZU_TRY(read_text(v, p.user_handle));
        has_handle = true;
        break;
      case PasskeyField::UserName: ZU_TRY(read_text(v, p.user_name)); break;
      case PasskeyField::UserDisplayName: ZU_TRY(read_text(v, p.user_display_name)); break;
      case PasskeyField::Alg: p.alg = ZU_TRY(detail::read_i64(v, "alg")); break;
      case PasskeyField::Key:
        ZU_TRY(read_text(v, p.key));
        has_key = true;
        break;
      case PasskeyField::Counter: {
        // The bound is the largest 32-bit value, 4294967295, so the narrowing cast below loses
        // nothing.
        const auto c = json::get_uint_max(v, 0xFFFFFFFFu);
        if (!c) return fail("invalid value for `counter`: " + detail::describe(v) + ", expected u32");
        p.counter = static_cast<std::uint32_t>(*c);
        break;
      }
      case PasskeyField::Discoverable:
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        p.discoverable = v.get<bool>();
        break;
      case PasskeyField::Created: p.created = ZU_TRY(detail::read_i64(v, "created")); break;
      // Unknown members are kept as they are, and serialize_passkey_to_value writes them back, so
      // reading and saving a record does not drop fields this code does not know.
      case PasskeyField::Other: p.extra.insert_or_assign(key, v); break;
    }
  }
  // Checked only after the loop because members may come in any order. The first gap is the one
  // reported: without both rpId and key, the error names rpId.
  if (!has_id) return std::unexpected(detail::missing_field("credentialId"));
  if (!has_rp) return std::unexpected(detail::missing_field("rpId"));
  if (!has_handle) return std::unexpected(detail::missing_field("userHandle"));
  if (!has_key) return std::unexpected(detail::missing_field("key"));
  return p;
}

}  // namespace zu::pass

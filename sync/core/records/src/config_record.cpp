#include "zu/sync/config_record.hpp"

#include "zu/sync/wire_json.hpp"

namespace zu::sync {

namespace {

using wire::field;

// Absent and null are both "not set", except for `anchor`, which null refuses.
constexpr wire::Field<Saved> kSaved[] = {
    field<&Saved::name>("name"),     field<&Saved::root>("root"),   field<&Saved::port>("port"),
    field<&Saved::anchor>("anchor"), field<&Saved::relay>("relay"), field<&Saved::auto_update>("auto_update"),
};

}  // namespace

Result<Saved> saved_config_from_json(std::string_view text) {
  return wire::read_record_text(text, "struct Saved", kSaved, 0);
}

}  // namespace zu::sync

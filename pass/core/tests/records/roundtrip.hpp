// The round-trip property of the record readers and writers, shared by the
// property tests and the fuzz driver: whatever a reader accepts writes back to
// a text that reads again, and the second write gives the same bytes as the
// first. Returns a description of the broken property, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/records/item_utils.hpp"

namespace zu::pass::testing {

inline std::optional<std::string> item_round_trip(std::string_view text) {
  auto first = parse_vault_item(text);
  if (!first) return std::nullopt;
  const SecretString once = serialize_vault_item(*first);
  auto second = parse_vault_item(once.view());
  if (!second) return "item: written text does not read: " + second.error().text();
  if (serialize_vault_item(*second).view() != once.view()) return "item: second write differs";
  if (!(*second == *first)) return "item: re-read item differs";
  // The value twin reads back to the same item.
  auto from_value = deserialize_vault_item(serialize_vault_item_to_value(*first));
  if (!from_value || !(*from_value == *first)) return "item: value twin differs";
  // The tools that walk items must cope with anything that reads.
  (void)item_subtitle(*first);
  (void)item_search_text(*first);
  (void)item_passkeys(*first);
  VaultItem copy = *first;
  zeroize_item(copy);
  return std::nullopt;
}

inline std::optional<std::string> index_v2_round_trip(std::string_view text) {
  auto first = deserialize_index_v2(text);
  if (!first) return std::nullopt;
  const SecretString once = serialize_index_v2(*first);
  auto second = deserialize_index_v2(once.view());
  if (!second) return "index: written text does not read: " + second.error().text();
  if (serialize_index_v2(*second).view() != once.view()) return "index: second write differs";
  if (!(*second == *first)) return "index: re-read index differs";
  (void)index_v1_from_v2(*first, 0);
  return std::nullopt;
}

inline std::optional<std::string> index_v1_round_trip(std::string_view text) {
  auto first = deserialize_index_v1(text);
  if (!first) return std::nullopt;
  const SecretString once = serialize_index_v1(*first);
  auto second = deserialize_index_v1(once.view());
  if (!second) return "index v1: written text does not read: " + second.error().text();
  if (serialize_index_v1(*second).view() != once.view()) return "index v1: second write differs";
  (void)migrate_index_v1(*first, {}, std::nullopt);
  return std::nullopt;
}

inline std::optional<std::string> record_round_trip(std::string_view text) {
  if (auto e = item_round_trip(text)) return e;
  if (auto e = index_v2_round_trip(text)) return e;
  return index_v1_round_trip(text);
}

}  // namespace zu::pass::testing

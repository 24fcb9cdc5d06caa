// Small vault items for the record and item-tool tests: an item of a type with
// a name, and a login with user, addresses and password. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "zu/pass/records/item.hpp"

namespace zu::pass::testing {

inline VaultItem make(ItemType type, std::string_view name = "n") {
  VaultItem item;
  item.id = "id-1";
  item.type = type;
  item.name = SecretString(name);
  return item;
}

inline VaultItem login(std::string_view user, std::vector<std::string_view> uris = {},
                       std::string_view password = "") {
  auto item = make(ItemType::Login);
  item.login = LoginData{};
  item.login->username = SecretString(user);
  item.login->password = SecretString(password);
  for (auto u : uris) item.login->uris.emplace_back(u);
  return item;
}

}  // namespace zu::pass::testing

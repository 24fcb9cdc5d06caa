// Shared pieces of the vault tests: cheap KDF parameters and sample items.
#pragma once

#include <string>

#include "zu/pass/records/item.hpp"
#include "zu/pass/vault/crypto.hpp"

namespace zu::pass::testing_vault {

// The smallest parameters the bounds allow, so that tests stay fast.
inline KdfParams fast_kdf(std::uint32_t p = 1) { return new_kdf_params(8192, 1, p); }

// Fills the payload that belongs to the type, next to the id, type, name and notes that each item
// gets. A type without a case here, such as Note, takes the default branch and has the common
// fields only: sample_item("item-b", ItemType::Note, "b") carries the notes "notes of b" and no
// login, card or identity.
inline VaultItem sample_item(std::string id, ItemType type, std::string_view name) {
  VaultItem it;
  it.id = std::move(id);
  it.type = type;
  it.name = SecretString(name);
  it.notes = SecretString("notes of " + std::string(name));
  switch (type) {
    case ItemType::Login: {
      LoginData l;
      l.username = SecretString("alice");
      // The last two bytes are é in UTF-8, so text beyond ASCII goes through sealing and opening
      // as well.
      l.password = SecretString("hunter2 \xC3\xA9");
      l.uris.push_back(SecretString("https://example.com/login"));
      it.login = std::move(l);
      break;
    }
    case ItemType::Card: {
      CardData c;
      c.cardholder = SecretString("Alice Doe");
      c.number = SecretString("4111111111111111");
      c.exp_month = SecretString("12");
      c.exp_year = SecretString("2030");
      c.cvv = SecretString("123");
      it.card = std::move(c);
      break;
    }
    case ItemType::Identity: {
      IdentityData d;
      d.first_name = SecretString("Alice");
      d.last_name = SecretString("Doe");
      d.email = SecretString("alice@example.com");
      it.identity = std::move(d);
      break;
    }
    default: break;
  }
  return it;
}

}  // namespace zu::pass::testing_vault

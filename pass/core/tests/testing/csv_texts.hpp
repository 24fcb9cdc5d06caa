// Large CSV texts of the shapes real exports have, shared by the import's
// memory test and its benchmark: the program's own export of many logins (a
// note and a custom field on every tenth) and a Chrome export with a longer
// note per row. Pure functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zu/pass/csv/export.hpp"

namespace zu::pass::testing_csv {

// prefix and the number, appended: `"f" + std::to_string(i)` trips g++ 12's
// false -Wrestrict at -O3.
inline std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

inline std::vector<VaultItem> many_logins(int rows) {
  std::vector<VaultItem> items;
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    VaultItem item;
    item.id = new_uuid_v4_string();
    item.type = ItemType::Login;
    item.name = SecretString("Acct " + n);
    item.folder_id = numbered("f", i % 20);
    if (i % 10 == 0) item.notes = SecretString("a note, \"quoted\"\nsecond line");
    item.login = LoginData{};
    item.login->username = SecretString("u" + n + "@x.example");
    item.login->password = SecretString("P-" + n + "-xyz");
    item.login->uris = {SecretString("https://s" + n + ".example")};
    if (i % 10 == 0) {
      item.fields = {CustomField{SecretString("Recovery"), SecretString("code\\" + n), FieldKind::Hidden}};
    }
    item.created = 1'700'000'000'000 + i;
    item.modified = item.created + 1;
    item.password_changed = item.created + 2;
    items.push_back(std::move(item));
  }
  return items;
}

inline std::vector<ExportFolder> twenty_folders() {
  std::vector<ExportFolder> folders;
  for (int i = 0; i < 20; ++i) folders.emplace_back(numbered("f", i), numbered("Folder ", i));
  return folders;
}

inline SecretString own_export_text(int rows) {
  const auto items = many_logins(rows);
  const auto folders = twenty_folders();
  return export_items(std::span<const VaultItem>(items), folders);
}

inline std::string chrome_export_text(int rows) {
  std::string t = "name,url,username,password,note\n";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    t += "Account " + n + ",https://www.site" + n + ".example/login,user" + n + "@example.com,Pa55word-" + n +
         ",\"A longer note for row " + n + ", so that the file is about the size of an export; " +
         std::string(30, 'x') + "\"\n";
  }
  return t;
}

}  // namespace zu::pass::testing_csv

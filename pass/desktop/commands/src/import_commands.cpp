// CSV import: a preview of what a file holds, and the commit that adds its
// items and folders to the open vault.
#include <array>
#include <set>
#include <unordered_map>

#include "file_command_support.hpp"
#include "zu/crypto.hpp"
#include "file_commands.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/csv/import.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass::commands {

namespace {

// Text a CSV export can be: UTF-8 without NUL bytes. Anything else (a
// spreadsheet, an image, a UTF-16 file) would be read as rows of junk.
bool csv_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && utf8_valid(bytes);
}

// The file read and analysed, or the rejection code; the bytes are wiped.
std::expected<ImportResult, std::string> read_import(const std::string& path, std::int64_t now) {
  auto text = read_whole_file(path, kMaxImportBytes + 1);
  if (!text) return std::unexpected("read_failed");
  if (!csv_text(text->view())) {
    text->wipe();
    return std::unexpected(std::string(kImportNotTextError));
  }
  auto result = import_file(text->view(), now);
  text->wipe();
  // "empty", or "too_large" for more rows than any vault could hold.
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

// Why the file gives nothing to import, as the preview tells it; none when
// it gives items. A quote never closed swallows the rest of the file into
// one cell, so such a file is refused whatever it gave before that line.
std::optional<json::Value> import_problem(const ImportResult& r) {
  json::Value problem = json::Value::object();
  if (r.unclosed_quote_line > 0) {
    problem["reason"] = "unclosed_quote";
    problem["line"] = r.unclosed_quote_line;
  } else if (!r.items.empty()) {
    return std::nullopt;
  } else if (!r.columns_readable) {
    problem["reason"] = "no_columns";
    problem["columns"] = r.header_columns;
    problem["delimiter"] = std::string(1, r.delimiter);
  } else if (r.data_rows == 0) {
    problem["reason"] = "no_rows";
  } else {
    problem["reason"] = "no_items";
  }
  return problem;
}

// Folder matching, ids and storing, under the session lock: the number of items added.
std::size_t commit_import(UnlockedVault& vault, ImportResult& result, std::int64_t now) {
  const std::vector<FolderRecord> candidates = sorted_folder_entries(vault.index);
  std::unordered_map<std::string, std::string> folder_map;
  std::int64_t created = 0;
  for (const ImportFolder& f : result.folders) {
    const SecretString wanted = unicode_lower(f.name);
    const FolderRecord* match = nullptr;
    for (const auto& c : candidates) {
      if (unicode_lower(c.entry.name).view() == wanted.view()) {
        match = &c;
        break;
      }
    }
    if (match) {
      folder_map[f.id] = match->id;
    } else {
      save_folder(vault, f.id, f.name, static_cast<std::int64_t>(candidates.size()) + created, now);
      ++created;
      folder_map[f.id] = f.id;
    }
  }
  std::vector<VaultItem> items = result.items.to_vector();
  // Ids already in the vault, or taken by an earlier row of this file, get a
  // fresh one: no imported row may replace an item.
  std::set<std::string, std::less<>> taken;
  for (VaultItem& item : items) {
    if (item.folder_id) {
      auto it = folder_map.find(*item.folder_id);
      if (it == folder_map.end())
        item.folder_id.reset();
      else
        item.folder_id = it->second;
    }
    while (item.id.empty() || vault.items.contains(item.id) || vault.index.items.contains(item.id) ||
           taken.contains(item.id))
      item.id = new_uuid_v4_string();
    taken.insert(item.id);
  }
  const std::size_t count = items.size();
  put_vault_items(vault, std::move(items), now);
  return count;
}

// What tells a row imported before from a new one: type, name, user name,
// password, first address and notes, hashed so no copy of them is kept.
std::array<std::uint8_t, 32> import_key(const VaultItem& item) {
  crypto::Sha256 h;
  const auto part = [&](std::string_view text) {
    const std::uint64_t n = text.size();
    h.update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    h.update(text);
  };
  part(item_type_name(item.type));
  part(item.name.view());
  part(item.login ? item.login->username.view() : std::string_view());
  part(item.login ? item.login->password.view() : std::string_view());
  part(item.login && !item.login->uris.empty() ? item.login->uris.front().view() : std::string_view());
  part(item.notes.view());
  return h.finish();
}

// How many of the file's items the open vault holds already (a second import
// of the same file); none when no vault is open.
std::size_t already_in_vault(AppState& app, const ImportResult& result) {
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return 0;
  std::set<std::array<std::uint8_t, 32>> held;
  for (const auto& [id, item] : app.session.vault->items) held.insert(import_key(item));
  std::size_t n = 0;
  for (const VaultItem& item : result.items) n += held.contains(import_key(item));
  return n;
}

}  // namespace

void cmd_import_preview(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  if (!was_picked(path)) {
    call.reply.reject(kNotPickedText);
    return;
  }
  auto result = read_import(path, wall_clock_ms());
  if (!result) {
    call.reply.reject(result.error());
    return;
  }
  json::Value preview = json::Value::object();
  preview["source"] = std::string(import_format_label(result->format));
  preview["count"] = result->items.size();
  preview["folders"] = result->folders.size();
  preview["skipped"] = result->skipped;
  preview["already"] = already_in_vault(state_of(call), *result);
  if (auto problem = import_problem(*result)) preview["problem"] = std::move(*problem);
  call.reply.resolve(preview);
}

void cmd_import_commit(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  if (!was_picked(path)) {
    call.reply.reject(kNotPickedText);
    return;
  }
  const std::int64_t now = wall_clock_ms();
  auto result = read_import(path, now);
  if (!result) {
    call.reply.reject(result.error());
    return;
  }
  if (result->unclosed_quote_line > 0) {
    call.reply.reject(kImportUnclosedQuoteError);
    return;
  }
  AppState& app = state_of(call);
  std::size_t count = 0;
  {
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    if (!s.unlocked()) {
      call.reply.reject("locked");
      return;
    }
    count = commit_import(*s.vault, *result, now);
    if (auto saved = save_vault_in_data_dir(s); !saved) {
      call.reply.reject(saved.error().text());
      return;
    }
  }
  log_info("importados " + std::to_string(count) + " elementos");
  emit_vault_changed(app);
  call.reply.resolve(json::Value(count));
}

}  // namespace zu::pass::commands

/*
 * Turns one browser request, given as JSON, into one JSON reply: handle_browser_request reads
 * "cmd" and "url" and passes them to the handler for that command. The search, match, fill and
 * save handlers take session_mutex, check that the session is unlocked, and only then touch the
 * vault; pointers to its items are used while that lock is held. Site matching goes through
 * PageSite, which keeps the parsed page so that a loop over many items parses it once. Refusals
 * are built by error() as "ok": false with a short code.
 */
#include <algorithm>

#include "zu/clock.hpp"
#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/browser_channel/pairings.hpp"
#include "zu/pass/browser_channel/passkeys.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/generator/generator.hpp"
#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/pass/otp/totp.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// A missing member, a member of another type and a request that is no object all give "", so
// callers cannot tell them from an empty string.
std::string text_of(const json::Value& req, const char* key) {
  if (!req.is_object()) return {};
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts only the JSON value true; "true" as text or the number 1 gives false.
bool true_member(const json::Value& req, const char* key) {
  if (!req.is_object()) return false;
  auto it = req.find(key);
  return it != req.end() && it->is_boolean() && it->get<bool>();
}

json::Value error(std::string_view code) { return json::Value{{"error", code}, {"ok", false}}; }

bool http_page(std::string_view url) {
  SecretString page = unicode_lower(unicode_trim(url));
  return page.view().starts_with("https://") || page.view().starts_with("http://");
}

// Checks the type and the login part separately, since callers dereference item.login after this
// returns true.
bool is_login(const VaultItem& item) { return item.type == ItemType::Login && item.login.has_value(); }

// What a list may show of an item, without its password. hasTotp means only that the text is not
// blank; whether it parses is found out in cmd_fill.
json::Value item_brief(const VaultItem& item) {
  bool has_totp = item.login && !unicode_trim(item.login->totp.view()).empty();
  return json::Value{{"hasTotp", has_totp},
                     {"id", item.id},
                     {"letterColor", nullptr},
                     {"name", item.name.view()},
                     {"username", item.login ? std::string(item.login->username.view()) : std::string()}};
}

// Starts from an explicit array so that an empty list is written as [] and not null. Call it under
// the session lock, as the pointers lead into the vault.
json::Value briefs(const std::vector<const VaultItem*>& items) {
  json::Value out = json::Value::array();
  for (const VaultItem* i : items) out.push_back(item_brief(*i));
  return out;
}

// The origin of a page: scheme lower-cased, then up to the first "/", "?" or "#".
std::string page_host(std::string_view url) {
  std::string_view t = unicode_trim(url);
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::string(t);
  std::string out(unicode_lower(t.substr(0, sep)).view());
  out += "://";
  std::string_view rest = t.substr(sep + 3);
  out.append(rest.substr(0, rest.find_first_of("/?#")));
  return out;
}

json::Value cmd_search(AppState& app, const json::Value& req) {
  SecretString needle = unicode_lower(text_of(req, "q"));
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return error("locked");
  std::vector<const VaultItem*> kept;
  // An empty needle would be found at position 0 of every text, so an empty query lists nothing
  // instead.
  if (!needle.empty()) {
    for (const auto& [id, item] : app.session.vault->items) {
      if (item.type != ItemType::Login) continue;
      // The find is exact: the lower-cased needle meets "Webmail" for "MAIL" only because
      // item_search_text gives lower-cased text too.
      if (item_search_text(item).view().find(needle.view()) == std::string_view::npos) continue;
      kept.push_back(&item);
      // Stops at 20 hits in the order of the vault's container; they are not ranked.
      if (kept.size() == 20) break;
    }
  }
  return json::Value{{"items", briefs(kept)}, {"ok", true}};
}

json::Value cmd_match(AppState& app, const std::string& url) {
  // Decided before the lock is taken, so a page that is not http(s) gets an empty list even while
  // the vault is locked.
  if (!http_page(url)) return json::Value{{"items", json::Value::array()}, {"ok", true}};
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return error("locked");
  std::vector<const VaultItem*> fit;
  const PageSite page(url);
  for (const auto& [id, item] : app.session.vault->items)
    if (login_fits_page(item, page)) fit.push_back(&item);
  // Favourites first, then the latest modified: a favourite modified at 10 comes before a plain
  // item modified at 5000. Ties keep the container's order.
  std::stable_sort(fit.begin(), fit.end(), [](const VaultItem* a, const VaultItem* b) {
    if (a->favorite != b->favorite) return a->favorite;
    return a->modified > b->modified;
  });
  return json::Value{{"host", uri_display_host(url)}, {"items", briefs(fit)}, {"ok", true}};
}

json::Value cmd_fill(AppState& app, const json::Value& req, const std::string& url, bool totp_only) {
  if (!http_page(url)) return error("bad_url");
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return error("locked");
  const VaultItem* item = find_vault_item(*app.session.vault, text_of(req, "id"));
  if (!item) return error("not_found");
  // "chosen": true stands in for the site match but not for the type: the item must still be a
  // Login.
  bool qualifies = login_fits_page(*item, url) || (true_member(req, "chosen") && item->type == ItemType::Login);
  if (!qualifies) return error("no_match");
  // Stays null when the item has no login or its totp text does not parse; the reply is still
  // "ok".
  json::Value code = nullptr;
  std::string user, password;
  // The "chosen" way in checks the type alone, so the login part may be absent; user and password
  // are then empty.
  if (item->login) {
    user = item->login->username.view();
    password = item->login->password.view();
    if (auto params = parse_otp_uri(item->login->totp.view()))
      code = std::string(totp_code_at_millis(*params, now_ms()).view());
  }
  log_info("relleno pedido por el navegador");
  // The "totp" command passes the same checks as "fill" but leaves username and password out of
  // the reply.
  if (totp_only) return json::Value{{"ok", true}, {"totp", code}};
  return json::Value{{"ok", true}, {"password", password}, {"totp", code}, {"username", user}};
}

json::Value cmd_save(AppState& app, const json::Value& req, const std::string& url) {
  std::string user = text_of(req, "username");
  std::string password = text_of(req, "password");
  // Read by hand because text_of would turn a missing id into ""; with no id there is no lookup
  // and a new item is made.
  std::optional<std::string> id;
  if (req.is_object())
    if (auto it = req.find("id"); it != req.end() && it->is_string()) id = it->get<std::string>();
  if (password.empty() || !http_page(url)) return error("bad_request");
  // A clock before 1970 counts as 0, so no negative time is stored.
  const std::int64_t now = std::max<std::int64_t>(0, now_ms());
  std::string result;
  {
    // Held from the lookup to the write to disk, and released before the change event is emitted.
    std::lock_guard lock(app.session_mutex);
    if (!app.session.unlocked()) return error("locked");
    UnlockedVault& vault = *app.session.vault;
    const VaultItem* stored = id ? find_vault_item(vault, *id) : nullptr;
    // An id whose item does not fit the page falls through to a new item, so a save from one site
    // cannot replace another's password. A fit also proves that the login part exists, which the
    // dereference below needs.
    if (stored && login_fits_page(*stored, url)) {
      VaultItem next = *stored;
      next.login->password = SecretString(password);
      // The history step gets the old item through stored, and runs before put_vault_item replaces
      // what that pointer leads to.
      put_vault_item(vault, apply_password_history(std::move(next), stored, now), now);
      result = "updated";
    } else {
      VaultItem item;
      item.id = new_uuid_v4_string();
      item.type = ItemType::Login;
      item.name = SecretString(site_name_from_uri(url));
      LoginData login;
      login.username = SecretString(user);
      login.password = SecretString(password);
      login.uris.push_back(SecretString(page_host(url)));
      item.login = std::move(login);
      put_vault_item(vault, apply_password_history(std::move(item), nullptr, now), now);
      result = "created";
    }
    // The extension is told of a save only once the data folder holds it.
    if (auto saved = save_vault_in_data_dir(app.session); !saved) {
      log_warn("guardado pedido por el navegador: " + saved.error().text());
      // The empty result marks the failure; the error reply is sent after the event below, which
      // goes out in both cases.
      result.clear();
    }
  }
  emit_vault_changed(app);
  if (result.empty()) return error("save_failed");
  return json::Value{{"ok", true}, {"result", result}};
}

json::Value cmd_check_save(AppState& app, const json::Value& req, const std::string& url) {
  std::string user = text_of(req, "username");
  std::string password = text_of(req, "password");
  // Nothing to offer without a password or a web page, and this is answered even while locked.
  if (password.empty() || !http_page(url)) return json::Value{{"action", "none"}, {"ok", true}};
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return error("locked");
  const VaultItem* first = nullptr;
  const PageSite page(url);
  for (const auto& [id, item] : app.session.vault->items) {
    if (!login_fits_page(item, page) || item.login->username.view() != user) continue;
    // The same username and password are stored already. A later item can still match exactly, so
    // "update" waits for the end of the loop.
    if (item.login->password.view() == password) return json::Value{{"action", "none"}, {"ok", true}};
    if (!first) first = &item;
  }
  if (first) return json::Value{{"action", "update"}, {"id", first->id}, {"name", first->name.view()}, {"ok", true}};
  return json::Value{{"action", "new"}, {"name", site_name_from_uri(url)}, {"ok", true}};
}

}  // namespace

PageSite::PageSite(std::string_view url) {
  host_ = uri_host(url);
  if (!host_) return;
  literal_ = host_->starts_with('[') ||
             std::all_of(host_->begin(), host_->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!literal_) key_ = site_key_of_host(*host_);
  SecretString page = unicode_lower(unicode_trim(url));
  http_ = page.view().starts_with("http://");
}

bool PageSite::matches(std::string_view uri) const {
  if (!host_) return false;
  auto h = uri_host(uri);
  if (!h) return false;
  bool literal = h->starts_with('[') || std::all_of(h->begin(), h->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  // One literal on either side is enough to require equal hosts; site keys are compared only
  // between two names.
  if (literal || literal_) {
    if (*h != *host_) return false;
  } else if (site_key_of_host(*h) != key_) {
    return false;
  }
  if (!http_) return true;
  SecretString saved = unicode_lower(unicode_trim(uri));
  return !saved.view().starts_with("https://");
}

// One fitting address is enough; an item without addresses never fits, and Android app entries are
// passed over.
bool login_fits_page(const VaultItem& item, const PageSite& page) {
  if (!is_login(item)) return false;
  for (const auto& uri : item.login->uris) {
    if (uri.view().starts_with(kAndroidAppPrefix)) continue;
    if (page.matches(uri.view())) return true;
  }
  return false;
}

// Parses the page on each call; a loop over items should build one PageSite and use the other
// overload.
bool login_fits_page(const VaultItem& item, std::string_view url) { return login_fits_page(item, PageSite(url)); }

json::Value handle_browser_request(AppState& app, BridgeState& bridge, const json::Value& request,
                                   std::string_view pairing_id) {
  const std::string cmd = text_of(request, "cmd");
  const std::string url = text_of(request, "url");
  if (cmd == "status") {
    std::lock_guard lock(app.session_mutex);
    bool open = app.session.unlocked();
    // Locked replies with 0 instead of reading the vault.
    std::size_t count = open ? app.session.vault->items.size() : 0;
    return json::Value{{"count", count}, {"locked", !open}, {"ok", true}};
  }
  if (cmd == "search") return cmd_search(app, request);
  if (cmd == "match") return cmd_match(app, url);
  if (cmd == "fill") return cmd_fill(app, request, url, false);
  if (cmd == "totp") return cmd_fill(app, request, url, true);
  if (cmd == "save") return cmd_save(app, request, url);
  if (cmd == "check_save") return cmd_check_save(app, request, url);
  // Takes no lock and reads no vault, so it works while locked too.
  if (cmd == "generate") {
    PasswordOptions o;
    o.length = 20;
    return json::Value{{"ok", true}, {"password", std::string(make_password_from_options(o).view())}};
  }
  if (cmd == "unpair") {
    // An extension may forget its own pairing, never another one's.
    if (request.is_object())
      if (auto it = request.find("pairing"); it != request.end() && it->is_string() && it->get<std::string>() == pairing_id)
        if (auto st = remove_browser_pairing(app, bridge, pairing_id); !st)
          log_warn("emparejamiento con el navegador: " + st.error().text());
    // Says ok also when the id was another pairing's or the removal failed; the latter is only
    // logged.
    return json::Value{{"ok", true}};
  }
  if (cmd == "pk_has") {
    auto has = has_passkeys_for_origin(app, text_of(request, "origin"));
    // No value covers both a locked vault and an invalid origin; the extension hears "locked" for
    // either.
    if (!has) {
      log_info("pk_has: sin respuesta (bloqueada u origen no válido)");
      return error("locked");
    }
    log_info(std::string("pk_has: ") + (*has ? "sí" : "no"));
    return json::Value{{"has", *has}, {"ok", true}};
  }
  if (cmd == "lock") {
    lock_vault_from_browser(app);
    return json::Value{{"ok", true}};
  }
  return error("unknown_cmd");
}

}  // namespace zu::pass

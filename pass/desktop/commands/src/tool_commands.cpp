// The tool commands: the vault's password health, the strength meter, card
// details, a name from a web address, and opening a web address.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "file_command_support.hpp"
#include "file_commands.hpp"
#include "zu/pass/commands/dialogs.hpp"
#include "zu/pass/itemtools/card.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/pass/itemtools/strength.hpp"
#include "zu/webview/dialogs.hpp"

namespace zu::pass {

namespace {

// Answers questions about passwords, cards and addresses, rates the open vault as a whole, and
// opens web addresses. The health report runs on the command runtime and holds the session lock
// throughout, because its grouping borrows views of the vault's own strings; the other commands
// answer on the calling thread. Opening goes through one replaceable function kept behind
// g_opener_mutex, which is copied out so that it runs without the lock.
constexpr std::int64_t kOldPasswordMs = 31'536'000'000;  // 365 days

std::mutex g_opener_mutex;
UrlOpener g_opener;

UrlOpener current_opener() {
  std::lock_guard lock(g_opener_mutex);
  return g_opener ? g_opener : UrlOpener([](const std::string& url) { return webview::open_uri(url); });
}

// The password an item is rated by, or none when it is not analysed.
const SecretString* analysed_password(const VaultItem& item) {
  if (item.type == ItemType::Login && item.login && !item.login->password.empty()) return &item.login->password;
  if (item.type == ItemType::Wifi && item.wifi && !item.wifi->password.empty()) return &item.wifi->password;
  return nullptr;
}

bool insecure_address(std::string_view uri) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = uri.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  // first was found, so find_last_not_of finds a character too and the length is at least 1.
  uri = uri.substr(first, uri.find_last_not_of(kSpace) - first + 1);
  if (uri.size() < 7) return false;
  constexpr std::string_view kHttp = "http://";
  for (std::size_t i = 0; i < kHttp.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttp[i]) return false;
  }
  return true;
}

json::Value health_report(const UnlockedVault& vault, std::int64_t now) {
  std::vector<std::string> weak, old, insecure;
  // The keys are views into the vault's own passwords, so no copy is made; the vault must stay
  // unchanged while this map lives.
  std::map<std::string_view, std::vector<std::string>> by_password;
  std::size_t analysed = 0;
  for (const auto& [id, item] : vault.items) {
    if (item.type == ItemType::Login && item.login &&
        std::any_of(item.login->uris.begin(), item.login->uris.end(),
                    [](const SecretString& u) { return insecure_address(u.view()); }))
      insecure.push_back(id);
    const SecretString* password = analysed_password(item);
    // Items skipped here count neither for the score nor for any list but insecure.
    if (!password) continue;
    ++analysed;
    const std::string_view inputs[] = {item.name.view(), item.login ? item.login->username.view() : std::string_view()};
    if (password_strength_score(password->view(), inputs).score <= 2) weak.push_back(id);
    by_password[password->view()].push_back(id);
    // An item with a change time of 0 or less never counts as old.
    if (item.password_changed > 0 && item.password_changed < now - kOldPasswordMs) old.push_back(id);
  }
  std::vector<std::vector<std::string>> reused;
  for (auto& [pw, ids] : by_password)
    if (ids.size() >= 2) reused.push_back(std::move(ids));
  std::stable_sort(reused.begin(), reused.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A set, so an item that is weak, old and reused lowers the score once. Its views point into the
  // strings of the three lists, which must outlive it.
  std::set<std::string_view> flagged(weak.begin(), weak.end());
  flagged.insert(old.begin(), old.end());
  for (const auto& group : reused) flagged.insert(group.begin(), group.end());
  // Insecure addresses do not lower it. The division rounds down: 7 analysed with 2 flagged give
  // 500 / 7 = 71. With nothing analysed the score is 100 and no division by zero takes place.
  const std::size_t score = analysed == 0 ? 100 : (analysed - flagged.size()) * 100 / analysed;
  json::Value report = json::Value::object();
  report["analysed"] = analysed;
  report["weak"] = weak;
  report["reused"] = reused;
  report["old"] = old;
  report["insecureUrls"] = insecure;
  report["score"] = score;
  return report;
}

}  // namespace

Status open_with_url_opener(const std::string& url) { return current_opener()(url); }

// Passing an empty opener brings back the default of current_opener.
void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(opener);
}

namespace commands {

void cmd_health(CommandCall& call) {
  // Rating every password of a large vault takes a noticeable time: never on
  // the thread of the window.
  command_runtime_of(call).spawn(call.reply, [state = shared_state_of(call), reply = call.reply] {
    std::lock_guard lock(state->session_mutex);
    if (!state->session.unlocked()) {
      reply.reject("locked");
      return;
    }
    reply.resolve(health_report(*state->session.vault, wall_clock_ms()));
  });
}

void cmd_password_strength(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(password, args.secret("password"));
  ZU_ARG(inputs, args.texts("inputs"));
  std::vector<std::string_view> views(inputs.begin(), inputs.end());
  const StrengthScore s = password_strength_score(password.view(), views);
  password.wipe();
  call.reply.resolve(json::Value{{"score", s.score}, {"guessesLog10", s.guesses_log10}});
}

void cmd_card_info(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(number, args.secret("number"));
  json::Value info = json::Value::object();
  info["brand"] = std::string(card_brand_name(card_brand(number.view())));
  info["luhn"] = luhn_valid(number.view());
  info["formatted"] = format_card_number(number.view());
  number.wipe();
  call.reply.resolve(info);
}

void cmd_suggest_name(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(url, args.text("url"));
  call.reply.resolve(json::Value(site_name_from_uri(url)));
}

void cmd_open_url(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(url, args.text("url"));
  auto address = normalize_login_uri(url);
  // Checked after normalising, and the normalised form is what gets opened; any scheme but http
  // and https is refused.
  if (!address || !(address->starts_with("https://") || address->starts_with("http://"))) {
    call.reply.reject("bad_url");
    return;
  }
  if (auto opened = current_opener()(*address); !opened) {
    call.reply.reject(opened.error().text());
    return;
  }
  call.reply.resolve(nullptr);
}

}  // namespace commands
}  // namespace zu::pass

/*
 * Looks up a command by name in a compile-time table and runs its handler with the call's payload,
 * context and a reply that can be answered once. webview_command_handler turns each webview invoke
 * into a CommandCall, invoke_dispatcher finds the entry and calls the handler, and the answer
 * travels back through Reply as JSON text or an error text. The run mode in the table is only
 * reported through find_command and command_table. invoke_dispatcher does not act on it, so a
 * handler that must run in the background has to hand its own work to the runtime.
 */
#include "zu/pass/commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "command_groups.hpp"
#include "file_commands.hpp"
#include "zu/pass/commands/runtime.hpp"

namespace zu::pass {

// Shared by every copy of a Reply, so a copy kept by a background job and the one in the call
// agree on whether an answer was given.
struct Reply::State {
  std::atomic<bool> answered{false};
  ResolveFn resolve;
  RejectFn reject;
};

Reply::Reply(ResolveFn resolve, RejectFn reject) : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->reject = std::move(reject);
}

void Reply::resolve(const json::Value& value) const { resolve_text(json::write(value)); }
void Reply::resolve(const json::OrderedValue& value) const { resolve_text(json::write(value)); }

// Both resolve overloads end here, and the text goes out as given, so a caller must pass finished
// JSON: a string needs its quotes. The atomic exchange lets exactly one caller through even when
// two threads answer together; later answers are dropped silently. The flag is set even if no
// resolve function was supplied.
void Reply::resolve_text(std::string json_text) const {
  if (!state_->answered.exchange(true) && state_->resolve) state_->resolve(std::move(json_text));
}

// Shares the flag with resolve_text, so a reject after a resolve does nothing, and the other way
// round.
void Reply::reject(std::string_view text) const {
  if (!state_->answered.exchange(true) && state_->reject) state_->reject(text);
}

bool Reply::answered() const { return state_->answered.load(); }

namespace commands {
namespace {

// Each value selects one Args reader in reject_unavailable. A new value needs a case there, or its
// argument would pass unchecked.
enum class Kind { Text, OptText, Bool, OptBool, Texts, Record, OptRecord, Value };

struct ArgSpec {
  std::string_view key;
  Kind kind;
};

// One row of the command table. Only the first arg_count slots of args are meaningful; the rest
// hold empty keys. The specs are read by reject_unavailable alone, while a real handler reads its
// own arguments, so both must be kept in step by hand.
struct Entry {
  std::string_view name;
  CommandRun run;
  Handler handler;  // null: not in this build yet
  std::array<ArgSpec, 3> args{};
  std::size_t arg_count = 0;
};

constexpr auto I = CommandRun::Inline;
constexpr auto S = CommandRun::Sync;
constexpr auto A = CommandRun::Async;
constexpr auto T = Kind::Text;
constexpr auto OT = Kind::OptText;
constexpr auto B = Kind::Bool;
constexpr auto OB = Kind::OptBool;
constexpr auto TS = Kind::Texts;
constexpr auto R = Kind::Record;
constexpr auto V = Kind::Value;

// The overloads set arg_count to the number of specs given, so a row cannot state a wrong count. A
// command with four arguments would need a larger args array and another overload.
constexpr Entry cmd(std::string_view name, CommandRun run, Handler h) { return Entry{name, run, h, {}, 0}; }
constexpr Entry cmd(std::string_view name, CommandRun run, Handler h, ArgSpec a) {
  return Entry{name, run, h, {a, ArgSpec{}, ArgSpec{}}, 1};
}
constexpr Entry cmd(std::string_view name, CommandRun run, Handler h, ArgSpec a, ArgSpec b) {
  return Entry{name, run, h, {a, b, ArgSpec{}}, 2};
}
constexpr Entry cmd(std::string_view name, CommandRun run, Handler h, ArgSpec a, ArgSpec b, ArgSpec c) {
  return Entry{name, run, h, {a, b, c}, 3};
}

// The seventy-two commands. Arguments in the order they are read.
constexpr std::array kTable{
    // answered by the dispatcher itself
    cmd("lock", I, cmd_lock),
    cmd("app_info", I, cmd_app_info),
    cmd("copy_text", I, cmd_copy_text, {"text", T}, {"secret", B}),
    cmd("totp_check", I, cmd_totp_check, {"text", T}),
    cmd("item_for_edit", I, cmd_item_for_edit, {"id", T}),
    cmd("move_to_folder", I, cmd_move_to_folder, {"ids", TS}, {"folderId", OT}),
    cmd("remember_trouble", I, cmd_remember_trouble),
    cmd("generate_password", I, cmd_generate_password, {"opts", R}),
    cmd("generate_passphrase", I, cmd_generate_passphrase, {"opts", R}),
    cmd("sync_overwrite_folder", I, cmd_sync_overwrite_folder),
    // item and folder editing
    cmd("save_item", S, cmd_save_item, {"item", R}),
    cmd("delete_item", S, cmd_delete_item, {"id", T}),
    cmd("duplicate_item", S, cmd_duplicate_item, {"id", T}, {"suffix", T}),
    cmd("set_favorite", S, cmd_set_favorite, {"id", T}, {"favorite", B}),
    cmd("folder_save", S, cmd_folder_save, {"id", OT}, {"name", T}),
    cmd("folder_delete", S, cmd_folder_delete, {"id", T}),
    cmd("folder_reorder", S, cmd_folder_reorder, {"ids", TS}),
    // unlock, create and password
    cmd("unlock", A, cmd_unlock, {"password", T}, {"remember", OB}, {"previous", OB}),
    cmd("unlock_recovery", A, cmd_unlock_recovery, {"key", T}, {"remember", OB}, {"previous", OB}),
    cmd("create_vault", A, cmd_create_vault, {"password", T}, {"remember", OB}, {"replace", OB}),
    cmd("change_password", A, cmd_change_password, {"old", OT}, {"new", T}),
    cmd("auto_unlock", A, cmd_auto_unlock),
    cmd("remember_set", A, cmd_remember_set, {"on", B}),
    cmd("new_recovery_key", S, cmd_new_recovery_key, {"password", T}),
    cmd("confirm_recovery_key", S, cmd_confirm_recovery_key, {"key", T}),
    cmd("activity", S, cmd_activity),
    // engine panel and pairing
    cmd("engine_state", A, cmd_engine_state),
    cmd("engine_install", A, cmd_engine_install),
    cmd("engine_use", A, cmd_engine_use),
    cmd("engine_update_install", A, cmd_engine_update_install),
    cmd("engine_remove_device", A, cmd_engine_remove_device, {"device", T}),
    cmd("engine_pair_start", A, cmd_engine_pair_start, {"fresh", OB}),
    cmd("engine_pair_status", A, cmd_engine_pair_status),
    cmd("engine_pair_join", A, cmd_engine_pair_join, {"code", T}),
    cmd("engine_pair_cancel", A, cmd_engine_pair_cancel),
    // updates
    cmd("update_check", A, cmd_update_check),
    cmd("update_install", A, cmd_update_install),
    cmd("update_state", S, cmd_update_state),
    cmd("update_page", S, cmd_update_page),
    cmd("update_reveal", S, cmd_update_reveal),
    cmd("update_manual", S, cmd_update_manual),
    // folder sync
    cmd("sync_now", A, cmd_sync_now),
    cmd("sync_join", A, cmd_sync_join, {"args", R}),
    cmd("sync_set_folder", A, cmd_sync_set_folder, {"path", T}),
    cmd("sync_stop", S, cmd_sync_stop),
    cmd("sync_status", S, cmd_sync_status),
    // browser and passkeys
    cmd("browser_pairings", S, cmd_browser_pairings),
    cmd("browser_decide", S, cmd_browser_decide, {"pid", T}, {"allow", B}),
    cmd("browser_remove", S, cmd_browser_remove, {"id", T}),
    cmd("passkey_pending", S, cmd_passkey_pending),
    cmd("passkey_decide", S, cmd_passkey_decide, {"rid", T}, {"allow", B}, {"credentialId", OT}),
    cmd("passkey_delete", S, cmd_passkey_delete, {"id", T}, {"credentialId", T}),
    // other vault files, dialogs, exports and imports
    cmd("open_vault_file", A, cmd_open_vault_file, {"args", R}),
    cmd("verify_backup", A, cmd_verify_backup, {"path", T}, {"password", T}),
    cmd("pick", A, cmd_pick, {"kind", T}, {"defaultName", OT}, {"title", OT}),
    cmd("export_backup", S, cmd_export_backup, {"path", T}, {"legacy", B}),
    cmd("export_csv", S, cmd_export_csv, {"path", T}, {"password", T}),
    cmd("import_preview", S, cmd_import_preview, {"path", T}),
    cmd("import_commit", S, cmd_import_commit, {"path", T}),
    // tools
    cmd("health", S, cmd_health),
    cmd("password_strength", S, cmd_password_strength, {"password", T}, {"inputs", TS}),
    cmd("card_info", S, cmd_card_info, {"number", T}),
    cmd("suggest_name", S, cmd_suggest_name, {"url", T}),
    cmd("open_url", S, cmd_open_url, {"url", T}),
    // list, detail, fields and codes
    cmd("list", S, cmd_list),
    cmd("detail", S, cmd_detail, {"id", T}),
    cmd("copy", S, cmd_copy, {"id", T}, {"path", T}),
    cmd("reveal", S, cmd_reveal, {"id", T}, {"path", T}),
    cmd("clear_clipboard", S, cmd_clear_clipboard),
    cmd("totp_now", S, cmd_totp_now, {"id", T}),
    cmd("totp_all", S, cmd_totp_all),
    // settings
    cmd("settings_set", S, cmd_settings_set, {"patch", V}),
};
// The array size is deduced from the rows, so adding or removing a command stops the build until
// this number is changed too.
static_assert(kTable.size() == 72);

// The bounds are the shortest and longest names in the table: "lock" has 4 characters and
// "engine_update_install" has 21. names_fit stops the build if a new name falls outside them.
constexpr std::size_t kMinName = 4, kMaxName = 21;

// Entries grouped by name length: kGroups[n] .. kGroups[n+1] in kByLength.
struct LengthIndex {
  // Table positions are stored in one byte each, which holds up to 255; the table's last position
  // is 71.
  std::array<std::uint8_t, kTable.size()> by_length{};
  // Lengths 0 to kMaxName take kMaxName + 1 slots, and one more marks the end of the last group,
  // so start[len + 1] is valid even for the longest name.
  std::array<std::uint8_t, kMaxName + 2> start{};
};

// Walks the table once per length and appends the matching positions, so each group keeps table
// order. No name is shorter than 4, so start[4] is 0; "lock", "pick", "list" and "copy" fill
// places 0 to 3, and start[5] is 4. No name has 5 characters, so start[6] is 4 as well and that
// group is empty.
constexpr LengthIndex build_index() {
  LengthIndex ix;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kMaxName; ++len) {
    ix.start[len] = static_cast<std::uint8_t>(k);
    for (std::size_t i = 0; i < kTable.size(); ++i)
      if (kTable[i].name.size() == len) ix.by_length[k++] = static_cast<std::uint8_t>(i);
  }
  // Closes the group of the longest names; without it find_entry would read an end of 0 for them
  // and find nothing.
  ix.start[kMaxName + 1] = static_cast<std::uint8_t>(k);
  return ix;
}
constexpr LengthIndex kIndex = build_index();

// Evaluated at compile time. A name outside the bounds would be turned away by find_entry before
// any comparison, and of two equal names only the earlier row could ever be reached.
constexpr bool names_fit() {
  for (const auto& e : kTable)
    if (e.name.size() < kMinName || e.name.size() > kMaxName) return false;
  for (std::size_t i = 0; i < kTable.size(); ++i)
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].name == kTable[j].name) return false;
  return true;
}
static_assert(names_fit());

// Compares only against names of the same length. Looking up "copy" checks places 0 to 3 and
// matches at the fourth; a 5-character name finds an empty group and returns null without
// comparing. The result points into the static table, so it stays valid for the whole run.
const Entry* find_entry(std::string_view name) {
  const std::size_t len = name.size();
  // This check has to come first, because a longer name would index past the end of start.
  if (len < kMinName || len > kMaxName) return nullptr;
  for (std::size_t k = kIndex.start[len]; k < kIndex.start[len + 1]; ++k) {
    const Entry& e = kTable[kIndex.by_length[k]];
    // Every name in this group has exactly len characters, so comparing len bytes is a full
    // equality test and reads past neither string.
    if (std::memcmp(e.name.data(), name.data(), len) == 0) return &e;
  }
  return nullptr;
}

// A command this build does not carry yet: its arguments are read as the
// table gives them, then the call is refused; it never pretends to succeed.
void reject_unavailable(const Entry& e, CommandCall& call) {
  Args args = args_of(call);
  for (std::size_t i = 0; i < e.arg_count; ++i) {
    const auto& a = e.args[i];
    // Holds the first argument error. Reading stops there, so the order of the specs in the table
    // decides which error the page sees, and an argument error takes precedence over the
    // unavailable text.
    std::optional<std::string> err;
    switch (a.kind) {
      case Kind::Text: if (auto r = args.text(a.key); !r) err = r.error(); break;
      case Kind::OptText: if (auto r = args.opt_text(a.key); !r) err = r.error(); break;
      case Kind::Bool: if (auto r = args.boolean(a.key); !r) err = r.error(); break;
      case Kind::OptBool: if (auto r = args.opt_bool(a.key); !r) err = r.error(); break;
      case Kind::Texts: if (auto r = args.texts(a.key); !r) err = r.error(); break;
      case Kind::Record: if (auto r = args.record(a.key); !r) err = r.error(); break;
      case Kind::OptRecord: if (auto r = args.opt_record(a.key); !r) err = r.error(); break;
      case Kind::Value: if (auto r = args.value(a.key); !r) err = r.error(); break;
    }
    if (err) {
      call.reply.reject(*err);
      return;
    }
  }
  call.reply.reject(kUnavailableText);
}

}  // namespace

// A missing state is treated as a broken set-up and goes to fatal rather than to a rejected call.
// The reference does not keep the state alive; work that outlasts the handler takes
// shared_state_of instead.
AppState& state_of(const CommandCall& call) {
  if (!call.context.state) fatal("AppState not managed");
  return *call.context.state;
}

}  // namespace commands

std::optional<CommandInfo> find_command(std::string_view name) {
  const auto* e = commands::find_entry(name);
  if (!e) return std::nullopt;
  return CommandInfo{e->name, e->run};
}

// Built from kTable on first use and kept in static storage, so the span stays valid after the
// return and its order is that of the table.
std::span<const CommandInfo> command_table() {
  static const auto infos = [] {
    std::array<CommandInfo, commands::kTable.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {commands::kTable[i].name, commands::kTable[i].run};
    return out;
  }();
  return infos;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Returns false only for an unknown name, and then leaves the reply unanswered so that the caller
// can send the not-found text. True means the name was known, not that the command succeeded: a
// refused call also returns true.
bool invoke_dispatcher(CommandCall call) {
  const auto* e = commands::find_entry(call.name);
  if (!e) return false;
  if (!e->handler) {
    commands::reject_unavailable(*e, call);
    return true;
  }
  // Inline and sync handlers answer before they return; async handlers hand
  // their body to the runtime and return at once.
  e->handler(call);
  // What the handlers needed they read or copied by now.
  if (auto* args = std::get_if<json::Value>(&call.payload)) webview::wipe_json_texts(*args);
  return true;
}

webview::CommandHandler webview_command_handler(std::shared_ptr<CommandRuntime> runtime) {
  return [runtime](const webview::AppHandle& app, webview::Invoke inv, webview::Responder r) {
    // Copied before inv.command is moved into the call, because the not-found text below still
    // needs the name after the call has been handed over.
    std::string name = inv.command;
    CommandCall call{std::move(inv.command), Payload(std::move(inv.args)),
                     Reply(
                         // The bytes as written: a record keeps its key order on the way to the page.
                         [r](std::string text) { r.resolve_json_text(std::move(text)); },
                         [r](std::string_view t) { r.reject(t); }),
                     CommandContext{app.state<AppState>(), runtime, app, inv.window}};
    if (!invoke_dispatcher(std::move(call))) r.reject(command_not_found_text(name));
  };
}

}  // namespace zu::pass

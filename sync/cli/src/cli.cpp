/*
 * Runs one command of the command line and turns its outcome into output and an exit code.
 * cli_main takes out "--json", cli_run picks the command by its first word, and most commands then
 * send a JSON request to the engine service through request() and print either the reply itself or
 * catalogue text made from it. Failures travel back as error text with a key in front, which
 * cli_main alone reports. Commands change the argument list as they go: options are taken out so
 * that the remaining words can be read by position.
 */
#include "zu/sync/cli/cli.hpp"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "zu/json.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/pass/engine_install.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/api/serve.hpp"
#include "zu/sync/update/service.hpp"
#include "zu/sync/cli/catalogue.hpp"
#include "zu/sync/cli/qr_terminal.hpp"
#include "zu/sync/cli/render.hpp"
#include "zu/sync/cli/version.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::sync::cli {
namespace {

using std::chrono::seconds;
using pass::EngineClientError;

constexpr seconds kDefaultTimeout{60};
constexpr seconds kJoinTimeout{90};
constexpr seconds kScanTimeout{600};
// Longer than kPairWaitSecs by 20 seconds, so the service can end the wait and answer before this
// side gives up.
constexpr seconds kPairWaitTimeout{620};
constexpr std::uint64_t kPairWaitSecs = 600;
constexpr const char* kTrashDays = "30";

// Written at once: a person, a pipe or a terminal multiplexer sees each line
// before the command blocks on its next request.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void print_line(std::string_view text) { print(std::string(text) + "\n"); }

void print_json(const json::Value& v) { print_line(json::write_pretty(v, 2)); }

// The error text the command line reports for a failed exchange: the
// service's key followed by what its detail says beyond the key,
// "not_running", or the system's own text.
Error request_error(const EngineClientError& e) {
  switch (e.kind) {
    case EngineClientError::Kind::NotRunning:
      return Error("not_running");
    case EngineClientError::Kind::Engine: {
      std::string_view more = e.detail;
      // Cuts the key off the detail only where it is a whole word: "unknown_app: mail" loses 12
      // characters and leaves " mail", while a detail that merely begins with the same letters
      // stays. The min covers a detail equal to the key, which has no colon to drop.
      if (more.starts_with(e.error) && (more.size() == e.error.size() || more[e.error.size()] == ':'))
        more.remove_prefix(std::min(more.size(), e.error.size() + 1));
      more = unicode_trim(more);
      return Error(more.empty() ? e.error : e.error + ": " + std::string(more));
    }
    case EngineClientError::Kind::Io:
      return Error(e.error);
  }
  return Error(e.error);
}

// The way nearly all commands reach the service. It reduces a client failure to the error text
// that error_message can look up.
Result<json::Value> request(const json::Value& req, seconds timeout) {
  auto reply = pass::engine_call(req, timeout);
  if (!reply) return fail(request_error(reply.error()));
  return std::move(reply->value);
}

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

const std::string& arg(const Args& args, std::size_t i) {
  // Static, because the function returns a reference that must outlive the call when the word is
  // missing.
  static const std::string none;
  return i < args.size() ? args[i] : none;
}

// The program never sets a locale, so strncasecmp folds ASCII letters only.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string usage_text() { return catalogue_format("usage", {{"version", kVersion}, {"days", kTrashDays}}); }

// The code as two groups: "1234 5678".
std::string grouped_code(const std::string& code) {
  if (code.size() <= 4) return code;
  return code.substr(0, 4) + " " + code.substr(4);
}

// Sends the JSON given as one argument, or an empty object without it, and prints the reply as
// JSON whether or not "--json" was given. Text that does not parse fails here and is not sent.
Status cmd_api(const Args& args) {
  auto req = json::parse(args.size() > 1 ? args[1] : "{}");
  if (!req) return fail(std::move(req).error());
  print_json(ZU_TRY(request(*req, kDefaultTimeout)));
  return {};
}

// Shared by the commands that only ask and print: the action has no parameters, and render is used
// only without "--json".
Status cmd_show(const char* action, bool json_mode, std::string (*render)(const json::Value&)) {
  const json::Value reply = ZU_TRY(request({{"action", action}}, kDefaultTimeout));
  if (json_mode) {
    print_json(reply);
  } else {
    print(render(reply));
  }
  return {};
}

// Needs at least one word after "pair"; cmd_pair checks that before it calls.
Status cmd_pair_join(const Args& args, const std::optional<std::string>& host, bool json_mode) {
  // The code as the host prints it may come as two words ("6397 4504").
  std::string input = args[1];
  // Joins the words with single spaces, so `pair 6397 4504` sends "6397 4504".
  for (std::size_t i = 2; i < args.size(); ++i) input += " " + args[i];
  // Printed before the request, which may block for up to kJoinTimeout. It is left out when the
  // host is given or the input holds a '#'.
  if (!json_mode && !host && input.find('#') == std::string::npos) print_line(catalogue_text("pair_searching"));
  const json::Value reply =
      ZU_TRY(request({{"action", "pair.join"}, {"input", input}, {"host", text_or_null(host)}}, kJoinTimeout));
  if (json_mode) {
    print_json(reply);
  } else {
    print_line(catalogue_format("pair_joined", {{"name", member_text(reply, "name")}}));
  }
  return {};
}

// Runs `wait` with SIGINT and SIGTERM held back; one that comes meanwhile
// cancels the pairing on the service (which also ends the wait). Returns that
// signal, still blocked, or 0.
template <class Wait>
int with_interrupt_cancelling_pairing(Wait wait) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the thread starts, because a new thread inherits the mask. Were the signals
  // open in either thread, their default action could end the process before the pairing is
  // cancelled.
  if (::pthread_sigmask(SIG_BLOCK, &stop, &previous) != 0) {
    // Without the mask the wait still runs, but a signal then acts as usual and nothing is
    // cancelled.
    wait();
    return 0;
  }
  std::atomic<bool> done{false};
  std::atomic<int> caught{0};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      // The watcher wakes every 100 ms to look at done, so the join after a finished wait takes
      // about that long at most.
      const timespec tick{0, 100'000'000};
      while (!done.load()) {
        const int sig = ::sigtimedwait(&stop, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
          // Stored before the cancel request, which can take a while. The request must come from
          // this thread, as the calling one is still blocked inside wait().
          caught = sig;
          (void)request({{"action", "pair.cancel"}}, kDefaultTimeout);
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // With no watcher nobody would collect a blocked signal, so the old mask is put back before
    // the wait and Ctrl-C works in the usual way.
    wait();
    return 0;
  }
  wait();
  done = true;
  watcher.join();
  const int sig = caught.load();
  // After a caught signal the mask stays as it is: the caller raises the signal again and opens it
  // at a moment of its choosing.
  if (sig == 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sig;
}

// Starts a pairing, shows its code and waits for the other device. After a signal or a failed
// wait, "pair.cancel" is sent before the command ends.
Status cmd_pair_show(bool json_mode) {
  const json::Value started = ZU_TRY(request({{"action", "pair.start"}}, kDefaultTimeout));
  const std::string code = member_text(started, "code");
  const std::string link = member_text(started, "link");
  // Holds a failure until the lambda below stores the real answer.
  Result<json::Value> waited = fail("cancelled");
  // The code is shown with the signals already held back, so a Ctrl-C as soon
  // as it appears still cancels it.
  const int interrupted = with_interrupt_cancelling_pairing([&] {
    if (json_mode) {
      print_json(started);
    } else {
      // The QR code is drawn only on a terminal; a pipe or file gets the text line with code and
      // link. A link that cannot be encoded just leaves the picture out.
      if (::isatty(STDOUT_FILENO) == 1) {
        if (auto qr = qr_terminal(link)) print(*qr + "\n");
      }
      print_line(catalogue_format("pair_show", {{"code", grouped_code(code)}, {"link", link}}));
    }
    // Blocks until the service answers or the timeout passes; the code has to be on screen by now.
    waited = request({{"action", "pair.wait"}, {"secs", kPairWaitSecs}}, kPairWaitTimeout);
  });
  if (interrupted != 0) {
    // Ends as the signal would have ended it, the pairing cancelled first.
    std::signal(interrupted, SIG_DFL);
    // The signal is raised while still blocked, so it stays pending, and unblocking it delivers
    // it. With the default action set above, the process ends there and its parent sees a death by
    // signal.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, interrupted);
    ::raise(interrupted);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    return fail("cancelled");
  }
  if (!waited) {
    // Whatever ended the wait, the code must not stay usable.
    (void)request({{"action", "pair.cancel"}}, kDefaultTimeout);
    // Reports why the wait ended; the outcome of the cancel is ignored so that it cannot hide the
    // first error.
    return fail(std::move(waited).error());
  }
  if (json_mode) {
    print_json(*waited);
  } else {
    print_line(catalogue_format("pair_ok", {{"name", member_text(*waited, "name")}}));
  }
  return {};
}

Status cmd_pair(Args& args, bool json_mode) {
  // Taken first, so it may stand before the code as well as after it.
  const auto host = take_option(args, "--host");
  // Any word left after "pair" is taken as a code to join with; without one this device shows its
  // own.
  if (args.size() > 1) return cmd_pair_join(args, host, json_mode);
  return cmd_pair_show(json_mode);
}

// The subcommand and then the app are checked here, so a mistyped word fails before the service is
// asked.
Status cmd_folders(const Args& args, bool json_mode) {
  const std::string& sub = arg(args, 1);
  if (args.size() < 2 || sub == "list") return cmd_show("folders", json_mode, render_folders);
  if (sub != "enable" && sub != "disable" && sub != "confirm" && sub != "reject") return fail("unknown_action");
  if (args.size() < 3) return fail("unknown_app");
  const auto manifest = find_app_manifest(args[2]);
  if (!manifest) return fail("unknown_app");
  // The check above leaves four possible words for sub, so the action is one of "folders.enable",
  // "folders.disable", "folders.confirm" and "folders.reject".
  const json::Value reply = ZU_TRY(request({{"action", "folders." + sub}, {"app", args[2]}}, kDefaultTimeout));
  if (json_mode) {
    print_json(reply);
    return {};
  }
  if (sub == "enable") {
    print_line(catalogue_format("folder_enabled", {{"name", manifest->dir}, {"path", member_text(reply, "path")}}));
  } else if (sub == "disable") {
    print_line(catalogue_format("folder_disabled", {{"name", manifest->dir}}));
  } else if (sub == "confirm") {
    // The count is written as JSON, so a number appears as its digits and a missing one as "null".
    print_line(catalogue_format("held_confirmed", {{"n", member_json(reply, "count")}, {"days", kTrashDays}}));
  } else {
    print_line(catalogue_format("held_rejected", {{"n", member_json(reply, "count")}}));
  }
  return {};
}

// Second step of a revocation, reached through "--confirm" or from cmd_revoke once the user has
// agreed.
Status revoke_confirm(const std::string& device, bool json_mode) {
  const json::Value reply = ZU_TRY(request({{"action", "revoke.confirm"}, {"device", device}}, kDefaultTimeout));
  if (json_mode) {
    print_json(reply);
  } else {
    print_line(catalogue_format("revoke_done", {{"name", member_text(reply, "name")}}));
  }
  return {};
}

// Revoking takes two steps. The proposal is always sent first, unless "--confirm" asks for the
// second step alone; the confirmation follows from here only if this device is trusted, is not the
// target itself and the user agrees.
Status cmd_revoke(Args& args, bool json_mode) {
  // Both options are taken out before the device is read, so it is found at position 1 wherever
  // they stand.
  const bool yes = take_flag(args, "--yes");
  if (const auto confirm = take_option(args, "--confirm")) return revoke_confirm(*confirm, json_mode);
  if (args.size() < 2) return fail("unknown_device");
  const std::string device = args[1];
  const json::Value proposed = ZU_TRY(request({{"action", "revoke.propose"}, {"device", device}}, kDefaultTimeout));
  // The name from the reply, not the word the user typed, is what the question shows and what the
  // answer must match.
  const std::string name = member_text(proposed, "name");
  if (!json_mode) print_line(catalogue_format("revoke_proposed", {{"name", name}}));
  const json::Value devices = ZU_TRY(request({{"action", "devices"}}, kDefaultTimeout));
  // Both stay false if the list is missing or has no entry marked "this", and the command then
  // stops at the proposal.
  bool trusted = false;
  bool target_is_me = false;
  if (const auto it = devices.find("devices"); it != devices.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!member_true(d, "this")) continue;
      trusted = member_true(d, "trusted");
      // Compared by name, since the proposal's reply is read for nothing else.
      target_is_me = member_text(d, "name") == name;
      break;
    }
  }
  if (trusted && !target_is_me) {
    bool confirmed = yes;
    // Without "--yes" the question needs a terminal; a script gets no prompt and leaves only the
    // proposal.
    if (!confirmed && ::isatty(STDIN_FILENO) == 1) {
      print_line(catalogue_format("revoke_ask", {{"name", name}}));
      std::string typed;
      // End of input counts as whatever was typed so far, which is then compared like any answer;
      // only a read error fails the command.
      if (!std::getline(std::cin, typed) && std::cin.bad()) return fail("could not read the answer");
      confirmed = ascii_equal_ignoring_case(unicode_trim(typed), name);
    }
    if (confirmed) return revoke_confirm(device, json_mode);
  }
  // Reached when nothing was confirmed. The proposal has already been sent, so this is reported as
  // success.
  if (json_mode) {
    print_json({{"ok", true}, {"proposed", name}});
  } else {
    print_line(catalogue_format("revoke_need_trusted", {{"name", name}}));
  }
  return {};
}

// Accepts a whole decimal number and nothing else: "12x" fails because parsing stops early, and a
// value beyond 64 bits fails through ec.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Made absolute against the working folder, without resolving links or "..".
std::string absolute_path_text(const std::string& value) {
  if (value.empty()) return {};
  std::error_code ec;
  const auto abs = std::filesystem::absolute(std::filesystem::path(value), ec);
  if (ec) return {};
  std::string out;
  // A Linux path may hold any bytes, but the text goes into a JSON string, so invalid UTF-8 is
  // repaired.
  append_utf8_repaired(out, abs.native(), Utf8Repair::EachSubpart);
  return out;
}

Status cmd_trash(Args& args, bool json_mode) {
  if (arg(args, 1) == "restore") {
    // Read before the options are taken out, so the id must stand directly after "restore".
    const auto id = args.size() > 2 ? parse_i64(args[2]) : std::nullopt;
    if (!id) return fail("missing_id");
    const auto as = take_option(args, "--as");
    const auto to = take_option(args, "--to");
    // Resolved here because a relative path refers to the folder this command runs in, and the
    // service is another process.
    const json::Value to_value = to ? json::Value(absolute_path_text(*to)) : json::Value(nullptr);
    const json::Value reply = ZU_TRY(
        request({{"action", "trash.restore"}, {"id", *id}, {"as", text_or_null(as)}, {"to", to_value}}, kDefaultTimeout));
    if (json_mode) {
      print_json(reply);
    } else if (to && reply.contains("path") && reply["path"].is_string()) {
      print_line(catalogue_format("restored_to", {{"path", member_text(reply, "path")}}));
    } else {
      print_line(catalogue_format("restored", {{"app", member_text(reply, "app")}, {"path", member_text(reply, "path")}}));
    }
    return {};
  }
  // The first word after "trash", if there is one, names the app; null stands for no choice.
  const json::Value app = args.size() > 1 ? json::Value(args[1]) : json::Value(nullptr);
  const json::Value reply = ZU_TRY(request({{"action", "trash.list"}, {"app", app}}, kDefaultTimeout));
  if (json_mode) {
    print_json(reply);
    return {};
  }
  // The device names only make the lines friendlier: without them the ids stand.
  auto devices = request({{"action", "devices"}}, kDefaultTimeout);
  print(render_trash(reply, devices ? collect_device_names(*devices) : DeviceNames{}));
  return {};
}

Status cmd_scan(const Args& args, bool json_mode) {
  const json::Value app = args.size() > 1 ? json::Value(args[1]) : json::Value(nullptr);
  // Given ten minutes instead of the usual one, since the reply already carries the results of the
  // scan.
  const json::Value reply = ZU_TRY(request({{"action", "scan"}, {"app", app}}, kScanTimeout));
  if (json_mode) {
    print_json(reply);
  } else {
    print(render_scan(reply));
  }
  return {};
}

Status cmd_update(Args& args, bool json_mode) {
  const bool check = take_flag(args, "--check");
  const json::Value reply = ZU_TRY(request({{"action", check ? "update.check" : "update.status"}}, kDefaultTimeout));
  if (json_mode) {
    print_json(reply);
  } else {
    // kVersion is shown only when the reply names no current version.
    print(render_update(reply, kVersion));
  }
  return {};
}

// Installs the running program as the user's service and then asks that service for its version,
// so success means it has answered. "--user" is required.
Status cmd_install(Args& args) {
  if (!take_flag(args, "--user")) return fail("usage: zu-sync install --user");
  std::error_code ec;
  // On Linux this link leads to the file of the running process, however it was started; argv[0]
  // may be a bare name.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (auto st = pass::install_engine_service(exe); !st) return fail(st.error().text());
  auto hello = pass::engine_request("hello", json::Value::object(), seconds(5));
  if (!hello) return fail(hello.error().text());
  // The version comes from the service's answer, not from kVersion, so it shows what is really
  // running.
  print_line("zu-sync " + member_text(*hello, "version") + " · " + pass::user_engine_path().string());
  return {};
}

}  // namespace

// Removes the first match together with the word after it, whatever that word is. A name at the
// very end is removed too but gives nullopt, the same as an absent option.
std::optional<std::string> take_option(Args& args, std::string_view name) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it != name) continue;
    if (it + 1 == args.end()) {
      args.erase(it);
      return std::nullopt;
    }
    // Copied before the erase, which would leave a reference to it invalid.
    std::string value = *(it + 1);
    args.erase(it, it + 2);
    return value;
  }
  return std::nullopt;
}

// Removes one occurrence only; a second one stays in the list as an ordinary word.
bool take_flag(Args& args, std::string_view name) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == name) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

// Takes its own copy of the words, since several commands remove options from it. No words at all
// means "help".
Status cli_run(Args args, bool json_mode) {
  const std::string command = args.empty() ? "help" : args.front();
  if (command == "-V" || command == "version" || command == "--version") {
    print_line(std::string("zu-sync ") + kVersion);
    return {};
  }
  if (command == "-h" || command == "help" || command == "--help") {
    print_line(usage_text());
    return {};
  }
  if (command == "api") return cmd_api(args);
  if (command == "status") return cmd_show("status", json_mode, render_status);
  if (command == "devices") return cmd_show("devices", json_mode, render_devices);
  if (command == "pair") return cmd_pair(args, json_mode);
  if (command == "folders") return cmd_folders(args, json_mode);
  if (command == "revoke") return cmd_revoke(args, json_mode);
  if (command == "trash") return cmd_trash(args, json_mode);
  if (command == "scan") return cmd_scan(args, json_mode);
  if (command == "update") return cmd_update(args, json_mode);
  if (command == "serve")
    return serve_main(default_network_start,
                      [](IoContext& io, const std::shared_ptr<ApiContext>& ctx) { start_engine_updates(io, ctx, kVersion); });
  if (command == "install") return cmd_install(args);
  // An unknown command gets the usage text on stdout and still ends in an error.
  print_line(usage_text());
  return fail("unknown_action");
}

int cli_main(int argc, char** argv) {
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Taken out before the command is chosen, so "--json" may stand anywhere, even in front of the
  // command.
  const bool json_mode = take_flag(args, "--json");
  auto result = cli_run(std::move(args), json_mode);
  if (result) return 0;
  // Kept beside the translated sentence: programs need the untranslated text, people the sentence.
  const std::string detail = result.error().text();
  const std::string text = error_message(detail);
  if (json_mode) {
    // The stable key for programs, the sentence and the whole text beside it.
    print_line(json::write(json::Value{{"detail", detail}, {"error", api_error_key(detail)}, {"message", text}, {"ok", false}}));
  } else {
    const std::string line = catalogue_format("error", {{"error", text}}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return 1;
}

}  // namespace zu::sync::cli

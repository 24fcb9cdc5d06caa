// The command dispatcher: every call of the front end names one command of a
// fixed table and carries its arguments; the dispatcher recognises the name,
// runs the command inline, through its synchronous wrapper or as a task on the
// command runtime, and says whether it knew the name. It keeps no state of its
// own and takes no lock; it is called on the thread that delivers front-end
// calls, and a Reply may be completed from any thread, once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/json.hpp"
#include "zu/webview/app.hpp"

namespace zu::pass {

struct AppState;
class CommandRuntime;

// Resolves or rejects one call. Copies share one completion: the first answer
// counts, later ones are ignored. A result travels as its exact JSON text, so
// records keep the key order they were written in.
class Reply {
 public:
  using ResolveFn = std::function<void(std::string json_text)>;
  using RejectFn = std::function<void(std::string_view)>;
  Reply(ResolveFn resolve, RejectFn reject);

  void resolve(const json::Value& value) const;
  void resolve(const json::OrderedValue& value) const;
  void resolve(std::nullptr_t) const { resolve_text("null"); }
  void resolve_text(std::string json_text) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A call's arguments: a JSON value (an object of camelCase keys) or raw bytes,
// which no command accepts.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

// The way to the shared state and to the runtime of the async commands.
struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<CommandRuntime> runtime;
  // The application and the label of the window that called: what a command's
  // own native window (a file dialog) is shown over. None without a window.
  std::optional<webview::AppHandle> app;
  std::string window;
};

struct CommandCall {
  std::string name;
  Payload payload;
  Reply reply;
  CommandContext context;
};

enum class CommandRun { Inline, Sync, Async };

// The refusal of a command that this build does not carry yet.
inline constexpr std::string_view kUnavailableText = "unavailable";

// The table's entry for a name, or none when it is not a command: 4 to 21
// bytes, compared byte for byte.
struct CommandInfo {
  std::string_view name;
  CommandRun run;
};
std::optional<CommandInfo> find_command(std::string_view name);
// Every name of the table, in its order.
std::span<const CommandInfo> command_table();

// Runs the call. True: the name is a command, which has replied or will reply.
// False: not a command; the call is dropped unanswered and the caller rejects
// it with "Command {name} not found".
bool invoke_dispatcher(CommandCall call);

// The text a caller rejects an unknown name with.
std::string command_not_found_text(std::string_view name);

// The webview's command handler: the state managed by the app, the given runtime.
webview::CommandHandler webview_command_handler(std::shared_ptr<CommandRuntime> runtime);

}  // namespace zu::pass

// The engine's command line: a hand-written parser (exact words, no
// abbreviations), one to three requests per command to the running service,
// each on its own connection, and the replies printed as text in the user's
// language or, with --json, as JSON. Single-threaded and blocking; only
// `serve` starts the service's runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"

namespace zu::sync::cli {

using Args = std::vector<std::string>;

// Removes the first `name` and the argument after it, returning that one; a
// trailing `name` is removed and gives nothing.
std::optional<std::string> take_option(Args& args, std::string_view name);
// Removes the first `name`; whether there was one.
bool take_flag(Args& args, std::string_view name);

// Runs the command; an error's text is an error key or a message.
Status cli_run(Args args, bool json_mode);

// The process entry: the first "--json" anywhere sets JSON mode; an error is
// printed ("Error: ..." on stderr, or a JSON object on stdout) and gives 1.
int cli_main(int argc, char** argv);

}  // namespace zu::sync::cli

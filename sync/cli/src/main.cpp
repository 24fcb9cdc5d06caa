// The engine's command line. This build knows `version` and `serve`; every
// other command word is refused with the error key "unknown_action".
#include <cstdio>
#include <string>
#include <vector>

#include "version.hpp"
#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/api/serve.hpp"

namespace zu::sync {
namespace {

// With no words the command becomes "help", which has no branch here and so ends in the same error
// as an unknown word.
Status cli_run(std::vector<std::string>& args, bool /*json_mode*/) {
  const std::string command = args.empty() ? "help" : args.front();
  if (command == "-V" || command == "version" || command == "--version") {
    std::printf("zu-sync %s\n", kVersion);
    return {};
  }
  if (command == "serve") return serve_main();
  return fail("unknown_action");
}

int cli_main(int argc, char** argv) {
  // Skips the program name, but only if there is one: with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool json_mode = false;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == "--json") {
      args.erase(it);
      json_mode = true;
      // The erase has made the iterator invalid, so the loop must end here; a second "--json"
      // stays in the list.
      break;
    }
  }
  auto result = cli_run(args, json_mode);
  if (result) return 0;
  const std::string text = result.error().text();
  // With "--json" the failure goes to stdout as one object; otherwise it goes to stderr. The exit
  // code is 1 in both cases.
  if (json_mode) {
    json::Value reply = json::Value::object();
    reply["error"] = text;
    reply["ok"] = false;
    std::printf("%s\n", json::write(reply).c_str());
  } else {
    std::fprintf(stderr, "Error: %s\n", text.c_str());
  }
  return 1;
}

}  // namespace
}  // namespace zu::sync

int main(int argc, char** argv) { return zu::sync::cli_main(argc, argv); }

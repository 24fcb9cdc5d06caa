// One running instance per session bus. The running instance owns
// "<identifier>.SingleInstance" and serves ExecuteCallback(as argv, s cwd) of
// interface org.SingleInstance.DBus at "/<identifier with / for . and _ for ->/SingleInstance";
// a later start calls it with its own command line and exits. A start whose
// call goes unanswered must not become a second instance of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::webview {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";
// D-Bus calls that no caller gives a time-out of their own.
inline constexpr int kDbusTimeoutMs = 2000;

std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

// This process's command line, program path first, as UTF-8 (invalid bytes replaced).
std::vector<std::string> process_command_line();
// The working directory as UTF-8 (invalid bytes replaced); empty when unreadable.
std::string current_directory_text();

enum class InstanceClaim {
  Primary,    // this process owns the name; later starts reach `on_second`
  Forwarded,  // another instance runs and took our command line
  NoBus,      // no session bus, or the name could not be asked for: run without the facility
  Unanswered, // another instance owns the name but did not take our command line in time
};

// Main thread, before the loop runs. `on_second` is called on the main thread.
InstanceClaim claim_single_instance(
    std::string_view identifier,
    std::function<void(std::vector<std::string>, std::string)> on_second);

}  // namespace zu::webview

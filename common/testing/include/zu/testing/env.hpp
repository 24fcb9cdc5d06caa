// Test support: process-wide settings a test changes for a scope (environment
// variables, the file-mode mask) and put back exactly as they were, and
// environment lists to hand to child processes. The scopes change process-wide
// state: use them from the test's own thread while no other thread reads it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::testing {

// Sets or unsets variables for its lifetime. On destruction each variable it
// touched gets back the value it had before the first change, or is unset when
// it was unset then (an empty value stays an empty value).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string_view name, std::string_view value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(std::string_view name, std::string_view value);
  ScopedEnv& unset(std::string_view name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(ScopedUmask&&) = delete;  // one object, one restore: neither moved nor copied

 private:
  mode_t old_;
};

// An environment for a child process: "NAME=value" entries, as execve takes them.
using EnvList = std::vector<std::string>;

// A copy of this process's environment.
EnvList current_environment();
// Replaces the entry for `name`, or adds one.
void set_var(EnvList& env, std::string_view name, std::string_view value);
void unset_var(EnvList& env, std::string_view name);
std::optional<std::string> get_var(const EnvList& env, std::string_view name);

}  // namespace zu::testing

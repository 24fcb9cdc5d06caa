/*
 * Changes the process's own environment for the life of a ScopedEnv, and edits separate lists of
 * NAME=value strings. ScopedEnv records a name's old state before touching it, so its destructor
 * can restore it; the list functions work on a list the caller holds, such as the copy
 * current_environment makes, and leave the process alone.
 */
#include "zu/testing/env.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

extern char** environ;

namespace zu::testing {

namespace {

// The '=' has to follow the name directly, so PATH matches PATH=/bin but not PATHS=/bin.
bool names(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

ScopedEnv& ScopedEnv::set(std::string_view name, std::string_view value) {
  const std::string n(name);
  remember(n);
  ::setenv(n.c_str(), std::string(value).c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(std::string_view name) {
  const std::string n(name);
  remember(n);
  ::unsetenv(n.c_str());
  return *this;
}

void ScopedEnv::remember(const std::string& name) {
  // Keeps just the first state seen: after setting A twice, the destructor must bring back what A
  // was before both.
  if (saved_.count(name) != 0) return;
  const char* v = ::getenv(name.c_str());
  saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void set_var(EnvList& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env)
    if (names(e, name)) {
      e = std::move(entry);
      return;
    }
  env.push_back(std::move(entry));
}

void unset_var(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return names(e, name); });
}

std::optional<std::string> get_var(const EnvList& env, std::string_view name) {
  for (const std::string& e : env)
    if (names(e, name)) return e.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace zu::testing

// Test support: a private session bus in a temporary folder (HOME and the XDG
// folders beside it, set in this process for as long as it lives), with a real
// gnome-keyring-daemon whose login keyring is unlocked, or the small fake
// service of fake_secret_service.py, or no Secret Service at all. Used by one
// thread; the processes end with it.
#pragma once

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../webview/tests/harness.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/wait.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::test {

inline bool bus_name_owned(const std::string& name) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return has;
}

class KeyringBus {
 public:
  enum class Service { None, GnomeKeyring, Fake };

  explicit KeyringBus(Service service, std::vector<std::string> fake_args = {}) {
    const std::string root = dir_.path().string();
    for (auto sub : {"/home", "/runtime", "/data", "/config", "/cache"}) ::mkdir((root + sub).c_str(), 0700);
    env_ = current_environment();
    set_var(env_, "HOME", root + "/home");
    set_var(env_, "XDG_RUNTIME_DIR", root + "/runtime");
    set_var(env_, "XDG_DATA_HOME", root + "/data");
    set_var(env_, "XDG_CONFIG_HOME", root + "/config");
    set_var(env_, "XDG_CACHE_HOME", root + "/cache");
    set_var(env_, "ASAN_OPTIONS", "detect_leaks=0");
    unset_var(env_, "DBUS_SYSTEM_BUS_ADDRESS");
    std::string address;
    bus_ = start_private_bus(root, "bus", env_, address);
    set_var(env_, "DBUS_SESSION_BUS_ADDRESS", address);
    for (const char* v : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                          "DBUS_SESSION_BUS_ADDRESS"})
      scoped_.set(v, zu::testing::get_var(env_, v).value_or(""));
    if (service == Service::GnomeKeyring) {
      keyring_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
          env_, -1, root + "/keyring.log");
      keyring_->write("zu-test-password");
      keyring_->close_input();
      wait_owned("org.freedesktop.secrets");
    } else if (service == Service::Fake) {
      start_fake(std::move(fake_args));
    }
  }

  ~KeyringBus() {
    for (auto* c : {keyring_.get(), fake_.get()})
      if (c) {
        c->terminate();
        c->wait_exit(std::chrono::seconds(10));
      }
    bus_.terminate();
    bus_.wait_exit(std::chrono::seconds(10));
  }

  // A fake service started now (the names it should own among the args).
  void start_fake(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", zu::testing::built_path(ZU_FAKE_SECRET_SERVICE)};
    argv.insert(argv.end(), args.begin(), args.end());
    fake_ = std::make_unique<Child>(argv, env_, -1, dir_.path().string() + "/fake.log");
    auto ready = fake_->read_until("ready");
    if (!ready) std::abort();
  }

  // What the fake service has printed since it started (one method a line).
  std::string fake_output() {
    std::string out;
    while (auto line = fake_->read_line(std::chrono::milliseconds(200))) out += *line + "\n";
    return out;
  }

  // How many items secret-tool finds for the program's application attribute.
  int program_items() const {
    zu::testing::ProcessOptions o;
    o.argv = {"/usr/bin/secret-tool", "search", "--all", "application", "com.veltrano.pass"};
    o.env = env_;
    o.stderr_to = zu::testing::ChildStderr::ToStdout;
    auto r = zu::testing::run_process(o);
    int n = 0;
    for (auto at = r.out.find("[/"); at != std::string::npos; at = r.out.find("[/", at + 1)) ++n;
    return n;
  }

  const std::vector<std::string>& env() const { return env_; }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  static void wait_owned(const std::string& name) {
    if (!zu::testing::eventually([&] { return bus_name_owned(name); }, zu::testing::kDeadline,
                                 std::chrono::milliseconds(20)))
      std::abort();
  }

  zu::testing::TempDir dir_{"zu-keyring"};
  std::vector<std::string> env_;
  zu::testing::ScopedEnv scoped_;
  Child bus_;
  std::unique_ptr<Child> keyring_;
  std::unique_ptr<Child> fake_;
};

}  // namespace zu::test

// The autostart entry: written once and kept while unchanged, removed when
// disabled, quoting of the program path, and the private-data-folder rule.
#include "zu/pass/shell/autostart.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "zu/files.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using namespace zu::pass;
using zu::testing::ScopedEnv;

// Checks the text of the autostart entry, the folder it goes to and when it is written, kept or
// removed. The text cases call autostart_entry_text directly. The file cases steer
// write_autostart_entry and migrate_autostart through environment variables, then look at the
// disk. Calls build on the entry left by earlier ones, so the order of steps within a test
// matters.
struct ExecCase {
  const char* path;
  const char* exec;  // what follows "Exec=" before " --background"; null: refused
};

// One backslash in the path becomes four, a double quote or dollar sign gets two in front, and
// such paths are quoted as a whole. A percent sign is doubled without quotes: /opt/100%/zupass
// gives /opt/100%%/zupass. A newline or tab yields no text at all, since a newline would let the
// path start a key line of its own.
TEST(Autostart, ExecLineTable) {
  const ExecCase cases[] = {
      {"/usr/bin/zupass", "/usr/bin/zupass"},
      {"/opt/Zu Pass/zupass", "\"/opt/Zu Pass/zupass\""},
      {"/opt/a\\b c", "\"/opt/a\\\\\\\\b c\""},
      {"/opt/say\"hi\"/zupass", "\"/opt/say\\\\\"hi\\\\\"/zupass\""},
      {"/opt/$HOME/zupass", "\"/opt/\\\\$HOME/zupass\""},
      {"/opt/100%/zupass", "/opt/100%%/zupass"},
      {"/opt/line\nExec=evil", nullptr},
      {"/opt/tab\there", nullptr},
  };
  for (const auto& c : cases) {
    auto text = autostart_entry_text(c.path);
    if (!c.exec) {
      EXPECT_FALSE(text) << c.path;
      continue;
    }
    ASSERT_TRUE(text) << c.path;
    // The newlines at both ends pin the whole line. TryExec below takes the path raw, without
    // quotes and with a single percent sign.
    EXPECT_NE(text->find("\nExec=" + std::string(c.exec) + " --background\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nTryExec=" + std::string(c.path) + "\n"), std::string::npos) << *text;
  }
  auto plain = autostart_entry_text("/opt/Zu Pass/zupass");
  EXPECT_EQ(*plain,
            "[Desktop Entry]\nType=Application\nName=Zu Pass\n"
            "Comment=Zu Pass in the background for the browser extension\n"
            "Exec=\"/opt/Zu Pass/zupass\" --background\nTryExec=/opt/Zu Pass/zupass\n"
            "Icon=com.veltrano.pass\nX-GNOME-Autostart-enabled=true\nX-KDE-autostart-phase=2\nNoDisplay=true\n");
}

TEST(Autostart, WrittenOnceRemovedWhenDisabled) {
  zu::testing::TempDir dir("autostart");
  auto folder = dir.path() / "a" / "autostart";
  ScopedEnv env("ZUPASS_AUTOSTART_DIR", folder.string());
  env.set("APPIMAGE", "/opt/Zu Pass/Zu_Pass.AppImage");
  auto entry = folder / "com.veltrano.pass.desktop";
  // Neither the folder nor its parent exists yet, so the write has to create both.
  ASSERT_TRUE(write_autostart_entry(true));
  auto text = zu::read_file(entry, 1 << 16).value();
  EXPECT_NE(text.find("Exec=\"/opt/Zu Pass/Zu_Pass.AppImage\" --background\n"), std::string::npos);
  // Backdate it: an identical rewrite would move the time.
  timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
  ASSERT_TRUE(write_autostart_entry(true));
  struct stat st{};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  // A moved program is written again.
  env.set("APPIMAGE", "/opt/other/zupass");
  ASSERT_TRUE(write_autostart_entry(true));
  EXPECT_NE(zu::read_file(entry, 1 << 16).value().find("Exec=/opt/other/zupass --background\n"), std::string::npos);
  ASSERT_TRUE(write_autostart_entry(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(write_autostart_entry(false));  // nothing there: still fine
  EXPECT_FALSE(std::filesystem::exists(folder / "com.veltrano.pass.desktop.tmp"));
}

TEST(Autostart, MigrationOnceThenTheUsersChoice) {
  zu::testing::TempDir dir("autostart");
  ScopedEnv env("ZUPASS_AUTOSTART_DIR", dir.path().string());
  env.set("APPIMAGE", "");  // empty: the executable's own path
  auto entry = dir.path() / "com.veltrano.pass.desktop";
  Settings s;
  migrate_autostart(s);
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.autostart_migrated);
  auto text = zu::read_file(entry, 1 << 16).value();
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("TryExec=" + exe + "\n"), std::string::npos);
  s.autostart = false;  // the user switched it off
  // The migrated mark is already set, so this call keeps the choice instead of switching autostart
  // on again, and the entry from the first call goes away.
  migrate_autostart(s);
  EXPECT_FALSE(s.autostart);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Autostart, PrivateDataFolderLeavesTheUsersFolderAlone) {
  zu::testing::TempDir dir("autostart");
  ScopedEnv env("ZUPASS_DATA_DIR", dir.path().string());
  env.unset("ZUPASS_AUTOSTART_DIR");
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // The call still reports success when it leaves the config folder untouched.
  ASSERT_TRUE(write_autostart_entry(true));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config"));
}

// ZUPASS_AUTOSTART_DIR wins and is taken as it is. Otherwise a non-empty XDG_CONFIG_HOME gets
// autostart appended, even when relative, and an empty one falls back to .config/autostart under
// HOME.
TEST(Autostart, FolderRules) {
  ScopedEnv env;
  env.unset("ZUPASS_AUTOSTART_DIR").set("XDG_CONFIG_HOME", "").set("HOME", "/h");
  EXPECT_EQ(autostart_dir(), std::filesystem::path("/h/.config/autostart"));
  env.set("XDG_CONFIG_HOME", "rel");
  EXPECT_EQ(autostart_dir(), std::filesystem::path("rel/autostart"));
  env.set("ZUPASS_AUTOSTART_DIR", "/exact");
  EXPECT_EQ(autostart_dir(), std::filesystem::path("/exact"));
}

}  // namespace

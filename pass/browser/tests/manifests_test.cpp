// The host manifests: their exact texts and where they are written.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zu/pass/browser/extension_ids.hpp"
#include "zu/pass/browser/manifests.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using namespace zu::pass::browser;
namespace fs = std::filesystem;

// Pins the manifest builders' exact texts, then runs the installer against a temporary home and
// looks at what it wrote. The files are read back as raw bytes and compared with the builders'
// output, so the literal texts stand in one place only. Environment and browser folders must be
// set up before the installer runs, because the folders present decide which browsers it reports.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Manifests, ExactTexts) {
  // Compared byte for byte: keys in alphabetical order, no spaces between them, and the dash as
  // its three raw UTF-8 bytes, not as a JSON escape.
  EXPECT_EQ(chromium_host_manifest("/opt/zupass"),
            "{\"allowed_origins\":[\"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/\","
            "\"chrome-extension://ppppoooonnnnmmmmllllkkkkjjjjiiii/\"],"
            "\"description\":\"Zu Pass \xE2\x80\x94 browser integration (local only)\","
            "\"name\":\"com.veltrano.pass\",\"path\":\"/opt/zupass\",\"type\":\"stdio\"}");
  EXPECT_EQ(firefox_host_manifest("/p"),
            "{\"allowed_extensions\":[\"zu-pass@veltrano.tech\"],"
            "\"description\":\"Zu Pass \xE2\x80\x94 browser integration (local only)\","
            "\"name\":\"com.veltrano.pass\",\"path\":\"/p\",\"type\":\"stdio\"}");
  EXPECT_EQ(first_chromium_extension_id(), "aaaabbbbccccddddeeeeffffgggghhhh");
  EXPECT_TRUE(is_chromium_extension_id("ppppoooonnnnmmmmllllkkkkjjjjiiii"));
  // An id is 32 letters from a to p: this one has a q, the next only 31 letters.
  EXPECT_FALSE(is_chromium_extension_id("qaaabbbbccccddddeeeeffffgggghhhh"));
  EXPECT_FALSE(is_chromium_extension_id("aaaabbbbccccddddeeeeffffgggghhh"));
}

TEST(Manifests, WrittenForBrowsersPresent) {
  zu::testing::TempDir home{"home"};
  zu::testing::ScopedEnv env;
  // The relative XDG_CONFIG_HOME must be ignored: the files are expected under .config in HOME.
  env.set("HOME", home.path().string()).unset("APPIMAGE").set("XDG_CONFIG_HOME", "relative/cfg");
  fs::create_directories(home / ".config/google-chrome");
  fs::create_directories(home / ".mozilla");
  fs::path exe = home.write("bin/zupass", "", 0755);
  auto regs = install_native_messaging_hosts(exe);
  // ASSERT, not EXPECT: with fewer entries the indexing below would read past the end.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].browser, "Chrome");
  EXPECT_TRUE(regs[0].registered);
  EXPECT_EQ(regs[1].browser, "Firefox");
  EXPECT_TRUE(regs[1].registered);
  EXPECT_EQ(slurp(home / ".config/google-chrome/NativeMessagingHosts/com.veltrano.pass.json"),
            chromium_host_manifest(exe.string()));
  EXPECT_EQ(slurp(home / ".mozilla/native-messaging-hosts/com.veltrano.pass.json"),
            firefox_host_manifest(exe.string()));
  EXPECT_EQ(host_registration_to_json(regs[0]).dump(), R"({"browser":"Chrome","registered":true})");

  // A launcher beside the executable is named instead; APPIMAGE wins over both.
  fs::path launcher = home.write("bin/zupass-browser", "", 0755);
  // The launcher was written after the installation, which is why the manifests above still name
  // the executable.
  EXPECT_EQ(host_program_path(exe), launcher.string());
  env.set("APPIMAGE", "/nowhere/Zu.AppImage");
  EXPECT_EQ(host_program_path(exe), "/nowhere/Zu.AppImage");
}

TEST(Manifests, UnwritableFolderIsReportedPerBrowser) {
  zu::testing::TempDir home{"home"};
  zu::testing::ScopedEnv env;
  env.set("HOME", home.path().string()).unset("APPIMAGE").unset("XDG_CONFIG_HOME");
  fs::create_directories(home / ".config/chromium");
  // A plain file where the folder belongs makes creating it fail for every user, root included,
  // which permission bits would not.
  home.write(".config/chromium/NativeMessagingHosts", "a file stands here");
  fs::create_directories(home / ".config/vivaldi");
  auto regs = install_native_messaging_hosts(home / "zupass");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].browser, "Chromium");
  EXPECT_FALSE(regs[0].registered);
  // The failure for Chromium must not stop the browsers after it.
  EXPECT_EQ(regs[1].browser, "Vivaldi");
  EXPECT_TRUE(regs[1].registered);
}

}  // namespace

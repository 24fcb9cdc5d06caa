// Settings on disk: the pretty file against its golden form, the strict reader,
// the copy kept of a file that does not parse, and the data folder and device
// name rules.
#include "zu/pass/shell/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "zu/files.hpp"
#include "zu/pass/shell/autostart.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/source_dir.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using namespace zu::pass;
using zu::testing::ScopedEnv;
using zu::testing::TempDir;

// Runs the settings code on real files in temporary folders: loading, strict parsing, saving and
// the fallbacks for a bad file. load_settings gives a usable record even when the file is bad, and
// may_save tells whether that record may be written over it. Most tests prepare a file, load it
// and check the record or the bytes left on disk. The last two fix the order in which sources for
// the data folder and the device name are tried.
std::string slurp(const std::filesystem::path& p) { return zu::read_file(p, 1 << 20).value_or("<missing>"); }
void put(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Puts fixed words in place of the two values that differ between machines, as the golden file has
// them. The patterns expect one space after the colon, so they fit the pretty form and not the
// compact one.
std::string without_identity(std::string text) {
  text = std::regex_replace(text, std::regex(R"("deviceId": "[^"]*")"), R"("deviceId": "ID")");
  return std::regex_replace(text, std::regex(R"("deviceName": "[^"]*")"), R"("deviceName": "NAME")");
}

TEST(Settings, FirstStartFileMatchesGolden) {
  TempDir dir("settings");
  ScopedEnv env("ZUPASS_DATA_DIR", dir.path().string());  // also keeps the autostart folder alone
  auto loaded = load_settings(dir.path());
  ASSERT_TRUE(loaded.may_save);
  // Done before the save, so that whatever the migration changes in the record is part of the
  // comparison with the golden file.
  migrate_autostart(loaded.settings);
  ASSERT_TRUE(save_settings(dir.path(), loaded.settings));
  std::string golden = slurp(zu::testing::source_path("pass/desktop/shell/tests/golden/settings_first_start.json"));
  std::string text = slurp(dir.path() / "settings.json");
  EXPECT_EQ(without_identity(text), golden);
  // The form of a random UUID, version 4: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(loaded.settings.device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(loaded.settings.device_name.empty());
  // Read back, the same record; the compact form has no white space.
  auto again = load_settings(dir.path());
  EXPECT_EQ(again.settings, loaded.settings);
  // Only the device name may bring a space into the compact text, so both sides have to agree: "my
  // box" gives false twice, "box" true twice.
  EXPECT_EQ(zu::json::write(settings_to_json(loaded.settings)).find(' ') == std::string::npos,
            loaded.settings.device_name.find(' ') == std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.tmp"));
}

struct ParseCase {
  const char* text;
  bool ok;
};

TEST(Settings, StrictReaderTable) {
  // autolockMin is an unsigned 32-bit number: 4294967295 fits, one more fails, and so do 5.0 and
  // 5e0, although they are whole. syncLastOk is signed 64-bit, and 9223372036854775808 is one too
  // many. null is accepted for the optional keys but not for theme; a repeated key fails, an
  // unknown one is skipped with its nested value.
  const ParseCase cases[] = {
      {R"({})", true},
      {R"(  {"autolockMin": 4294967295}  )", true},
      {R"({"autolockMin": 4294967296})", false},
      {R"({"autolockMin": 5.0})", false},
      {R"({"autolockMin": 5e0})", false},
      {R"({"autolockMin": -1})", false},
      {R"({"autolockMin": "5"})", false},
      {R"({"theme": "dark", "theme": "light"})", false},
      {R"({"theme": null})", false},
      {R"({"rememberDevice": null, "syncFolder": null, "syncLastOk": -5})", true},
      {R"({"syncLastOk": 9223372036854775808})", false},
      {R"({"unknown": [1, {"x": 2}], "sort": "modified"})", true},
      {R"({} x)", false},
      {R"([])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parse_settings(c.text)), c.ok) << c.text;
  auto s = parse_settings(R"({"autolockMin": 4294967295, "sort": "modified", "rememberDevice": true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->autolock_min, 4294967295u);
  EXPECT_EQ(s->sort, "modified");
  EXPECT_EQ(s->remember_device, true);
  // The error names the key, not the value.
  auto bad = parse_settings(R"({"autolockMin": "secret-value"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("autolockMin"), std::string::npos);
  EXPECT_EQ(bad.error().text().find("secret-value"), std::string::npos);
}

TEST(Settings, UnparsableFileIsKeptAsBadCopy) {
  TempDir dir("settings");
  // Valid JSON, but 5.0 fails the strict reader, and one bad value discards the whole record:
  // neither the id nor the sync folder is salvaged.
  const std::string original =
      R"({"syncFolder": "/home/u/Sync", "deviceId": "keep-me", "autolockMin": 5.0})";
  put(dir.path() / "settings.json", original);
  auto loaded = load_settings(dir.path());
  // Saving is allowed because the original text is kept in the copy.
  EXPECT_TRUE(loaded.may_save);
  EXPECT_EQ(slurp(dir.path() / "settings.json.bad"), original);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "settings.json.bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(loaded.settings.device_id, "keep-me");
  EXPECT_FALSE(loaded.settings.sync_folder);
}

TEST(Settings, UnreadableFileIsNeverOverwritten) {
  TempDir dir("settings");
  std::filesystem::create_directory(dir.path() / "settings.json");  // a folder: present but unreadable
  auto loaded = load_settings(dir.path());
  // Here the contents could not be read, so the defaults must not replace what is there.
  EXPECT_FALSE(loaded.may_save);
  EXPECT_EQ(loaded.settings.theme, "system");
  EXPECT_FALSE(loaded.settings.device_id.empty());
}

TEST(Settings, KeysUnknownAreDroppedAndUnchangedIdKept) {
  TempDir dir("settings");
  put(dir.path() / "settings.json", R"({"deviceId": "not-a-uuid", "extra": [1,2], "deviceName": "box"})");
  auto loaded = load_settings(dir.path());
  // An id from the file is taken as it stands, with no check for the UUID form.
  EXPECT_EQ(loaded.settings.device_id, "not-a-uuid");
  EXPECT_EQ(loaded.settings.device_name, "box");
  ASSERT_TRUE(save_settings(dir.path(), loaded.settings));
  EXPECT_EQ(slurp(dir.path() / "settings.json").find("extra"), std::string::npos);
}

TEST(Settings, DataFolderRules) {
  {
    ScopedEnv d("ZUPASS_DATA_DIR", "");
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path(""));
  }
  ScopedEnv unset_data;
  unset_data.unset("ZUPASS_DATA_DIR");
  ScopedEnv home("HOME", "/h");
  {
    ScopedEnv x("XDG_DATA_HOME", "relative/data");
    // A relative XDG_DATA_HOME is ignored in favour of the folder under HOME.
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/h/.local/share/zupass"));
  }
  ScopedEnv x("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/x/data/zupass"));
  // Wins over XDG_DATA_HOME, which is still set, and is used whole, with no zupass appended.
  ScopedEnv d("ZUPASS_DATA_DIR", "/exact/place");
  EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/exact/place"));
}

TEST(Settings, DeviceNameRules) {
  TempDir dir("hostname");
  auto file = dir.path() / "hostname";
  put(file, "  box-1 \n");
  EXPECT_EQ(desktop_default_device_name(file), "box-1");
  put(file, "");
  {
    ScopedEnv h;
  h.unset("HOSTNAME");
    EXPECT_EQ(desktop_default_device_name(file), "Linux");
  }
  ScopedEnv h("HOSTNAME", " spaced ");
  // The file is still empty, so HOSTNAME is used. Its spaces stay, whereas the file's text is
  // trimmed.
  EXPECT_EQ(desktop_default_device_name(file), " spaced ");
}

}  // namespace

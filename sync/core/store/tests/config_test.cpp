// EngineConfig precedence (environment, config.json, defaults), the data
// folder and socket paths, and the engine clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <vector>

#include "config_detail.hpp"
#include "store_test_util.hpp"
#include "zu/clock.hpp"
#include "zu/sync/store/config.hpp"

namespace zu::sync {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Drives config_from_env and its helpers with environment variables and a real config.json in a
// temporary home, then compares the resulting EngineConfig field by field. The fixture clears the
// variables listed here before each test, so that values set on the developer's machine do not
// decide the outcome. A test then changes a variable or the file and loads again, because a change
// shows only in a configuration read after it. The last tests work without the fixture and cover
// text trimming, the device name, address parsing and an engine clock whose wall time the test
// supplies.
constexpr const char* kVars[] = {
    "ZUSYNC_HOME",         "ZUSYNC_ROOT",        "ZUSYNC_PORT",          "ZUSYNC_BIND",
    "ZUSYNC_RELAY",        "ZUSYNC_FORCE_RELAY", "ZUSYNC_STUN",          "ZUSYNC_SCAN_SECS",
    "ZUSYNC_SUMMARY_SECS", "ZUSYNC_TRASH_DAYS",  "ZUSYNC_MDNS",          "ZUSYNC_TAILSCALE",
    "ZUSYNC_STATIC_PEERS", "ZUSYNC_ADVERTISE",   "ZUSYNC_ANCHOR",        "ZUSYNC_NAME",
    "ZUSYNC_TEST_SKEW_MS", "ZUSYNC_SOCKET",      "ZUSYNC_TEST_HELLO_DELAY_MS", "XDG_DATA_HOME",
    "XDG_RUNTIME_DIR"};

class Config : public ::testing::Test {
 protected:
  // The clearing has to come first: ZUSYNC_HOME is itself in kVars, so setting it before the loop
  // would lose it again. HOME is set too because data_dir falls back to it once ZUSYNC_HOME is
  // blank.
  void SetUp() override {
    for (const char* v : kVars) env_.unset(v);
    env_.set("ZUSYNC_HOME", home_.path().string());
    env_.set("HOME", home_.path().string());
  }
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before a following load reads it.
  void write_config(const std::string& text) { std::ofstream(home_.path() / "config.json") << text; }
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After
  // a failure the caller gets a default EngineConfig, so its own comparisons still run.
  EngineConfig load() {
    auto c = config_from_env();
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : EngineConfig{};
  }

  ScopedEnv env_;
  TempDir home_;
};

TEST_F(Config, Defaults) {
  EngineConfig c = load();
  EXPECT_EQ(c.data_dir, home_.path());
  EXPECT_EQ(c.root, home_.path() / "Zu Sync");
  EXPECT_EQ(c.listen.to_string(), "0.0.0.0:47830");
  EXPECT_TRUE(c.relay.relays.empty());
  EXPECT_TRUE(c.relay.stun.empty());
  EXPECT_FALSE(c.relay.force_relay);
  EXPECT_EQ(c.scan_secs, 60u);
  EXPECT_EQ(c.summary_secs, 10u);
  EXPECT_EQ(c.hello_delay_ms, 0u);
  EXPECT_EQ(c.trash_days, 30u);
  // The socket lands in the data folder because SetUp removed XDG_RUNTIME_DIR and ZUSYNC_SOCKET;
  // DataDirAndSocketPaths covers what those two change.
  EXPECT_EQ(c.api_socket, home_.path() / "api.sock");
  EXPECT_TRUE(c.mdns);
  EXPECT_TRUE(c.tailscale);
  EXPECT_TRUE(c.static_peers.empty());
  EXPECT_FALSE(c.advertise.has_value());
  EXPECT_FALSE(c.anchor);
  // The default name comes from the machine running the test, so its exact text cannot be expected
  // here.
  EXPECT_FALSE(c.name.empty());
  EXPECT_EQ(c.skew_ms, 0);
  EXPECT_EQ(c.held_min, 5u);
  EXPECT_EQ(c.held_max, 50u);
  EXPECT_EQ(c.held_percent, 20u);
}

// A usable environment value wins, an unusable one falls through to config.json, and 47830 is left
// when neither gives a port. So 70000, above 65535, yields the file's 9000, while 0 is a valid
// number and beats the file's 9000. A file that is not JSON gives the default and does not make
// loading fail.
TEST_F(Config, PortPrecedence) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::uint16_t want;
  } cases[] = {
      {" 8000 ", std::nullopt, 8000},  {"+8001", std::nullopt, 8001}, {"abc", "{\"port\":9000}", 9000},
      {"70000", "{\"port\":9000}", 9000}, {"-1", std::nullopt, 47830}, {std::nullopt, "{\"port\":9001}", 9001},
      {"", "{\"port\":9002}", 9002},    {"abc", std::nullopt, 47830},  {"0", "{\"port\":9000}", 0},
      {"abc", "not json", 47830},
  };
  for (const auto& c : cases) {
    if (c.env)
      env_.set("ZUSYNC_PORT", *c.env);
    else
      env_.unset("ZUSYNC_PORT");
    // Without this, a case that has no file would read the one left by the case before it.
    // Removing a file that does not exist is not an error, so the first pass is fine.
    fs::remove(home_.path() / "config.json");
    if (c.file) write_config(*c.file);
    EXPECT_EQ(load().listen.port, c.want) << c.env.value_or("<unset>") << " / " << c.file.value_or("<none>");
  }
}

TEST_F(Config, BindAddress) {
  env_.set("ZUSYNC_PORT", "5000");
  env_.set("ZUSYNC_BIND", "::1");
  EngineConfig c = load();
  EXPECT_TRUE(c.listen.v6);
  EXPECT_EQ(c.listen.to_string(), "[::1]:5000");
  env_.set("ZUSYNC_BIND", "127.0.0.1:80");
  EXPECT_EQ(load().listen.to_string(), "0.0.0.0:5000");
  env_.set("ZUSYNC_BIND", " 192.168.1.9 ");
  EXPECT_EQ(load().listen.to_string(), "192.168.1.9:5000");
}

TEST_F(Config, AddressLists) {
  env_.set("ZUSYNC_STATIC_PEERS", "10.0.0.1:47830; [fe80::1]:9,nonsense 1.2.3.4");
  EngineConfig c = load();
  ASSERT_EQ(c.static_peers.size(), 2u);
  EXPECT_EQ(c.static_peers[0].to_string(), "10.0.0.1:47830");
  EXPECT_EQ(c.static_peers[1].to_string(), "[fe80::1]:9");

  // A blank value counts as not set and leaves advertise absent. A value with some text but no
  // usable address, such as ",;", gives a list that is present and empty, and the two outcomes
  // must stay distinct.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> want;  // nullopt: absent
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt},   {"   ", std::nullopt},
               {"nonsense", 0u},             {",;", 0u},           {"1.2.3.4:5 junk", 1u}};
  for (const auto& k : cases) {
    if (k.value)
      env_.set("ZUSYNC_ADVERTISE", *k.value);
    else
      env_.unset("ZUSYNC_ADVERTISE");
    auto adv = load().advertise;
    EXPECT_EQ(adv.has_value(), k.want.has_value()) << k.value.value_or("<unset>");
    if (adv && k.want) {
      EXPECT_EQ(adv->size(), *k.want);
    }
  }
}

TEST_F(Config, SwitchesAndNumbers) {
  // The switches differ in which way they lean. mdns and tailscale are on by default and a trimmed
  // "0" turns them off, so "off" leaves mdns on; anchor and force_relay start off and take "1", so
  // "yes" and "true" leave them off. A number that does not parse or fit keeps the default:
  // 18446744073709551615 is accepted for scan_secs, one more for summary_secs gives 10, and
  // 4294967296 for trash_days gives 30.
  struct Case {
    const char* var;
    const char* value;
    // Returns true when the row's expected outcome holds, so the "off" row returns c.mdns itself
    // and the "0" row its negation.
    std::function<bool(const EngineConfig&)> check;
  } cases[] = {
      {"ZUSYNC_MDNS", "off", [](const EngineConfig& c) { return c.mdns; }},
      {"ZUSYNC_MDNS", " 0 ", [](const EngineConfig& c) { return !c.mdns; }},
      {"ZUSYNC_TAILSCALE", "0", [](const EngineConfig& c) { return !c.tailscale; }},
      {"ZUSYNC_ANCHOR", "yes", [](const EngineConfig& c) { return !c.anchor; }},
      {"ZUSYNC_ANCHOR", "1", [](const EngineConfig& c) { return c.anchor; }},
      {"ZUSYNC_FORCE_RELAY", "true", [](const EngineConfig& c) { return !c.relay.force_relay; }},
      {"ZUSYNC_FORCE_RELAY", "1", [](const EngineConfig& c) { return c.relay.force_relay; }},
      {"ZUSYNC_SCAN_SECS", "-5", [](const EngineConfig& c) { return c.scan_secs == 60; }},
      {"ZUSYNC_SCAN_SECS", "0", [](const EngineConfig& c) { return c.scan_secs == 0; }},
      {"ZUSYNC_SCAN_SECS", "+18446744073709551615",
       [](const EngineConfig& c) { return c.scan_secs == 18446744073709551615ull; }},
      {"ZUSYNC_SUMMARY_SECS", "18446744073709551616", [](const EngineConfig& c) { return c.summary_secs == 10; }},
      {"ZUSYNC_TRASH_DAYS", "4294967296", [](const EngineConfig& c) { return c.trash_days == 30; }},
      {"ZUSYNC_TRASH_DAYS", "+7", [](const EngineConfig& c) { return c.trash_days == 7; }},
      {"ZUSYNC_TEST_HELLO_DELAY_MS", "250", [](const EngineConfig& c) { return c.hello_delay_ms == 250; }},
      {"ZUSYNC_TEST_SKEW_MS", "-3600000", [](const EngineConfig& c) { return c.skew_ms == -3600000; }},
      {"ZUSYNC_TEST_SKEW_MS", "+5", [](const EngineConfig& c) { return c.skew_ms == 5; }},
      {"ZUSYNC_TEST_SKEW_MS", "--5", [](const EngineConfig& c) { return c.skew_ms == 0; }},
  };
  for (const auto& k : cases) {
    ScopedEnv one;
    one.set(k.var, k.value);
    EXPECT_TRUE(k.check(load())) << k.var << "=" << k.value;
  }
}

TEST_F(Config, RelayAndStun) {
  // This file stays on disk for the whole test, so the later loads show environment values
  // overriding what it says.
  write_config("{\"relay\":\"on\",\"anchor\":true,\"name\":\"\",\"root\":\"/srv/zu\"}");
  EngineConfig c = load();
  EXPECT_FALSE(c.relay.relays.empty());
  // Turning the relay on also brings two STUN entries although ZUSYNC_STUN is unset; in Defaults,
  // with no relay, the list is empty.
  EXPECT_EQ(c.relay.stun.size(), 2u);
  EXPECT_TRUE(c.anchor);
  EXPECT_EQ(c.name, "");  // present in config.json, even empty
  EXPECT_EQ(c.root, "/srv/zu");

  env_.set("ZUSYNC_STUN", "a:1, ,b:2");
  // The list is cut at commas and each piece trimmed, but a blank piece is kept as an empty
  // string, unlike in the address lists, where unusable pieces are dropped.
  EXPECT_EQ(load().relay.stun, (std::vector<std::string>{"a:1", "", "b:2"}));
  env_.set("ZUSYNC_STUN", "off");
  EXPECT_TRUE(load().relay.stun.empty());
  env_.set("ZUSYNC_RELAY", "off");
  env_.unset("ZUSYNC_STUN");
  EXPECT_TRUE(load().relay.relays.empty());
  // The file still says true, so this shows that the environment can turn a switch off as well as
  // on.
  env_.set("ZUSYNC_ANCHOR", "0");
  env_.set("ZUSYNC_NAME", " laptop ");
  env_.set("ZUSYNC_ROOT", "/data/root");
  c = load();
  EXPECT_FALSE(c.anchor);
  EXPECT_EQ(c.name, "laptop");
  EXPECT_EQ(c.root, "/data/root");
}

TEST_F(Config, DataFolderIsPrivateAndFailuresNamed) {
  TempDir base;
  // Neither "a" nor "b" exists yet, so loading has to create the parent as well as the data folder
  // itself.
  const fs::path data = base.path() / "a" / "b";
  env_.set("ZUSYNC_HOME", data.string());
  EngineConfig c = load();
  EXPECT_EQ(c.data_dir, data);
  EXPECT_EQ(testing::file_mode(data), 0700u);

  std::ofstream(base.path() / "file") << "x";
  // A path that runs through a regular file cannot be created, not even by root, so this failure
  // does not depend on who runs the test.
  env_.set("ZUSYNC_HOME", (base.path() / "file" / "sub").string());
  auto bad = config_from_env();
  ASSERT_FALSE(bad);
  // outer() must name the full path that was asked for, so that the message tells the user which
  // folder failed.
  EXPECT_EQ(bad.error().outer(), "crear " + (base.path() / "file" / "sub").string());
}

TEST_F(Config, ExistingDataFolderIsTightenedOrRefused) {
  // With umask 022 a new folder gets 0777 less 022, which is 0755. Fixing it here makes the
  // starting mode the same whatever the caller's umask is.
  testing::ScopedUmask mask(022);
  TempDir base;
  const fs::path data = base.path() / "data";
  fs::create_directory(data);
  ASSERT_EQ(testing::file_mode(data), 0755u);
  env_.set("ZUSYNC_HOME", data.string());
  std::vector<std::string> lines;
  // Collects the warnings, so the test can check their text and also, through the size of lines,
  // that later calls add none.
  const auto warn = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(config_from_env(warn));
  EXPECT_EQ(testing::file_mode(data), 0700u);
  EXPECT_EQ(lines, std::vector<std::string>{"carpeta de datos " + data.string() + " con modo 0755: se deja en 0700"});
  // Private already: nothing to say.
  ASSERT_TRUE(config_from_env(warn));
  EXPECT_EQ(lines.size(), 1u);

  // A link in the data folder's place is no folder of the engine's.
  fs::create_directory_symlink(data, base.path() / "link");
  env_.set("ZUSYNC_HOME", (base.path() / "link").string());
  auto linked = config_from_env(warn);
  // The link is refused even though it points at a folder that was accepted a moment ago.
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().outer(), "crear " + (base.path() / "link").string());

  // Changing a folder's owner to another user needs root. The skip leaves the test at this point,
  // but the checks above have already run and their failures still count.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::chown(data.c_str(), 12345, 12345), 0);
  // Opened up again on purpose: if loading tightened the mode before looking at the owner, the
  // folder would end at 0700 and the last mode check would show it.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  env_.set("ZUSYNC_HOME", data.string());
  auto theirs = config_from_env(warn);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().outer(), "crear " + data.string());
  EXPECT_NE(theirs.error().text().find("uid 12345"), std::string::npos) << theirs.error().text();
  // Refused, not taken over.
  EXPECT_EQ(testing::file_mode(data), 0755u);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Config, DataDirAndSocketPaths) {
  // A blank ZUSYNC_HOME counts as unset, which lets the test reach the fallbacks: first
  // XDG_DATA_HOME, then .local/share under HOME.
  env_.set("ZUSYNC_HOME", "  ");
  env_.set("XDG_DATA_HOME", "");
  EXPECT_EQ(*data_dir(), home_.path() / ".local/share/zusync");
  // A relative XDG_DATA_HOME is passed over in favour of HOME; otherwise the data folder would
  // depend on the directory the process was started in.
  env_.set("XDG_DATA_HOME", "relative/path");
  EXPECT_EQ(*data_dir(), home_.path() / ".local/share/zusync");
  env_.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(*data_dir(), fs::path("/xdg/zusync"));
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  auto none = data_dir();
  ASSERT_FALSE(none);  // never a folder under /tmp
  // The missing folder also fails the whole configuration, with no default put in its place.
  EXPECT_FALSE(config_from_env());

  EXPECT_EQ(api_socket_path("/d"), fs::path("/d/api.sock"));
  // ZUSYNC_HOME is still blank here, and that is what lets the runtime folder win over the data
  // folder.
  env_.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(api_socket_path("/d"), fs::path("/run/user/1000/zu-sync/api.sock"));
  // An explicit home moves the socket back beside the data. The result uses the folder passed in,
  // /d, and not the variable's /h, which serves only as the sign that a home was chosen.
  env_.set("ZUSYNC_HOME", "/h");
  EXPECT_EQ(api_socket_path("/d"), fs::path("/d/api.sock"));
  env_.set("ZUSYNC_SOCKET", " /s/api ");
  EXPECT_EQ(api_socket_path("/d"), fs::path("/s/api"));
}

TEST(ConfigParts, EnvTrimmedAndDeviceName) {
  ScopedEnv env;
  // Only the ends are trimmed: the space between x and y stays.
  env.set("ZU_T_VAR", "\t x y \n");
  EXPECT_EQ(env_trimmed("ZU_T_VAR"), "x y");
  env.set("ZU_T_VAR", " ");
  EXPECT_FALSE(env_trimmed("ZU_T_VAR"));
  // The byte 0xFF cannot occur in UTF-8, and a value holding it reads as absent, just like a blank
  // one.
  env.set("ZU_T_VAR", "\xff");
  EXPECT_FALSE(env_trimmed("ZU_T_VAR"));

  TempDir dir;
  std::ofstream(dir.path() / "hostname") << "  box-1\n";
  EXPECT_EQ(detail::device_name_from(dir.path() / "hostname"), "box-1");
  // The name is looked for in the file, then HOSTNAME, then COMPUTERNAME, and ends at "linux". A
  // blank file counts the same as a missing one, and each variable is removed before the next step
  // is tested because it would win.
  std::ofstream(dir.path() / "blank") << " \n";
  env.set("HOSTNAME", "from-env");
  EXPECT_EQ(detail::device_name_from(dir.path() / "blank"), "from-env");
  env.unset("HOSTNAME");
  env.set("COMPUTERNAME", "pc");
  EXPECT_EQ(detail::device_name_from(dir.path() / "missing"), "pc");
  env.unset("COMPUTERNAME");
  EXPECT_EQ(detail::device_name_from(dir.path() / "missing"), "linux");
}

TEST(ConfigParts, SocketAddressGrammar) {
  EXPECT_EQ(parse_socket_address("1.2.3.4:80")->to_string(), "1.2.3.4:80");
  EXPECT_EQ(parse_socket_address("[::ffff:1.2.3.4]:80")->to_string(), "[::ffff:1.2.3.4]:80");
  // An IPv6 address needs brackets and an IPv4 one must not have them. The port is plain digits up
  // to 65535, so "+80" is refused here although ZUSYNC_PORT accepts "+8001". Host names are not
  // looked up.
  for (const char* bad : {"1.2.3.4", "::1:80", "[1.2.3.4]:80", "1.2.3.4:65536", "1.2.3.4:+80", "01.2.3.4:80",
                          "[::1]80", "host:80", "", "1.2.3.4:"})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

TEST(EngineClock, NeverGoesBack) {
  std::int64_t wall = 5'000'000;
  // The lambda captures wall by reference, so assigning to wall below moves the clock.
  ScopedClock clock([&] { return wall; });
  const std::int64_t first = now_ms_never_back();
  EXPECT_GE(first, 5'000'000);
  wall -= 60'000;  // the wall clock is set back
  // The wall now reads 4,940,000, yet the clock holds its highest value until the wall passes it
  // again, as it does below at first + 10.
  EXPECT_EQ(now_ms_never_back(), first);
  EngineConfig c;
  EXPECT_EQ(now_ms_skewed(c), first);
  wall = first + 10;
  EXPECT_EQ(now_ms_never_back(), first + 10);
  c.skew_ms = -1000;
  EXPECT_EQ(now_ms_skewed(c), first + 10 - 1000);
  EXPECT_EQ(now_ms_never_back(), first + 10);  // the skew is never stored
}

TEST(EngineClock, TheSkewSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t wall, skew, want;
  };
  // Sums that leave the 64-bit range stop at its end: 1,000 + kMax and kMax + 1 both give kMax.
  // 1,000 + kMin still fits and stays exact. With the wall at -50 the clock reads 0 first, so a
  // skew of -1 gives -1 and not -51.
  const Case cases[] = {
      {1'000, 0, 1'000},       {1'000, -1'000, 0},         {1'000, -2'000, -1'000}, {1'000, 5, 1'005},
      {1'000, kMax, kMax},     {kMax, 1, kMax},            {1'000, kMin, 1'000 + kMin},
      {-50, -1, -1},  // before 1970 the clock reads 0
  };
  for (const auto& c : cases) {
    // A new clock for each row matters: the sixth row reads kMax and the next one expects 1,000 as
    // its base again, so the highest time seen must not carry over between clocks.
    ScopedClock clock([&] { return c.wall; });
    EngineConfig config;
    config.skew_ms = c.skew;
    EXPECT_EQ(now_ms_skewed(config), c.want) << c.wall << " " << c.skew;
  }
}

}  // namespace
}  // namespace zu::sync

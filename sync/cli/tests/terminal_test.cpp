// The interactive commands in a real terminal: tmux runs `zu-sync` on a
// pseudo-terminal, the test reads the screen (capture-pane) and types
// (send-keys). Covers the QR code drawn for `pair` and the question `revoke`
// asks on a trusted device.
#include <qrencode.h>

#include <memory>
#include <thread>

#include "cli_fixture.hpp"
#include "serve_home.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli::testing {
namespace {

using json::Value;
using zu::testing::split_lines;

// One tmux server of the test's own, on a socket in the test's folder.
class Tmux {
 public:
  // A socket of its own: a server that kill-server has signalled may still
  // accept the next session on the same socket and take it down as it exits.
  Tmux(const std::filesystem::path& dir, zu::testing::EnvList env)
      : sock_(dir / ("tmux" + std::to_string(++count_) + ".sock")), env_(std::move(env)) {}
  // The shell in the window sleeps on after the program ends, so the server has to be killed;
  // doing it here also covers a test that an ASSERT leaves early.
  ~Tmux() { tmux({"kill-server"}); }

  // Runs the program in a new 200x80 window; a line "[exit N]" follows its end.
  void start(const std::vector<std::string>& args) {
    // Each word is put in single quotes for `sh -c` with no escaping, so arguments must not
    // contain a single quote.
    std::string cmd = "'" + zu::testing::built_path(ZU_SYNC_PROGRAM) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // The final sleep keeps the window open; without it the session would close with the program
    // and there would be no screen left to read. The 200 columns keep long lines whole: the
    // pairing link is 135 characters plus an indent of 4.
    tmux({"new-session", "-d", "-x", "200", "-y", "80", "sh", "-c", cmd + "; echo \"[exit $?]\"; exec sleep 600"});
  }
  // -N keeps the spaces at the end of a line. They are the right-hand quiet zone of the QR code,
  // and without them its rows would differ in width.
  std::vector<std::string> screen() { return split_lines(tmux({"capture-pane", "-p", "-N"}).out); }
  // The screen once it shows `needle`; what it shows at the deadline otherwise.
  std::vector<std::string> wait_for(std::string_view needle) {
    const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
    for (;;) {
      // The screen is read before the clock is checked, so at least one capture is made, and a
      // timeout hands back the last one for the caller's failure message.
      auto lines = screen();
      for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return lines;
      if (std::chrono::steady_clock::now() > until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void type(const std::string& text) {
    // -l sends the text literally; otherwise tmux would take a word such as "Enter" for a key
    // name. Empty text sends the Enter key alone.
    if (!text.empty()) tmux({"send-keys", "-l", text});
    tmux({"send-keys", "Enter"});
  }

 private:
  zu::testing::ProcessResult tmux(std::vector<std::string> args) {
    zu::testing::ProcessOptions o;
    // -f /dev/null keeps the user's tmux settings out, and -u makes tmux use UTF-8 whatever the
    // locale says, which the block characters need.
    o.argv = {"tmux", "-u", "-f", "/dev/null", "-S", sock_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_;
    return zu::testing::run_process(o);
  }
  // Shared by all instances, so several made in one folder, as in the revoke loop, still get
  // different sockets.
  static inline int count_ = 0;
  std::filesystem::path sock_;
  zu::testing::EnvList env_;
};

// The screen's text without the trailing blank lines of the window.
std::string text_of(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Reads the drawn code back into modules: each character holds two rows.
std::vector<std::vector<bool>> modules_of(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      const std::string_view rest(line.data() + i, line.size() - i);
      // True is a dark module. The line " ▀▄█" adds 0,1,0,1 to the top row and 0,0,1,1 to the
      // bottom one. The block characters take three bytes each in UTF-8, hence the steps of 3.
      if (rest.starts_with(" ")) {
        top.push_back(false), bottom.push_back(false), i += 1;
      } else if (rest.starts_with("▀")) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else if (rest.starts_with("▄")) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else if (rest.starts_with("█")) {
        top.push_back(true), bottom.push_back(true), i += 3;
      } else {
        ADD_FAILURE() << "unexpected character in: " << line;
        // The empty result stops the caller at its check for an empty code, before it indexes any
        // row.
        return {};
      }
    }
    // The result has twice as many rows as there are lines, so a code with an odd side ends in one
    // spare row.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// Checks one 7x7 corner pattern: a dark outer ring, a light ring inside it and a dark 3x3 core. y0
// and x0 count from the edge of the drawing, quiet zone included.
void expect_finder(const std::vector<std::vector<bool>>& m, std::size_t y0, std::size_t x0) {
  for (std::size_t y = 0; y < 7; ++y)
    for (std::size_t x = 0; x < 7; ++x) {
      const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      const bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      EXPECT_EQ(m[y0 + y][x0 + x], ring || core) << "finder at " << y0 << "," << x0 << " module " << y << "," << x;
    }
}

const std::string kLink =
    "https://zu.example/sync/pair/#1?h=192.168.1.20,100.64.0.3&p=47830&t=AAECAwQFBgcICQoLDA0ODw&d=0123456789abcdef"
    "&f=0123456789abcdef&n=Desk";

TEST_F(CliTest, PairDrawsTheQrCodeOnATerminal) {
  // The replies are set before the program starts, since it may ask as soon as it runs.
  server_.reply_json("pair.start", Value{{"ok", true}, {"code", "48213907"}, {"link", kLink}, {"expires_secs", 600}});
  server_.reply_json("pair.wait", Value{{"ok", true}, {"name", "Laptop"}});
  Tmux tmux(dir_.path(), env_);
  tmux.start({"pair"});
  const auto lines = tmux.wait_for("[exit ");
  ASSERT_FALSE(lines.empty());
  // The code's lines come first, then an empty line, then the words.
  std::size_t end = 0;
  while (end < lines.size() && !lines[end].empty()) ++end;
  ASSERT_LT(end, lines.size()) << text_of(lines);
  const std::vector<std::string> qr(lines.begin(), lines.begin() + static_cast<long>(end));
  const auto m = modules_of(qr);
  ASSERT_FALSE(m.empty());
  const std::size_t side = m[0].size();
  // Four light modules surround the code on each side, so the drawing is 8 wider than the code
  // itself.
  const std::size_t n = side - 8;
  // A QR code of version v is 17 + 4v modules wide. The 135-byte link needs version 8 at level M,
  // which gives n = 49 and side = 57.
  ASSERT_EQ((n - 17) % 4, 0u) << "side " << side;
  // Two rows share a line and the side is odd, so the division rounds up: 57 rows take 29 lines.
  EXPECT_EQ(qr.size(), (side + 1) / 2);
  for (const auto& row : m) ASSERT_EQ(row.size(), side);
  // Those 29 lines decode to 58 rows, so index `side` is valid and names the lower half of the
  // last line.
  for (std::size_t x = 0; x < side; ++x) EXPECT_FALSE(m[side][x]) << "the last half row stays blank";
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t q = 0; q < 4; ++q) {
      EXPECT_FALSE(m[q][i] || m[side - 1 - q][i] || m[i][q] || m[i][side - 1 - q]) << "quiet zone " << q << "," << i;
    }
  // Finders sit in three corners, not at the bottom right. The far ones start at side - 4 - 7,
  // which is 46 for a side of 57.
  expect_finder(m, 4, 4);
  expect_finder(m, 4, side - 11);
  expect_finder(m, side - 11, 4);
  // The timing patterns run along row 6 and column 6 of the code, between the finders and their
  // light borders of 8 modules at each end. Even positions are dark.
  for (std::size_t i = 8; i < n - 8; ++i) {
    EXPECT_EQ(m[4 + 6][4 + i], i % 2 == 0) << "timing row " << i;
    EXPECT_EQ(m[4 + i][4 + 6], i % 2 == 0) << "timing column " << i;
  }
  // Module for module the code libqrencode makes at level M in its smallest version.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> want(
      QRcode_encodeData(static_cast<int>(kLink.size()), reinterpret_cast<const unsigned char*>(kLink.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  ASSERT_TRUE(want);
  // Equal widths are required before the loop, which indexes both codes with the same n.
  ASSERT_EQ(static_cast<std::size_t>(want->width), n);
  // Only the lowest bit of a libqrencode byte is the colour of the module; the higher bits tell
  // what the module is for.
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) ASSERT_EQ(m[y + 4][x + 4], (want->data[y * n + x] & 1) != 0) << y << "," << x;

  // The extra 1 skips the empty line between the code and the words.
  const std::vector<std::string> words(lines.begin() + static_cast<long>(end) + 1, lines.end());
  EXPECT_EQ(text_of(words), "On the other device run:\n\n    zu-sync pair 4821 3907\n\nor paste this link:\n\n    " + kLink +
                                "\n\nThe code works once, for 10 minutes. Waiting…\nDone: «Laptop» is now one of your "
                                "devices.\n[exit 0]\n");
}

// Being on a terminal is not enough for a drawing: --json suppresses it. The wait is answered with
// a failure, so the test also follows the path that cancels the pairing and exits with 1.
TEST_F(CliTest, PairOnATerminalInJsonModeDrawsNoCode) {
  server_.reply_json("pair.start", Value{{"ok", true}, {"code", "48213907"}, {"link", kLink}});
  server_.reply_json("pair.wait", Value{{"ok", false}, {"error", "expired"}});
  server_.reply_json("pair.cancel", Value{{"ok", true}});
  Tmux tmux(dir_.path(), env_);
  tmux.start({"pair", "--json"});
  const auto lines = tmux.wait_for("[exit ");
  // The JSON opens on the very first line of the screen, so nothing was drawn above it.
  EXPECT_EQ(lines.front(), "{");
  EXPECT_NE(text_of(lines).find("\"code\": \"48213907\""), std::string::npos);
  EXPECT_NE(text_of(lines).find("{\"detail\":\"expired\",\"error\":\"expired\",\"message\":\"the code expired; ask for a new one\",\"ok\":false}\n[exit 1]"),
            std::string::npos)
      << text_of(lines);
  EXPECT_EQ(server_.actions(), (std::vector<std::string>{"pair.start", "pair.wait", "pair.cancel"}));
}

TEST_F(CliTest, RevokeAsksOnATrustedDevice) {
  server_.reply_json("revoke.propose", Value{{"ok", true}, {"name", "Old phone"}});
  server_.reply_json("revoke.confirm", Value{{"ok", true}, {"name", "Old phone"}});
  // Desk is marked both as this device and as trusted, the situation in which the command asks
  // instead of only proposing.
  server_.reply_json("devices", Value{{"ok", true},
                                      {"devices", Value::array({Value{{"name", "Desk"}, {"this", true}, {"trusted", true}},
                                                                Value{{"name", "Old phone"}, {"this", false}}})}});
  // Searched for as one string, so the question must fit on a single line of the window.
  const std::string ask =
      "This is a trusted PC. Type the name of the device to disconnect it now (Old phone), or press Enter to leave it "
      "proposed:";
  struct Case {
    std::string typed;
    bool confirmed;
  };
  // Spaces around the name and its case are ignored. "Desk" is a listed device but not the one
  // being revoked, so naming it confirms nothing.
  const Case cases[] = {{"  old PHONE ", true}, {"", false}, {"Desk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("typed '" + c.typed + "'");
    // The server lives through all the cases and its request list keeps growing, so each case
    // compares only what was added after this point.
    const auto before = server_.requests().size();
    Tmux tmux(dir_.path(), env_);
    tmux.start({"revoke", "old-phone"});
    auto lines = tmux.wait_for("or press Enter");
    ASSERT_NE(text_of(lines).find(ask), std::string::npos) << text_of(lines);
    tmux.type(c.typed);
    lines = tmux.wait_for("[exit ");
    const std::string shown = text_of(lines);
    // Leaving the device proposed is a normal outcome, so all three answers end with 0.
    EXPECT_NE(shown.find("[exit 0]"), std::string::npos) << shown;
    const std::string done = "«Old phone» is disconnected: it can no longer connect";
    const std::string left = "A trusted PC must confirm it with: zu-sync revoke --confirm \"Old phone\"";
    // This line and the next require one message and rule out the other, so output that shows both
    // fails.
    EXPECT_EQ(shown.find(c.confirmed ? done : left) != std::string::npos, true) << shown;
    EXPECT_EQ(shown.find(c.confirmed ? left : done), std::string::npos) << shown;
    const auto all = server_.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    // The proposal is sent before the question is asked, so it stays in place whatever is typed;
    // only a matching name adds the confirm request.
    std::vector<std::string> want{R"({"action":"revoke.propose","device":"old-phone"})", R"({"action":"devices"})"};
    if (c.confirmed) want.push_back(R"({"action":"revoke.confirm","device":"old-phone"})");
    EXPECT_EQ(sent, want);
  }
}

// Against a real service: the code it hands out is drawn, and a wait the
// service ends (here by a cancel from elsewhere) cancels and fails.
TEST(RealServiceTerminal, PairShowsTheServiceCode) {
  serve_home::ServeHome home(zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cli-serve");
  zu::testing::set_var(home.env(), "ZUSYNC_LANG", "en");
  auto serve = home.start();
  ASSERT_TRUE(home.wait_listening()) << home.log();
  // The probe finds out whether the service can pair at all, and the test is skipped if not. Its
  // own pairing is cancelled below, so the waiting state seen later comes from the command in the
  // terminal.
  auto probe = home.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(probe);
  if ((*probe)["ok"] != true) GTEST_SKIP() << "this engine cannot pair yet: " << json::write(*probe);
  ASSERT_TRUE(home.ask_one(R"({"action":"pair.cancel"})"));
  Tmux tmux(home.path(), home.env());
  tmux.start({"pair"});
  // "Waiting…" is printed after the code and the link, so once it shows, the drawing above it is
  // complete.
  auto lines = tmux.wait_for("Waiting…");
  const std::string shown = text_of(lines);
  auto status = home.ask_one(R"({"action":"pair.status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "waiting") << shown;
  EXPECT_NE(shown.find("█"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    zu-sync pair "), std::string::npos) << shown;
  // Sent from outside the terminal while the command is still waiting, so it is the service that
  // ends the wait, and the command must report that and exit with 1.
  ASSERT_TRUE(home.ask_one(R"({"action":"pair.cancel"})"));
  lines = tmux.wait_for("[exit ");
  EXPECT_NE(text_of(lines).find("Error: the pairing was cancelled\n[exit 1]"), std::string::npos) << text_of(lines);
  serve.terminate();
  EXPECT_EQ(serve.wait_exit(), 0);
}

}  // namespace
}  // namespace zu::sync::cli::testing

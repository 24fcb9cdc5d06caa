// The command line's parsing, requests, exit statuses and error lines, with
// the real program against a canned-reply service.
#include <unistd.h>

#include "cli_fixture.hpp"
#include "zu/sync/api/helpers.hpp"
#include "zu/sync/cli/catalogue.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli::testing {
namespace {

using json::Value;

// The expected help is written out here and not read from the catalogue, so a change of wording,
// or of the version in its first line, must be made here too. The text is put back together line
// by line so that each line ends in one newline.
std::string usage_en() {
  auto lines = zu::testing::split_lines(R"(Zu Sync 0.2.0 — keeps the folders of your Zu apps the same on all your devices, end-to-end encrypted, without a cloud

Usage:
  zu-sync status                     What is synced, devices and problems
  zu-sync devices                    Your devices and how each one is reached
  zu-sync pair                       Add a device: shows a code and a QR (on a trusted PC)
  zu-sync pair <code|link> [--host IP[:PORT]]   Join the devices of another PC
  zu-sync folders                    App folders
  zu-sync folders enable|disable <app>
  zu-sync folders confirm|reject <app>   Decide about deletions that were stopped
  zu-sync revoke <device> [--yes]    Disconnect a lost device (a trusted PC confirms)
  zu-sync revoke --confirm <device>  Confirm a disconnection proposed by another device
  zu-sync trash [app]                Deleted and older versions (kept 30 days)
  zu-sync trash restore <id> [--as PATH | --to FILE]
  zu-sync scan [app]                 Look at the folders now
  zu-sync update [--check]           Version and automatic updates
  zu-sync serve                      Run the service (systemd does this for you)
  zu-sync version

Add --json to get machine-readable output.
)");
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(CliTest, HelpAndUnknownCommands) {
  // A lone --json counts as no command at all, so it prints the plain help like the others. Help
  // that was asked for ends with status 0 and leaves standard error empty.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"--json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, usage_en());
    EXPECT_EQ(r.err, "");
  }
  auto bogus = run({"bogus"});
  EXPECT_EQ(bogus.exit_code, 1);
  // An unknown command also prints the help on standard output, but the error line goes to
  // standard error and the status is 1. A script can therefore tell it from a request for help.
  EXPECT_EQ(bogus.out, usage_en());
  EXPECT_EQ(bogus.err, "Error: unknown command\n");
  // Only the first --json is taken; the second is the command word.
  auto twice = run({"--json", "--json", "status"});
  EXPECT_EQ(twice.exit_code, 1);
  // In JSON mode the error is one compact line on standard output, after the help. The keys error
  // and detail keep the machine name, and message has the sentence for people.
  EXPECT_EQ(twice.out, usage_en() + "{\"detail\":\"unknown_action\",\"error\":\"unknown_action\",\"message\":\"unknown command\",\"ok\":false}\n");
  auto es = run({}, "es");
  EXPECT_TRUE(es.out.starts_with("Zu Sync 0.2.0 — mantiene iguales las carpetas de tus apps Zu en todos tus aparatos, "
                                 "cifrado de punta a punta y sin nube\n\nUso:\n"))
      << es.out;
  EXPECT_TRUE(es.out.ends_with("\nAñade --json para una salida legible por programas.\n"));
  EXPECT_EQ(run({"version"}).out, "zu-sync 0.2.0\n");
  // The version line stays plain text even with --json.
  EXPECT_EQ(run({"--version", "--json"}).out, "zu-sync 0.2.0\n");
  // None of the calls above may have contacted the service: help and version have to work while it
  // is stopped.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CliTest, JsonBeforeOrAfterTheCommandIsTheSame) {
  server_.reply_json("status", Value{{"ok", true}, {"id", nullptr}, {"name", "Desk"}, {"folders", Value::array()}});
  auto before = run({"--json", "status"});
  auto after = run({"status", "--json"});
  ASSERT_TRUE(before.ok()) << before.describe();
  // Replies are printed with two spaces of indentation and with sorted keys, so folders comes
  // first although the reply was built with ok first. A null value is printed and not left out.
  EXPECT_EQ(before.out, "{\n  \"folders\": [],\n  \"id\": null,\n  \"name\": \"Desk\",\n  \"ok\": true\n}\n");
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.exit_code, 0);
}

TEST_F(CliTest, StoppedServiceSaysHowToStartIt) {
  // The fixture's own run() points the program at the canned server through env_, so this helper
  // starts the program itself with a copy of that environment. The copy names a socket in a folder
  // that this test does not create, and env_ stays as it was for the last check.
  const auto down = [&](const std::string& lang, const std::vector<std::string>& args) {
    auto e = env_;
    zu::testing::set_var(e, "ZUSYNC_SOCKET", (dir_ / "nobody/api.sock").string());
    zu::testing::ProcessOptions o;
    o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = e;
    zu::testing::set_var(*o.env, "ZUSYNC_LANG", lang);
    return zu::testing::run_process(o);
  };
  auto en = down("en", {"status"});
  EXPECT_EQ(en.exit_code, 1);
  EXPECT_EQ(en.out, "");
  EXPECT_EQ(en.err, "Error: Zu Sync is not running. Start it with: systemctl --user start zu-sync\n");
  auto es = down("es", {"devices"});
  EXPECT_EQ(es.exit_code, 1);
  EXPECT_EQ(es.err, "Error: Zu Sync no está en marcha. Arráncalo con: systemctl --user start zu-sync\n");
  // The language also arrives here as a full locale name. Only message is translated; error and
  // detail stay the same in every language, so programs can rely on them.
  auto js = down("es_ES.UTF-8", {"scan", "--json"});
  EXPECT_EQ(js.exit_code, 1);
  EXPECT_EQ(js.out, "{\"detail\":\"not_running\",\"error\":\"not_running\",\"message\":\"Zu Sync no está en marcha. Arráncalo con: systemctl --user start zu-sync\",\"ok\":false}\n");
  // A service that closes the connection without an answer counts as stopped too.
  auto silent = run({"status"});
  // This run goes to the canned server, which has no reply for status in this test. The user sees
  // the same advice as when nothing listens on the socket.
  EXPECT_EQ(silent.err, "Error: Zu Sync is not running. Start it with: systemctl --user start zu-sync\n");
}

TEST_F(CliTest, ServiceErrorsBecomeSentences) {
  struct Case {
    std::string key;
    std::string en;
  };
  const Case cases[] = {
      {"bad_code", "the code is not right (more)"},
      {"unknown_app", "unknown app. Apps: pass (more)"},
      {"frobnicated", "frobnicated: more"},  // no text of its own: shown as it came
  };
  for (const auto& c : cases) {
    // The detail repeats the key before its own text, as in "bad_code: more". With a known key,
    // the program replaces that prefix with the sentence and puts "more" in parentheses; with an
    // unknown key it prints the detail as it is.
    server_.reply_json("pair.join", Value{{"ok", false}, {"id", nullptr}, {"error", c.key}, {"detail", c.key + ": more"}});
    auto r = run({"pair", "1234-5678", "--host", "h"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.en + "\n");
    auto j = run({"--json", "pair", "1234-5678", "--host", "h"});
    // The message is the same sentence that text mode prints, without the "Error: " prefix. The
    // detail is passed on raw, still with its key.
    EXPECT_EQ(j.out, json::write(Value{{"detail", c.key + ": more"}, {"error", c.key}, {"message", c.en}, {"ok", false}}) + "\n");
  }
  // A detail that is only the key adds nothing, so no parentheses follow the sentence.
  server_.reply_json("pair.join", Value{{"ok", false}, {"error", "unknown_app"}, {"detail", "unknown_app"}});
  auto es = run({"pair", "1"}, "es");
  EXPECT_EQ(es.err, "Error: app desconocida. Apps: pass\n");
  server_.reply("pair.join", "{\"ok\":false}\n");
  // A refusal with neither error nor detail still gives the user a general sentence and not an
  // empty error line.
  EXPECT_EQ(run({"pair", "1", "--host", "h"}).err, "Error: the service could not do it\n");
}

// Each error key the service answers with, as a real reply of it: the
// command line prints the key's sentence with the service's detail, in
// either language, and --json keeps the key beside the sentence.
TEST_F(CliTest, EveryServiceErrorKeyIsPrintedAsItsSentenceWithTheDetail) {
  // The expected sentences come from the catalogue linked into this test, so the test checks how
  // the program combines key and detail, not the wording. That a real sentence exists for each key
  // is checked by the catalogue tests.
  const Catalogue en("en"), es("es");
  for (const std::string_view k : kApiErrorKeys) {
    const std::string key(k);
    // A failure without a key of its own carries just its text.
    const std::string detail = key == "error" ? "database is locked" : key + ": database is locked";
    server_.reply_json("devices", Value{{"ok", false}, {"id", nullptr}, {"error", key}, {"detail", detail}});
    const std::string sentence_en = en.error_message(key), sentence_es = es.error_message(key);
    auto r = run({"devices"});
    EXPECT_EQ(r.exit_code, 1) << key;
    // The result is the same for the key "error", whose detail has no key prefix: its sentence
    // still comes first and the bare text follows in parentheses.
    EXPECT_EQ(r.err, "Error: " + sentence_en + " (database is locked)\n") << key;
    EXPECT_EQ(run({"devices"}, "es").err, "Error: " + sentence_es + " (database is locked)\n") << key;
    auto j = run({"--json", "devices"});
    auto v = json::parse(j.out);
    ASSERT_TRUE(v) << key << " " << j.out;
    EXPECT_EQ((*v)["error"], key) << j.out;
    EXPECT_EQ((*v)["ok"], false) << j.out;
    EXPECT_EQ((*v)["message"], sentence_en + " (database is locked)") << j.out;
    // The detail is searched and not compared whole, because it starts with the key for all keys
    // except "error".
    EXPECT_NE((*v)["detail"].get<std::string>().find("database is locked"), std::string::npos) << j.out;
  }
}

TEST_F(CliTest, LocalErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These mistakes are found by the program itself. An option is not taken as a device name, so
  // "revoke --yes" names no device. The Trash number must come right after restore, so the 7
  // behind --to f does not count. A number must be all digits apart from a sign and must fit in 64
  // bits, which 99999999999999999999 does not.
  const Case cases[] = {
      {{"folders", "enable"}, "Error: unknown app. Apps: pass\n"},
      {{"folders", "enable", "photos"}, "Error: unknown app. Apps: pass\n"},
      {{"folders", "move", "pass"}, "Error: unknown command\n"},
      {{"revoke"}, "Error: there is no device with that name\n"},
      {{"revoke", "--yes"}, "Error: there is no device with that name\n"},
      {{"trash", "restore"}, "Error: say which Trash entry (its number)\n"},
      {{"trash", "restore", "x7"}, "Error: say which Trash entry (its number)\n"},
      {{"trash", "restore", "--to", "f", "7"}, "Error: say which Trash entry (its number)\n"},
      {{"trash", "restore", "99999999999999999999"}, "Error: say which Trash entry (its number)\n"},
      {{"install"}, "Error: usage: zu-sync install --user\n"},
      {{"api", "{nope"}, ""},  // the parser's own message, checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // An empty expectation means that only the exit status is compared in this loop, because that
    // message comes from the JSON parser.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  auto api = run({"api", "{nope"});
  EXPECT_TRUE(api.err.starts_with("Error: ")) << api.err;
  // "Error: " is seven characters and the newline is one more, so a size above eight proves that
  // some message stands between them.
  EXPECT_GT(api.err.size(), 8u);
  // No wrong call may reach the service, not even in part; otherwise a typing mistake could start
  // an action.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CliTest, RequestsAsSent) {
  // The empty action name makes this the reply for every request in the test. It carries path,
  // count and name together so that each command finds the field its closing sentence needs.
  server_.reply("", "{\"ok\":true,\"id\":null,\"path\":\"/p\",\"count\":1,\"name\":\"N\"}\n");
  struct Case {
    std::vector<std::string> args;
    // The exact request lines, in order. They are compact and have sorted keys, so the comparison
    // can be made on text.
    std::vector<std::string> sent;
  };
  // The program turns a relative --to path into an absolute one before sending it, since the
  // service has a working folder of its own: out/f.txt becomes this folder plus /out/f.txt. A path
  // that is already absolute is sent as typed, even with ".." inside, and an empty one stays
  // empty.
  const std::string cwd = dir_.path().string();
  // Options may stand before or after the code, and --host without a value is sent as null. An app
  // name passes the local check in any letter case and with spaces around it, but is sent just as
  // it was typed. Trash numbers accept a sign, so +7 is sent as 7. The api command sends the JSON
  // it parsed, written again with sorted keys, or {} when no argument is given.
  const Case cases[] = {
      {{"pair", "--host", "10.0.0.2:47830", "12345678"},
       {R"({"action":"pair.join","host":"10.0.0.2:47830","input":"12345678"})"}},
      {{"pair", "12345678", "--host", "10.0.0.2:47830"},
       {R"({"action":"pair.join","host":"10.0.0.2:47830","input":"12345678"})"}},
      {{"pair", "12345678", "--host"}, {R"({"action":"pair.join","host":null,"input":"12345678"})"}},
      {{"folders", "enable", "PASS"}, {R"({"action":"folders.enable","app":"PASS"})"}},
      {{"folders", "reject", " Zu Pass "}, {R"({"action":"folders.reject","app":" Zu Pass "})"}},
      {{"trash", "restore", "+7", "--to", "out/f.txt"},
       {R"({"action":"trash.restore","as":null,"id":7,"to":")" + cwd + R"(/out/f.txt"})"}},
      {{"trash", "restore", "-3", "--as", "a/b.txt", "--to", ""},
       {R"({"action":"trash.restore","as":"a/b.txt","id":-3,"to":""})"}},
      {{"trash", "restore", "5", "--to", "/abs/../x"}, {R"({"action":"trash.restore","as":null,"id":5,"to":"/abs/../x"})"}},
      {{"revoke", "--confirm", "Old phone"}, {R"({"action":"revoke.confirm","device":"Old phone"})"}},
      {{"update"}, {R"({"action":"update.status"})"}},
      {{"api", "[1,2]"}, {"[1,2]"}},
      {{"api"}, {"{}"}},
      {{"api", R"({"b":1,"action":"ping","a":2})"}, {R"({"a":2,"action":"ping","b":1})"}},
  };
  // The server keeps the requests of the whole test, so this marks where the current row begins.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const auto all = server_.requests();
    // This must stop the test when the count is wrong: the slice below starts at seen, and a start
    // beyond the end of the list would be invalid.
    ASSERT_EQ(all.size(), seen + c.sent.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.sent);
    seen = all.size();
  }
}

TEST_F(CliTest, ApiPrintsTheReplyInBothModes) {
  server_.reply("", "{\"ok\":true,\"id\":\"x\",\"b\":[1,{\"z\":null,\"a\":1.5}]}\n");
  // Keys are sorted at every depth, also in the object inside the array, while array items keep
  // their order. The api command always prints the reply itself, so --json changes nothing.
  const std::string want = "{\n  \"b\": [\n    1,\n    {\n      \"a\": 1.5,\n      \"z\": null\n    }\n  ],\n  \"id\": \"x\",\n  \"ok\": true\n}\n";
  EXPECT_EQ(run({"api", R"({"action":"ping","id":"x"})"}).out, want);
  EXPECT_EQ(run({"--json", "api", R"({"action":"ping","id":"x"})"}).out, want);
}

TEST_F(CliTest, PairShowsTheCodeAndWaits) {
  server_.reply_json("pair.start", Value{{"ok", true}, {"id", nullptr}, {"code", "12345678"}, {"link", "https://z/sync/pair/#1?h=a"},
                                         {"expires_secs", 600}, {"name", "Desk"}});
  server_.reply_json("pair.wait", Value{{"ok", true}, {"id", nullptr}, {"name", "Laptop"}});
  auto r = run({"pair"});
  ASSERT_TRUE(r.ok()) << r.describe();
  // Standard output is no terminal here: no QR code.
  EXPECT_EQ(r.out, "On the other device run:\n\n    zu-sync pair 1234 5678\n\nor paste this link:\n\n"
                   "    https://z/sync/pair/#1?h=a\n\nThe code works once, for 10 minutes. Waiting…\n"
                   "Done: «Laptop» is now one of your devices.\n");
  // The lifetime given by pair.start is used twice: 600 seconds become the waiting time sent with
  // pair.wait and the "10 minutes" in the text. The eight digits of the code are shown in two
  // groups of four to make them easier to read and type.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{R"({"action":"pair.start"})", R"({"action":"pair.wait","secs":600})"}));
  // JSON mode prints both replies, one document after the other.
  auto j = run({"pair", "--json", "--host", "1.2.3.4"});
  // The value of --host must not be mistaken for a code. With no code given, the command still
  // offers one of its own, even with that option present.
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.out, "{\n  \"code\": \"12345678\",\n  \"expires_secs\": 600,\n  \"id\": null,\n  \"link\": \"https://z/sync/pair/#1?h=a\",\n"
                   "  \"name\": \"Desk\",\n  \"ok\": true\n}\n{\n  \"id\": null,\n  \"name\": \"Laptop\",\n  \"ok\": true\n}\n");
}

TEST_F(CliTest, FailedPairWaitCancelsThePairing) {
  server_.reply_json("pair.start", Value{{"ok", true}, {"code", "12345678"}, {"link", "L"}});
  server_.reply_json("pair.cancel", Value{{"ok", true}});
  for (const std::string key : {"expired", "too_many_attempts", "timeout"}) {
    server_.reply_json("pair.wait", Value{{"ok", false}, {"error", key}, {"detail", key}});
    auto r = run({"pair"});
    EXPECT_EQ(r.exit_code, 1);
    // After a failed wait, the last thing sent must be the cancellation, so that the service does
    // not go on accepting a code that nobody is waiting for any more. This is checked for each of
    // the three errors, while the wording is compared for only two of them.
    EXPECT_EQ(server_.actions().back(), "pair.cancel");
    if (key == "expired") {
      EXPECT_EQ(r.err, "Error: the code expired; ask for a new one\n");
    } else if (key == "timeout") {
      EXPECT_EQ(r.err, "Error: no answer in time\n");
    }
  }
  // A lost connection ends the wait the same way.
  server_.reply("pair.wait", "");
  auto lost = run({"pair"}, "es");
  EXPECT_EQ(lost.exit_code, 1);
  // The reported error is the one from the wait. The cancellation sent after it succeeds, and must
  // not replace or hide that error.
  EXPECT_EQ(lost.err, "Error: Zu Sync no está en marcha. Arráncalo con: systemctl --user start zu-sync\n");
  EXPECT_EQ(server_.actions().back(), "pair.cancel");
  // A refused start sends nothing more.
  server_.reply_json("pair.start", Value{{"ok", false}, {"error", "not_trusted"}});
  const auto before = server_.requests().size();
  EXPECT_EQ(run({"pair"}).err, "Error: only a trusted device (a PC) can do this\n");
  // Exactly one request more, the refused pair.start itself. Without a code there is nothing to
  // wait for and nothing to cancel.
  EXPECT_EQ(server_.requests().size(), before + 1);
}

// Builds a group of two: this device, with the trust and name the case needs, and "Old phone", the
// one to disconnect. Passing "Old phone" as my_name also makes this device match the name to be
// revoked.
Value devices_with_me(bool trusted, const std::string& my_name) {
  return Value{{"ok", true},
               {"devices", Value::array({Value{{"id", "A"}, {"name", my_name}, {"this", true}, {"trusted", trusted}},
                                         Value{{"id", "B"}, {"name", "Old phone"}, {"this", false}}})}};
}

TEST_F(CliTest, RevokeWithoutATerminalLeavesTheProposal) {
  server_.reply_json("revoke.propose", Value{{"ok", true}, {"name", "Old phone"}});
  server_.reply_json("revoke.confirm", Value{{"ok", true}, {"name", "Old phone"}});
  struct Case {
    bool trusted;
    std::string me;
    std::vector<std::string> args;
    // Tells whether a third request, revoke.confirm, is expected after the proposal.
    bool confirmed;
  };
  const Case cases[] = {
      {false, "Desk", {"revoke", "old-phone"}, false},
      {true, "Desk", {"revoke", "old-phone"}, false},          // trusted, but nobody to ask
      {true, "Desk", {"revoke", "old-phone", "--yes"}, true},
      {false, "Desk", {"revoke", "--yes", "old-phone"}, false},  // an untrusted device cannot confirm
      {true, "Old phone", {"revoke", "old-phone", "--yes"}, false},  // not its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    server_.reply_json("devices", devices_with_me(c.trusted, c.me));
    // The request count is taken before each run because the server's list keeps growing over the
    // rows; only what comes after it belongs to this row.
    const auto before = server_.requests().size();
    // The device's name waits on standard input in every row, yet the second row remains a
    // proposal. Input through a pipe does not count as a person's answer; without a terminal only
    // --yes does.
    auto r = run(c.args, "en", "Old phone\n");
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto all = server_.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    // The proposal is sent first in all cases, and only then is the device list read, to learn
    // whether this device is trusted and what it is called. A device that cannot confirm has
    // therefore still left a proposal for a trusted PC to decide.
    std::vector<std::string> want{R"({"action":"revoke.propose","device":"old-phone"})", R"({"action":"devices"})"};
    // Confirming needs three things together: a trusted device, --yes, and a target other than
    // this device. Rows four and five each lack just one of them.
    if (c.confirmed) want.push_back(R"({"action":"revoke.confirm","device":"old-phone"})");
    EXPECT_EQ(sent, want);
    const std::string proposed = "Disconnection of «Old phone» proposed.\n";
    // Requests carry the name as typed, old-phone, while the sentences use the name from the
    // service's reply, Old phone. The suggested command quotes it because of the space.
    EXPECT_EQ(r.out, c.confirmed ? proposed +
                                       "«Old phone» is disconnected: it can no longer connect and the key of your devices "
                                       "has changed. What it already had cannot be taken back.\n"
                                 : proposed + "A trusted PC must confirm it with: zu-sync revoke --confirm \"Old phone\"\n");
  }
  server_.reply_json("devices", devices_with_me(false, "Desk"));
  // JSON mode prints a single document for the whole command. When it stops at the proposal, that
  // is a small object with the name under proposed; when it goes on to confirm, as in the last
  // check, it is the reply to revoke.confirm.
  EXPECT_EQ(run({"revoke", "old-phone", "--json"}).out, "{\n  \"ok\": true,\n  \"proposed\": \"Old phone\"\n}\n");
  server_.reply_json("devices", devices_with_me(true, "Desk"));
  EXPECT_EQ(run({"--json", "revoke", "--yes", "old-phone"}).out, "{\n  \"name\": \"Old phone\",\n  \"ok\": true\n}\n");
}

}  // namespace
}  // namespace zu::sync::cli::testing

// The browser channel end to end over its socket: the listener's files and
// line rules, the plain messages, pairing with a test extension, the sealed
// requests and the replay guard, and the pairings across lock and unlock.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "channel_fixture.hpp"
#include "zu/pass/browser_channel/pairings.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/testing/wait.hpp"

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A file that cannot be opened reads as "", so comparisons with expected text fail instead of
// throwing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Puts a login into the open vault in memory only; nothing is written to disk. The vault must be
// open, as the session's vault is dereferenced. `modified` is the time given to put_vault_item and
// decides the order in "match".
void add_login(ChannelFixture& f, std::string id, std::string name, std::string user, std::string password,
               std::vector<std::string> uris, bool favorite = false, std::int64_t modified = 1000) {
  pass::VaultItem item;
  item.id = std::move(id);
  item.type = pass::ItemType::Login;
  item.name = SecretString(name);
  item.favorite = favorite;
  pass::LoginData login;
  login.username = SecretString(user);
  login.password = SecretString(password);
  for (auto& u : uris) login.uris.push_back(SecretString(u));
  item.login = std::move(login);
  std::lock_guard lock(f.h.state->session_mutex);
  pass::put_vault_item(*f.h.state->session.vault, std::move(item), modified);
}

TEST(BrowserChannel, FilesModesAndHello) {
  ChannelFixture f;
  f.start();
  fs::path sock = f.runtime_dir / "zupass" / "browser.sock";
  struct stat st{};
  // lstat, so that a symbolic link in place of the folder or the socket would show as such.
  ASSERT_EQ(::lstat(sock.parent_path().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits, so the test also fails if one of those is
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  LineClient c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_raw("{\"type\":\"hello\",\"rid\":7}\n"));
  // The whole line is compared, which fixes the order of the members as well as their values. No
  // vault has been opened, hence "locked" is true and "known" is null.
  EXPECT_EQ(c.line(), R"({"app":"Zu Pass","known":null,"locked":true,"rid":7,"type":"hello","version":"0.2.12"})");
  // Three messages in one write, answered in order. The first has no type but keeps its rid; the
  // array has no members at all, so its rid comes back as null.
  ASSERT_TRUE(c.send_raw("{\"rid\":\"x\"}\n[1]\n{\"type\":\"show\"}\n"));
  EXPECT_EQ(c.line(), R"({"error":"unknown_type","rid":"x","type":"error"})");
  EXPECT_EQ(c.line(), R"({"error":"unknown_type","rid":null,"type":"error"})");
  EXPECT_EQ(c.line(), R"({"rid":null,"type":"shown"})");
  // Read after the "shown" line has arrived, since the counter is raised on a thread of the
  // channel.
  EXPECT_EQ(f.shows.load(), 1);
}

TEST(BrowserChannel, LineRules) {
  ChannelFixture f;
  f.start();
  {
    // Skipped lines get no reply; the next line is still read.
    LineClient c;
    // Text that is no JSON, two values on one line and an empty line are skipped. The next line
    // read must then carry rid 1, which also shows that "\r\n" is taken as a line end.
    ASSERT_TRUE(c.send_raw("not json\n{} {}\n\n{\"type\":\"show\",\"rid\":1}\r\n"));
    EXPECT_EQ(c.line(), R"({"rid":1,"type":"shown"})");
    // Two quotes and kMaxBrowserLine - 2 letters make exactly the limit, with the "\n" not
    // counted. The text is a valid JSON string, so it is answered as an unknown type and not
    // skipped.
    std::string exact = "\"" + std::string(pass::kMaxBrowserLine - 2, 'a') + "\"\n";
    ASSERT_TRUE(c.send_raw(exact));
    EXPECT_EQ(c.line(), R"({"error":"unknown_type","rid":null,"type":"error"})");
    // The last message without a line end is still answered, then the program closes.
    ASSERT_TRUE(c.send_raw("{\"type\":\"show\",\"rid\":2}"));
    // Closes only the sending half, so the reply to the unfinished line can still be read.
    c.shutdown_write();
    EXPECT_EQ(c.line(), R"({"rid":2,"type":"shown"})");
    EXPECT_EQ(c.line(), std::nullopt);
  }
  {
    // One byte over the limit: the queued reply is written, then the connection ends.
    LineClient c;
    // The "show" after the long line must not be answered: reading does not resume behind a line
    // over the limit.
    ASSERT_TRUE(c.send_raw("{\"type\":\"show\",\"rid\":3}\n" + std::string(pass::kMaxBrowserLine + 1, 'a') + "\n{\"type\":\"show\"}\n"));
    EXPECT_EQ(c.line(), R"({"rid":3,"type":"shown"})");
    EXPECT_EQ(c.line(), std::nullopt);
  }
}

TEST(BrowserChannel, StaleSocketReplacedForeignFileKept) {
  ChannelFixture f;
  f.start();
  // Stopped and destroyed first, because start() puts a new BrowserChannel into the same pointer.
  f.channel->stop();
  f.channel.reset();
  f.start();  // the socket file of the first run is ours: replaced
  LineClient c;
  ASSERT_TRUE(c.send_raw("{\"type\":\"show\",\"rid\":1}\n"));
  EXPECT_EQ(c.line(), R"({"rid":1,"type":"shown"})");
  f.channel->stop();
  f.channel.reset();
  fs::path sock = pass::browser::browser_socket_path();
  // Clears the path so that the stream below creates a regular file; a socket file cannot be
  // opened for writing.
  fs::remove(sock);
  { std::ofstream(sock) << "keep me"; }
  // A channel of its own, since the fixture's start() asserts success and here the start has to
  // fail.
  pass::BrowserChannel again(*f.h.state, f.bridge);
  EXPECT_FALSE(again.start());
  // The refusal must also leave the foreign file's content as it was.
  EXPECT_EQ(slurp(sock), "keep me");
}

// A runtime folder whose socket path no socket address holds: the channel
// reports it and the program goes on without it.
TEST(BrowserChannel, LongRuntimeFolderIsReportedNotThrown) {
  ChannelFixture f;
  // A Unix socket address holds 108 bytes on Linux, the ending zero included.
  // "/zupass/browser.sock" adds 20, so a folder of 88 gives 108 and leaves no room for the zero;
  // at 120 the folder alone is too long. The loop below adds "/d", two bytes a turn, so the real
  // length may be one more.
  for (std::size_t len : {std::size_t(88), std::size_t(120)}) {
    fs::path deep = f.runtime_dir.path();
    while (deep.string().size() < len) deep /= "d";
    fs::create_directories(deep);
    zu::testing::ScopedEnv env("XDG_RUNTIME_DIR", deep.string());
    pass::BrowserChannel channel(*f.h.state, f.bridge);
    // Declared outside the macro so that the status can still be checked after the no-throw test.
    Status st = Status{};
    EXPECT_NO_THROW(st = channel.start()) << len;
    EXPECT_FALSE(st) << len;
    EXPECT_FALSE(fs::exists(deep / "zupass" / "browser.sock")) << len;
  }
}

// Out of descriptors for a moment: the listener pauses and then serves again.
TEST(BrowserChannel, AcceptErrorsPauseTheListenerAndItServesAgain) {
  ChannelFixture f;
  // The listener's pause can be seen only in the log, so the log goes to a file that the test can
  // read.
  ASSERT_TRUE(pass::open_desktop_log(f.h.dir.path()));
  f.start();
  // Read through a descriptor opened now: later there is none to open.
  UniqueFd log(::open((f.h.dir / "zupass.log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(log);
  const auto logged = [&] {
    std::string text(1 << 16, '\0');
    // pread from offset 0 gives the log from its start on each poll, up to 65536 bytes, and needs
    // no new descriptor.
    const ssize_t n = ::pread(log.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? std::size_t(n) : 0);
    return text;
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Counts the descriptors open now and leaves about 16 more. Clients and listener share this
  // process, so an accepted connection uses up two. Only the soft limit changes, which lets the
  // old value be set again later.
  low.rlim_cur = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Clients take descriptors until none is left, then one more frees a spare
  // for a last client, whose connection the listener cannot accept.
  UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<std::unique_ptr<LineClient>> clients;
  for (;;) {
    auto c = std::make_unique<LineClient>();
    // With no descriptor left socket() fails, the connect on it fails too, and the loop ends.
    if (!c->connected()) break;
    clients.push_back(std::move(c));
  }
  // The freed descriptor goes to the last client's socket. Its connect completes in the listener's
  // backlog, before any accept, so the listener is woken with no descriptor to accept into.
  spare.reset();
  clients.push_back(std::make_unique<LineClient>());
  // Looks for the words the listener logs when it is going to try again; a change of that message
  // must be made here too. The result is kept and checked only after the limit is restored.
  const bool waited = zu::testing::eventually(
      [&] { return logged().find("se reintenta") != std::string::npos; }, kWait,
      std::chrono::milliseconds(20));
  // Clients go and the limit comes back before the checks, so that a failure does not leave the
  // later tests short of descriptors.
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  pass::close_desktop_log();
  // The log can still be printed after it was closed, because logged() reads through its own
  // descriptor.
  EXPECT_TRUE(waited) << logged();
  LineClient c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_raw("{\"type\":\"show\",\"rid\":1}\n"));
  EXPECT_EQ(c.line(), R"({"rid":1,"type":"shown"})");
}

// Idle connections beyond the bound are closed as they come; the served
// ones go on, and a place that frees up is taken again.
TEST(BrowserChannel, ConnectionsAreBounded) {
  ChannelFixture f;
  f.start();
  std::vector<std::unique_ptr<LineClient>> held;
  for (std::size_t i = 0; i < pass::kMaxBrowserConnections; ++i) {
    held.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(held.back()->connected());
    // Answered: the connection is served, not waiting in the backlog.
    ASSERT_TRUE(held.back()->send_raw("{\"type\":\"show\",\"rid\":1}\n"));
    ASSERT_EQ(held.back()->line(), R"({"rid":1,"type":"shown"})") << i;
  }
  LineClient over;
  // Connecting succeeds even over the bound, as the kernel queues the connection; the refusal
  // shows as a stream that ends without a reply.
  ASSERT_TRUE(over.connected());
  (void)over.send_raw("{\"type\":\"show\",\"rid\":2}\n");
  EXPECT_EQ(over.line(), std::nullopt);
  // An older connection still answers, so the refusal closed the new one alone.
  ASSERT_TRUE(held[0]->send_raw("{\"type\":\"show\",\"rid\":3}\n"));
  EXPECT_EQ(held[0]->line(), R"({"rid":3,"type":"shown"})");
  // Destroying the client closes its socket. The channel notices this on its own thread, so the
  // free place is waited for below instead of expected at once.
  held.erase(held.begin());
  std::optional<std::string> again;
  ASSERT_TRUE(zu::testing::eventually(
      [&] {
        LineClient c;
        // A connection that is still refused may already be closed when the line is written; that
        // counts as one more try.
        if (!c.send_raw("{\"type\":\"show\",\"rid\":4}\n")) return false;
        again = c.line();
        return again.has_value();
      },
      kWait, std::chrono::milliseconds(20)));
  EXPECT_EQ(again, R"({"rid":4,"type":"shown"})");
}

TEST(BrowserChannel, PairingAndSealedRequests) {
  ChannelFixture f;
  f.open_saved_vault();
  add_login(f, "0001", "Webmail", "ana", "old-pw", {"https://mail.example.com"});
  add_login(f, "0002", "Plain", "bob", "pw2", {"http://example.com"}, false, 5000);
  add_login(f, "0003", "Secure", "cy", "pw3", {"https://example.com"});
  // Modified at 10 against 5000 for "Plain", so its first place in the match below can come only
  // from the favourite mark.
  add_login(f, "0004", "Fav", "di", "pw4", {"example.com"}, true, 10);
  f.start();
  LineClient c;
  TestExtension ext;
  ASSERT_TRUE(pair_and_approve(f, c, ext));

  // browsers.bin: c, n, v in this order, 0600, sealed for this vault.
  fs::path bin = f.h.dir / "browsers.bin";
  struct stat st{};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = slurp(bin);
  EXPECT_TRUE(text.starts_with("{\"c\":\"")) << text;
  EXPECT_NE(text.find("\",\"n\":\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"v\":1}")) << text;

  // Sends one sealed request and gives the opened inner reply. It also checks that the outer rid
  // comes back and that the envelope has no members beyond the four. On failure it gives a short
  // text, which then shows up in the caller's comparison.
  auto ask = [&](Value inner) -> Value {
    EXPECT_TRUE(c.send(ext.seal(std::move(inner), 11)));
    auto res = c.value();
    if (!res) return "no reply";
    EXPECT_EQ((*res)["rid"], 11);
    auto keys = std::vector<std::string>();
    for (auto& [k, v] : res->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "n", "rid", "type"}));
    auto opened = ext.open(*res);
    return opened ? *opened : Value("unopened");
  };
  EXPECT_EQ(ask({{"cmd", "status"}}), (Value{{"count", 4}, {"locked", false}, {"ok", true}}));
  // Upper case in the query finds "Webmail", so the search ignores case.
  Value found = ask({{"cmd", "search"}, {"q", "MAIL"}});
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0], (Value{{"hasTotp", false}, {"id", "0001"}, {"letterColor", nullptr}, {"name", "Webmail"},
                                       {"username", "ana"}}));
  Value matched = ask({{"cmd", "match"}, {"url", "http://example.com/login"}});
  ASSERT_EQ(matched["items"].size(), 2u) << matched;
  EXPECT_EQ(matched["items"][0]["id"], "0004");  // favourite first
  EXPECT_EQ(matched["items"][1]["id"], "0002");  // the https-only login never fits an http page
  EXPECT_EQ(matched["host"], "example.com");
  EXPECT_EQ(ask({{"cmd", "fill"}, {"id", "0001"}, {"url", "https://mail.example.com/"}}),
            (Value{{"ok", true}, {"password", "old-pw"}, {"totp", nullptr}, {"username", "ana"}}));
  // Neither the site fits nor is "chosen" sent, so the known id alone gives no password.
  EXPECT_EQ(ask({{"cmd", "fill"}, {"id", "0001"}, {"url", "https://other.org/"}}),
            (Value{{"error", "no_match"}, {"ok", false}}));
  EXPECT_EQ(ask({{"cmd", "fill"}, {"id", "0001"}, {"url", "ftp://x"}}), (Value{{"error", "bad_url"}, {"ok", false}}));
  EXPECT_EQ(ask({{"cmd", "save"}, {"id", "0001"}, {"url", "https://mail.example.com/x"}, {"username", "ana"},
                 {"password", "new-pw"}}),
            (Value{{"ok", true}, {"result", "updated"}}));
  // Item 0001 belongs to mail.example.com, so the id is not followed here and a second login is
  // made.
  EXPECT_EQ(ask({{"cmd", "save"}, {"id", "0001"}, {"url", "HTTPS://Shop.Example.org:8443/a?b"}, {"username", "ana"},
                 {"password", "x"}}),
            (Value{{"ok", true}, {"result", "created"}}));
  {
    // The channel's threads use the same session, so the test reads it under the same mutex.
    std::lock_guard lock(f.h.state->session_mutex);
    const auto& items = f.h.state->session.vault->items;
    EXPECT_EQ(items.at("0001").login->password.view(), "new-pw");
    ASSERT_FALSE(items.at("0001").password_history.empty());
    // Four logins added above and one created; the update of 0001 added none.
    EXPECT_EQ(items.size(), 5u);
    // The new item has a random id, so it is found by its address: lower-case scheme, host as
    // typed, port kept, path and query cut.
    bool created = false;
    for (const auto& [id, item] : items)
      if (item.login && item.login->uris.size() == 1 && item.login->uris[0].view() == "https://Shop.Example.org:8443")
        created = true;
    EXPECT_TRUE(created);
  }
  EXPECT_EQ(ask({{"cmd", "save"}, {"url", "https://a.example"}, {"password", ""}}),
            (Value{{"error", "bad_request"}, {"ok", false}}));
  Value gen = ask({{"cmd", "generate"}});
  EXPECT_EQ(gen["password"].get<std::string>().size(), 20u);

  // The same box again, and a box whose time is two minutes and a millisecond old.
  Value once = ext.seal({{"cmd", "status"}}, 12);
  // The same value is sent twice, so nonce and time are identical. The time is still fresh, and
  // only the memory of used nonces can turn the second one down.
  ASSERT_TRUE(c.send(once));
  ASSERT_TRUE(c.value().has_value());
  ASSERT_TRUE(c.send(once));
  EXPECT_EQ(c.line(), R"({"rid":12,"type":"stale"})");
  // The clock runs on between sealing and reading, which only widens the gap past 120000 ms, so
  // this cannot pass by chance.
  ASSERT_TRUE(c.send(ext.seal({{"cmd", "status"}}, 13, now_ms() - 120001)));
  EXPECT_EQ(c.line(), R"({"rid":13,"type":"stale"})");
  // A box for this pairing sent under another id, and a damaged box.
  Value other = ext.seal({{"cmd", "status"}}, 14);
  // The id travels outside the sealed part; one that belongs to no pairing is answered in the
  // clear as unknown.
  other["id"] = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(c.send(other));
  EXPECT_EQ(c.line(), R"({"rid":14,"type":"unknown"})");
}

TEST(BrowserChannel, ReplayWindowEdges) {
  ChannelFixture f;
  std::int64_t now = 1'800'000'000'000;
  // The clock reads `now` by reference, so adding to the variable below moves the program's time.
  ScopedClock clock([&] { return now; });
  // Exactly 120000 ms off is still accepted, as the check refuses only a larger difference; 120001
  // fails in either direction.
  EXPECT_TRUE(pass::accept_browser_nonce(*f.bridge, now - 120000, "a"));
  EXPECT_FALSE(pass::accept_browser_nonce(*f.bridge, now - 120001, "b"));
  EXPECT_FALSE(pass::accept_browser_nonce(*f.bridge, now + 120001, "c"));
  // The time is right but the nonce was used above.
  EXPECT_FALSE(pass::accept_browser_nonce(*f.bridge, now, "a"));
  // The smallest 64-bit time: the difference is worked out in unsigned numbers, so it comes out
  // huge instead of overflowing.
  EXPECT_FALSE(pass::accept_browser_nonce(*f.bridge, INT64_MIN, "d"));
  // "a" was stored on arrival and is forgotten after 240000 ms; 241000 is past that, so the same
  // nonce counts as new.
  now += 241000;
  EXPECT_TRUE(pass::accept_browser_nonce(*f.bridge, now, "a"));  // aged out
}

TEST(BrowserChannel, LockThenUnlockRestoresPairings) {
  PairedChannel p;
  auto& f = p.f;
  auto& c = p.c;
  auto& ext = *p.ext[0];
  // Gives the "known" member for this extension's id: true when paired, null while the vault is
  // locked.
  auto hello = [&] {
    c.send(Value{{"type", "hello"}, {"id", ext.pid()}, {"rid", 1}});
    return c.value().value_or(Value())["known"];
  };
  EXPECT_EQ(hello(), true);
  f.h.call("lock");
  // Locking empties the list in memory, so what is found after the unlock must come from the saved
  // file.
  EXPECT_TRUE(pass::list_browser_pairings(*f.bridge).empty());
  EXPECT_EQ(hello(), nullptr);
  // The extension still has its key, but the reply comes in plain form: the program cannot seal
  // for a pairing that it has dropped.
  ASSERT_TRUE(c.send(ext.seal({{"cmd", "status"}}, 5)));
  EXPECT_EQ(c.line(), R"({"rid":5,"type":"locked"})");
  f.unlock();
  EXPECT_EQ(hello(), true);
  ASSERT_TRUE(c.send(ext.seal({{"cmd", "status"}}, 6)));
  auto res = c.value();
  ASSERT_TRUE(res);
  // The reply opens with the key agreed before the lock, so the pairing's key was restored and not
  // only its id.
  EXPECT_EQ(ext.open(*res), (Value{{"count", 0}, {"locked", false}, {"ok", true}}));

  auto listed = f.h.call("browser_pairings");
  ASSERT_TRUE(listed.resolved);
  Value v = listed.value();
  ASSERT_EQ(v["pairings"].size(), 1u);
  EXPECT_EQ(v["pairings"][0]["id"], ext.pid());
  EXPECT_EQ(v["pairings"][0]["name"], "Test ext");
  // The list goes to the window, which gets no key.
  EXPECT_FALSE(v["pairings"][0].contains("key"));
  EXPECT_EQ(v["chromeId"], "aaaabbbbccccddddeeeeffffgggghhhh");
  EXPECT_EQ(v["firefoxId"], "zu-pass@veltrano.tech");
}

TEST(BrowserChannel, RefusedPairingAndPendingList) {
  ChannelFixture f;
  f.open_saved_vault();
  f.start();
  LineClient c;
  TestExtension a, b;
  // Two requests wait at the same time over one connection, and each gets its own pid.
  ASSERT_TRUE(c.send(a.pair_message(1)));
  auto pa = c.value();
  ASSERT_TRUE(c.send(b.pair_message(2)));
  auto pb = c.value();
  ASSERT_TRUE(pa && pb);
  EXPECT_NE((*pa)["pid"], (*pb)["pid"]);
  // An uncompressed P-256 point has 65 bytes, which is 22 groups of three in Base64 and so 88
  // characters.
  EXPECT_EQ((*pa)["pub"].get<std::string>().size(), 88u);
  auto listed = f.h.call("browser_pairings").value();
  EXPECT_EQ(listed["pending"].size(), 2u);
  f.h.call("browser_decide", Value{{"pid", (*pa)["pid"]}, {"allow", false}});
  EXPECT_EQ(c.value(), (Value{{"ok", false}, {"pid", (*pa)["pid"]}, {"type", "pairResult"}}));
  f.h.call("browser_decide", Value{{"pid", (*pa)["pid"]}, {"allow", true}});  // decided already: nothing
  EXPECT_TRUE(pass::list_browser_pairings(*f.bridge).empty());
  // Bad keys: three zero bytes, the hybrid form; no Base64 gets no reply at all.
  ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", "AAAA"}, {"rid", 3}}));
  EXPECT_EQ(c.line(), R"({"error":"bad_key","rid":3,"type":"error"})");
  std::vector<std::uint8_t> hybrid = a.pub();
  // The coordinates stay valid; only the leading byte changes, from the 4 of the uncompressed form
  // to the 6 of the hybrid one. The refusal is therefore about the form.
  hybrid[0] = 6;
  ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", base64_encode(hybrid)}, {"rid", 4}}));
  EXPECT_EQ(c.line(), R"({"error":"bad_key","rid":4,"type":"error"})");
  // The compact form with X + p for a small X on the curve: the same point
  // once reduced, but no coordinate.
  {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                          &EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pt(EC_POINT_new(g.get()), &EC_POINT_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), &BN_free), prime(BN_new(), &BN_free);
    ASSERT_EQ(EC_GROUP_get_curve(g.get(), prime.get(), nullptr, nullptr, nullptr), 1);
    // An X that is not on the curve leaves an error in OpenSSL's queue; the mark lets
    // ERR_pop_to_mark drop these, so later calls do not find them.
    ERR_set_mark();
    // Tries 1, 2, 3 and so on until a point with that X exists. About half of the values have one,
    // so the loop ends after a few turns.
    for (BN_ULONG small = 1;; ++small) {
      BN_set_word(x.get(), small);
      if (EC_POINT_set_compressed_coordinates(g.get(), pt.get(), x.get(), 0, nullptr) == 1) break;
    }
    ERR_pop_to_mark();
    // One form byte of value 5 and 32 bytes for X, which the next line fills in; bn2binpad pads
    // the small number with zeros in front.
    std::vector<std::uint8_t> compact(33, 5);
    ASSERT_EQ(BN_bn2binpad(x.get(), compact.data() + 1, 32), 32);
    ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", base64_encode(compact)}, {"rid", 7}}));
    EXPECT_EQ((*c.value())["type"], "pairPending");  // the small X itself is a key
    // The sum still fits in 32 bytes, because the prime lies about 2^224 below 2^256 and X is
    // small.
    ASSERT_EQ(BN_add(x.get(), x.get(), prime.get()), 1);
    ASSERT_EQ(BN_bn2binpad(x.get(), compact.data() + 1, 32), 32);
    ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", base64_encode(compact)}, {"rid", 8}}));
    EXPECT_EQ(c.line(), R"({"error":"bad_key","rid":8,"type":"error"})");
  }
  // Silence is shown through the next message: the first line to arrive is the answer to rid 6, so
  // nothing was sent for rid 5.
  ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", "!!"}, {"rid", 5}}));
  ASSERT_TRUE(c.send(Value{{"type", "show"}, {"rid", 6}}));
  EXPECT_EQ(c.line(), R"({"rid":6,"type":"shown"})");
  // Locking drops the pending request.
  f.h.call("lock");
  EXPECT_EQ(f.h.call("browser_pairings").value()["pending"].size(), 0u);
}

TEST(BrowserChannel, PairNamesAndHelloOfUnknownPairing) {
  ChannelFixture f;
  f.open_saved_vault();
  f.start();
  LineClient c;
  TestExtension ext;
  std::string name;
  // Two bytes a letter, so 70 letters are 140 bytes. The kept name is 120 bytes, or 60 whole
  // letters: the limit does not split a letter here.
  for (int i = 0; i < 70; ++i) name += "\xC3\xA9";
  ASSERT_TRUE(c.send(Value{{"type", "pair"}, {"pub", base64_encode(ext.pub())}, {"name", name}, {"rid", 1}}));
  ASSERT_TRUE(c.value());
  auto pending = f.h.call("browser_pairings").value()["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["name"].get<std::string>(), name.substr(0, 120));
  // The message names no browser, and "chrome" is filled in.
  EXPECT_EQ(pending[0]["browser"], "chrome");
  ASSERT_TRUE(c.send(Value{{"type", "hello"}, {"id", "nobody"}, {"rid", 2}}));
  // With the vault open, an id that is not paired gives false; a hello without any id gives null,
  // as there is nothing to look up.
  EXPECT_EQ(c.value().value_or(Value())["known"], false);
  ASSERT_TRUE(c.send(Value{{"type", "hello"}, {"rid", 3}}));
  EXPECT_EQ(c.value().value_or(Value())["known"], nullptr);
}

TEST(BrowserChannel, IntegrationOffRefusesPairingAndRequests) {
  PairedChannel p;
  auto& f = p.f;
  auto& c = p.c;
  auto& ext = *p.ext[0];
  {
    // Set directly in the settings, not through the command, so the pairing itself is untouched.
    // The refusals below then come from a check made while messages are handled.
    std::lock_guard lock(f.h.state->settings_mutex);
    f.h.state->settings.browser_integration = false;
  }
  ASSERT_TRUE(c.send(ext.pair_message(8)));
  EXPECT_EQ(c.line(), R"({"error":"disabled","rid":8,"type":"error"})");
  // The extension is still paired, yet its request is refused as well, with a plain reply instead
  // of a sealed one.
  ASSERT_TRUE(c.send(ext.seal({{"cmd", "status"}}, 9)));
  EXPECT_EQ(c.line(), R"({"error":"disabled","rid":9,"type":"error"})");
}

TEST(BrowserChannel, UnpairRemovesOnlyTheCallingPairing) {
  PairedChannel p(2);
  auto& f = p.f;
  auto& c = p.c;
  auto& a = *p.ext[0];
  auto& b = *p.ext[1];
  // Gives the inner reply when the answer opens, and otherwise the plain line itself, so that the
  // last check can see the "unknown" message.
  auto ask = [&](const TestExtension& e, Value inner) {
    c.send(e.seal(std::move(inner), 1));
    auto res = c.value().value_or(Value());
    auto opened = e.open(res);
    return opened ? *opened : res;
  };
  // The answer is ok although nothing was removed; the count in the next line is what shows it.
  EXPECT_EQ(ask(a, {{"cmd", "unpair"}, {"pairing", b.pid()}}), (Value{{"ok", true}}));
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 2u);
  // The reply to its own removal still comes sealed for the extension; only the request after it
  // finds the pairing gone.
  EXPECT_EQ(ask(a, {{"cmd", "unpair"}, {"pairing", a.pid()}}), (Value{{"ok", true}}));
  auto left = pass::list_browser_pairings(*f.bridge);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, b.pid());
  EXPECT_EQ(ask(a, {{"cmd", "status"}}), (Value{{"rid", 1}, {"type", "unknown"}}));
}

TEST(PairingsStore, ForeignOrDamagedFileLoadsEmpty) {
  ChannelFixture f;
  f.open_saved_vault();
  // Valid JSON with a version of 2, where the channel writes 1.
  f.h.dir.write("browsers.bin", R"({"c":"AAAAAAAAAAAAAAAAAAAAAA==","n":"AAAAAAAAAAAAAAAA","v":2})");
  pass::load_browser_pairings(*f.h.state, *f.bridge);
  // Loaded and empty: such a file counts as read, unlike one that cannot be read at all, which
  // leaves the pairings unloaded.
  EXPECT_TRUE(pass::pairings_loaded(*f.bridge));
  EXPECT_TRUE(pass::list_browser_pairings(*f.bridge).empty());
  // The reader: six members, none twice; the array form too.
  EXPECT_TRUE(pass::pairings_from_json(R"([["i","n","b","AAAA",1,2]])"));
  // "lastUsed" is missing, so the whole text is refused.
  EXPECT_FALSE(pass::pairings_from_json(R"([{"id":"i","name":"n","browser":"b","key":"AAAA","created":1}])"));
  EXPECT_FALSE(pass::pairings_from_json(
      R"([{"id":"i","id":"j","name":"n","browser":"b","key":"AAAA","created":1,"lastUsed":2}])"));
  // A member that is not known is passed over when reading and is gone when the list is written
  // again.
  auto read = pass::pairings_from_json(R"([{"x":0,"id":"i","name":"n","browser":"b","key":"AAAA","created":1,"lastUsed":2}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(pass::pairings_to_json(*read).view(),
            R"([{"id":"i","name":"n","browser":"b","key":"AAAA","created":1,"lastUsed":2}])");
}

TEST(PageSite, AgreesWithUriMatchesPage) {
  const std::vector<std::string> pages{"https://mail.example.com/x", "http://example.com/login", "HTTPS://Shop.Example.co.uk:8443/a",
                                       "https://192.168.1.10/", "http://localhost:3000", "https://[::1]/", "ftp://example.com",
                                       "https://user.github.io/p", " https://EXAMPLE.com "};
  const std::vector<std::string> uris{"https://example.com", "http://example.com", "example.com", "https://www.example.com/a",
                                      "https://shop.example.co.uk", "https://other.co.uk", "192.168.1.10", "https://192.168.1.10:8080",
                                      "http://localhost", "[::1]", "https://other.github.io", "https://user.github.io", "",
                                      "  HTTPS://Mail.Example.com  "};
  for (const auto& p : pages) {
    // One PageSite serves all 14 addresses, as in the loops over a vault. Its answer must equal
    // that of the function that takes both texts, for each of the 126 pairs.
    pass::PageSite site(p);
    for (const auto& u : uris) EXPECT_EQ(site.matches(u), pass::uri_matches_page(u, p)) << u << " on " << p;
  }
}

TEST(PairingCode, Format) {
  // 7042 splits into 7 and 42, each padded to three digits.
  EXPECT_EQ(pass::format_pairing_code(7042), "007 042");
  EXPECT_EQ(pass::format_pairing_code(0), "000 000");
}

}  // namespace
}  // namespace zu::test

namespace zu::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Asks to pair, approves in the window and gives the result the extension gets.
std::optional<Value> approve_result(ChannelFixture& f, LineClient& c, const TestExtension& ext) {
  // Unlike pair_and_approve it neither derives the key nor compares the code, and it accepts a
  // refusal as a result. The extension cannot seal requests after this.
  if (!c.send(ext.pair_message())) return std::nullopt;
  auto pending = c.value();
  if (!pending) return std::nullopt;
  f.h.call("browser_decide", Value{{"pid", (*pending)["pid"]}, {"allow", true}});
  auto result = c.value();
  if (result) {
    EXPECT_EQ((*result)["pid"], (*pending)["pid"]);
  }
  return result;
}

TEST(PairingsStore, UnreadableFileIsNeitherEmptiedNorOverwritten) {
  ChannelFixture f;
  // A folder that is not empty in place of the file can be neither read nor replaced by a rename.
  // It must be there before open_saved_vault, which loads the pairings.
  fs::create_directories(f.h.dir / "browsers.bin" / "inside");
  f.open_saved_vault();
  EXPECT_FALSE(pass::pairings_loaded(*f.bridge));
  // Not loaded: an approval stores nothing and says so.
  f.start();
  LineClient c;
  TestExtension ext;
  auto result = approve_result(f, c, ext);
  ASSERT_TRUE(result);
  // The window allowed it, but the extension is told false, so it does not take itself for paired.
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_TRUE(fs::is_directory(f.h.dir / "browsers.bin" / "inside"));
}

TEST(BrowserChannel, FailedSavesAreReported) {
  PairedChannel p;
  auto& f = p.f;
  auto& c = p.c;
  auto& ext = *p.ext[0];
  // A folder where the vault's temporary file goes: the save cannot happen.
  fs::create_directories(f.h.dir / "vault.zupass.tmp" / "x");
  ASSERT_TRUE(c.send(ext.seal({{"cmd", "save"}, {"url", "https://a.example"}, {"username", "u"}, {"password", "p"}}, 3)));
  auto res = c.value();
  ASSERT_TRUE(res);
  // The failure arrives sealed like any other reply: the request was valid, and only the write
  // failed.
  EXPECT_EQ(ext.open(*res), (Value{{"error", "save_failed"}, {"ok", false}}));
  // The same for the pairings file: the approval is refused, not kept in memory only.
  fs::create_directories(f.h.dir / "browsers.tmp" / "x");
  TestExtension second;
  auto result = approve_result(f, c, second);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], false);
  // Still the pairing from the set-up alone; the second one was not kept.
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 1u);
  // A removal that cannot be saved is refused, and the pairing stays listed.
  const std::string id = pass::list_browser_pairings(*f.bridge).at(0).id;
  auto removed = f.h.call("browser_remove", Value{{"id", id}});
  EXPECT_FALSE(removed.resolved);
  // The message must name the file that could not be written.
  EXPECT_NE(removed.text.find("browsers.bin"), std::string::npos) << removed.text;
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 1u);
  // With the obstacle gone the same call succeeds, which shows that the earlier refusal left
  // nothing half done.
  fs::remove_all(f.h.dir / "browsers.tmp");
  EXPECT_EQ(f.h.call("browser_remove", Value{{"id", id}}).text, "null");
  EXPECT_TRUE(pass::list_browser_pairings(*f.bridge).empty());
}

TEST(BrowserCommands, ManifestsFollowTheSetting) {
  ChannelFixture f;
  zu::testing::TempDir home{"home"};
  zu::testing::ScopedEnv env;
  // The home folder is a temporary one, so the manifest is written there and not in the real home.
  // The other two variables are unset so that values from the machine running the test have no
  // influence.
  env.set("HOME", home.path().string()).unset("XDG_CONFIG_HOME").unset("APPIMAGE");
  // Only the Firefox folder exists, which is why Firefox is the only host listed below.
  fs::create_directories(home / ".mozilla");
  fs::path manifest = home / ".mozilla/native-messaging-hosts/com.veltrano.pass.json";
  ASSERT_TRUE(f.h.call("settings_set", Value{{"patch", {{"browserIntegration", false}}}}).resolved);
  auto off = f.h.call("browser_pairings").value();
  EXPECT_EQ(off["hosts"], Value::array());
  EXPECT_FALSE(fs::exists(manifest));
  ASSERT_TRUE(f.h.call("settings_set", Value{{"patch", {{"browserIntegration", true}}}}).resolved);
  EXPECT_TRUE(fs::exists(manifest));
  // The file is removed behind the program's back; asking for the pairings afterwards must write
  // it again.
  fs::remove(manifest);
  auto on = f.h.call("browser_pairings").value();
  EXPECT_EQ(on["hosts"], Value::array({{{"browser", "Firefox"}, {"registered", true}}}));
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_EQ(on["pairings"], Value::array());
  EXPECT_EQ(on["pending"], Value::array());
}

TEST(BrowserCommands, NewVaultKeepsThePairings) {
  PairedChannel p(2);
  auto& f = p.f;
  auto& c = p.c;
  auto& a = *p.ext[0];
  auto made = f.h.call("create_vault", Value{{"password", "another"}, {"replace", true}});
  ASSERT_TRUE(made.resolved) << made.text;
  // Pairings belong to the program's user and not to one vault, so replacing the vault carries
  // both over.
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 2u);
  ASSERT_TRUE(c.send(a.seal({{"cmd", "status"}}, 1)));
  auto res = c.value();
  ASSERT_TRUE(res);
  // The old key still works, while the count of 0 shows that the new, empty vault is the one being
  // read.
  EXPECT_EQ(a.open(*res), (Value{{"count", 0}, {"locked", false}, {"ok", true}}));
}

// Carried into a new vault whose pairings file cannot be written: the
// pairings stay in use until a later save or the lock writes them.
TEST(BrowserCommands, NewVaultKeepsThePairingsWhenTheirSaveFails) {
  PairedChannel p(2);
  auto& f = p.f;
  auto& c = p.c;
  auto& a = *p.ext[0];
  // Kept to show later that the failed save left the file the same byte for byte.
  const std::string before = slurp(f.h.dir / "browsers.bin");
  fs::create_directories(f.h.dir / "browsers.tmp" / "x");
  auto made = f.h.call("create_vault", Value{{"password", "another"}, {"replace", true}});
  // Creating the vault succeeds although its pairings could not be saved.
  ASSERT_TRUE(made.resolved) << made.text;
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 2u);
  EXPECT_EQ(slurp(f.h.dir / "browsers.bin"), before);
  ASSERT_TRUE(c.send(a.seal({{"cmd", "status"}}, 1)));
  auto res = c.value();
  ASSERT_TRUE(res);
  EXPECT_EQ(a.open(*res), (Value{{"count", 0}, {"locked", false}, {"ok", true}}));

  // The next save of the slot writes them with the new one.
  fs::remove_all(f.h.dir / "browsers.tmp");
  TestExtension third;
  // This approval saves the whole list, so the two pairings that were waiting are written along
  // with the third.
  auto approved = approve_result(f, c, third);
  ASSERT_TRUE(approved);
  EXPECT_EQ((*approved)["ok"], true);
  // Locks and unlocks, so that the list afterwards can come only from the file. ASSERT macros
  // return from the lambda alone; the caller's count then shows the failure.
  auto relock = [&](const char* password) {
    ASSERT_EQ(f.h.call("lock").text, "null");
    auto opened = f.h.call("unlock", Value{{"password", password}});
    ASSERT_TRUE(opened.resolved) << opened.text;
  };
  relock("another");
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 3u);

  // Or, when none comes, the lock writes them before the vault key goes.
  fs::create_directories(f.h.dir / "browsers.tmp" / "x");
  // The obstacle is there just while the vault is created and is removed before the lock, so the
  // write made by the lock is the first that can succeed.
  ASSERT_TRUE(f.h.call("create_vault", Value{{"password", "third"}, {"replace", true}}).resolved);
  fs::remove_all(f.h.dir / "browsers.tmp");
  relock("third");
  // No pairing was added since the last count, so 3 means that the lock itself wrote them for the
  // new vault.
  EXPECT_EQ(pass::list_browser_pairings(*f.bridge).size(), 3u);
}

}  // namespace
}  // namespace zu::test

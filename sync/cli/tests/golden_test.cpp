// Every text view of the command line, byte for byte, in English and Spanish,
// from canned replies of the service.
#include "cli_fixture.hpp"

namespace zu::sync::cli::testing {
namespace {

using json::Value;

// All three are in milliseconds, the unit in which ago() counts.
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 60 * kMin;
constexpr std::int64_t kDay = 24 * kHour;

// Four devices, one for each way a row can look: this device, one connected through a known route,
// one that is off and has a pending disconnection, and one never seen, with last_seen 0. Fields
// are left out on purpose: a missing trusted or this reads as false. It is a function because the
// "ago" time has to be worked out when the test runs.
Value device_list() {
  return Value{{"devices",
                Value::array({
                    Value{{"id", "AAAA-BBBB-CCCC-DDDD"}, {"name", "Desk"}, {"trusted", true}, {"this", true},
                          {"online", true}, {"route", ""}, {"last_seen", 0}},
                    Value{{"id", "EEEE-FFFF-0000-1111"}, {"name", "Laptop"}, {"trusted", true}, {"this", false},
                          {"online", true}, {"route", "lan"}},
                    Value{{"id", "2222-3333-4444-5555"}, {"name", "Phone"}, {"trusted", false}, {"online", false},
                          {"last_seen", CliTest::ago(2 * kHour + 10 * kMin)}, {"proposed_revoke", true}},
                    Value{{"id", "6666-7777-8888-9999"}, {"name", "Tab"}, {"online", false}, {"last_seen", 0}},
                })},
               {"this_revoked", false}};
}

// Adds the two fields that the service's replies carry around their content. The value is taken as
// a copy, so a test can go on using the one it passed in.
Value ok(Value v) {
  v["ok"] = true;
  v["id"] = nullptr;
  return v;
}

// Shared by the status and devices tests, so both commands must print the same list. The filled
// dot marks a connected device. For this device the words "this device" stand in place of a
// connection state, and its empty route is not shown. Phone was last seen 2 hours and 10 minutes
// before, which is cut down to 2 h, so the time the test takes to run does not change the text.
const char* kDevicesEn = R"(Devices
  ● Desk  (AAAA-BBBB-CCCC-DDDD · trusted)  this device
  ● Laptop  (EEEE-FFFF-0000-1111 · trusted)  connected · home network
  ○ Phone  (2222-3333-4444-5555)  off since 2 h ago
      ! disconnection proposed — a trusted PC must confirm
  ○ Tab  (6666-7777-8888-9999)  not seen yet
)";
// Differs from the English list only in its words: signs, order and spacing must stay equal, and
// names and ids are not translated.
const char* kDevicesEs = R"(Aparatos
  ● Desk  (AAAA-BBBB-CCCC-DDDD · de confianza)  este aparato
  ● Laptop  (EEEE-FFFF-0000-1111 · de confianza)  conectado · red de casa
  ○ Phone  (2222-3333-4444-5555)  apagado desde hace 2 h
      ! desconexión propuesta — debe confirmarla un PC de confianza
  ○ Tab  (6666-7777-8888-9999)  aún no visto
)";

TEST_F(CliTest, StatusWithProblemsInBothLanguages) {
  // One folder shows all its optional lines at once: waiting changes, stopped deletions, a problem
  // and its peers. The error "scan:scan:disk_full" has repeated prefixes that must be removed
  // before the sentence for the full disk is found. The three peers cover a confirmed state with
  // its seconds, one that is off with none, and one without any state, which reads as still
  // checking. The second folder is off and gets a single line.
  Value status{{"name", "Desk"}, {"device", "AAAA-BBBB-CCCC-DDDD"}, {"anchor", true},
               {"folders", Value::array({Value{{"app", "pass"}, {"name", "Zu Pass"}, {"enabled", true},
                                               {"path", "/r/Zu Pass"}, {"files", 12}, {"bytes", 1536},
                                               {"pending", 2}, {"held", 3}, {"error", "scan:scan:disk_full"},
                                               {"peers", Value::array({Value{{"name", "Laptop"}, {"state", "ok"}, {"secs", 7}},
                                                                       Value{{"name", "Phone"}, {"state", "offline"}, {"secs", nullptr}},
                                                                       Value{{"name", "Tab"}}})},
                                               {"confirmed", false}},
                                         Value{{"app", "test"}, {"name", "Zu Sync Test"}, {"enabled", false}}})},
               {"devices", device_list()}};
  server_.reply_json("status", ok(status));
  auto en = run({"status"});
  ASSERT_TRUE(en.ok()) << en.describe();
  // The raw text ends with the blank line that separates the folders from the devices, and the
  // shared list follows it directly. Although confirmed is false, no closing sentence comes after
  // the list here; StatusClosingLines has the cases that end with one.
  EXPECT_EQ(en.out, std::string(R"(Zu Sync · Desk (AAAA-BBBB-CCCC-DDDD)
Anchor: this device keeps and forwards changes for the others

  Zu Pass: 12 files · 1.5 KB
      /r/Zu Pass
      2 changes waiting to arrive
      ! STOPPED: 3 deletions are waiting for your decision. Run: zu-sync folders confirm pass  (or reject)
      ! Problem: the disk is full
      in sync with «Laptop» (checked 7 s ago)
     …not confirmed with «Phone» (off)
     …checking with «Tab»
  Zu Sync Test: off

)") + kDevicesEn);
  auto es = run({"status"}, "es");
  ASSERT_TRUE(es.ok()) << es.describe();
  EXPECT_EQ(es.out, std::string(R"(Zu Sync · Desk (AAAA-BBBB-CCCC-DDDD)
Ancla: este aparato guarda y reenvía los cambios para los demás

  Zu Pass: 12 ficheros · 1.5 KB
      /r/Zu Pass
      2 cambios esperando a llegar
      ! PARADO: 3 borrados esperan tu decisión. Ejecuta: zu-sync folders confirm pass  (o reject)
      ! Problema: el disco está lleno
      al día con «Laptop» (comprobado hace 7 s)
     …sin confirmar con «Phone» (apagado)
     …comprobando con «Tab»
  Zu Sync Test: apagada

)") + kDevicesEs);
  // The language is not part of the request. The service sends the same data to both runs, and the
  // program alone turns it into words.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{R"({"action":"status"})", R"({"action":"status"})"}));
}

// A received version refused because a link or special file holds its place
// names that file and says it stays unsynced.
TEST_F(CliTest, ARefusedFileIsNamedInTheFolderProblem) {
  // Here the part after the colon is a file path. It goes inside the sentence, not in parentheses
  // at the end as the detail of other errors does.
  const Value folder{{"app", "pass"}, {"name", "Zu Pass"}, {"enabled", true}, {"path", "/p"}, {"files", 1},
                     {"bytes", 0}, {"pending", 0}, {"held", 0}, {"error", "not_a_file:notes/link.txt"},
                     {"peers", Value::array()}, {"confirmed", true}};
  server_.reply_json("status", ok(Value{{"name", "Desk"}, {"device", "AAAA"}, {"folders", Value::array({folder})},
                                        {"devices", device_list()}}));
  const std::pair<const char*, const char*> cases[] = {
      {"en", "      ! Problem: notes/link.txt is a symbolic link or a special file here: it is not synced\n"},
      {"es", "      ! Problema: notes/link.txt es aquí un enlace simbólico u otro fichero especial: no se sincroniza\n"},
  };
  for (const auto& [lang, line] : cases) {
    auto r = run({"status"}, lang);
    ASSERT_TRUE(r.ok()) << r.describe();
    // Only this line is searched for in the output. The expected text begins with its indentation
    // and ends with its newline, so nothing may follow the sentence on that line.
    EXPECT_NE(r.out.find(line), std::string::npos) << lang << "\n" << r.out;
  }
}

TEST_F(CliTest, StatusClosingLines) {
  // A group with only this device in it. The status then shows advice on how to add another device
  // instead of a list with one row.
  const Value alone{{"devices", Value::array({Value{{"id", "A"}, {"this", true}}})}, {"this_revoked", false}};
  const Value folder{{"app", "pass"}, {"name", "Zu Pass"}, {"enabled", true}, {"path", "/p"}, {"files", 0},
                     {"bytes", 0}, {"pending", 0}, {"held", 0}, {"error", nullptr}, {"peers", Value::array()},
                     {"confirmed", true}};
  // Copies that differ from the originals in one field, so that each row of the table shows the
  // effect of that field alone.
  Value unconfirmed = folder;
  unconfirmed["confirmed"] = false;
  Value revoked = alone;
  revoked["this_revoked"] = true;
  const std::string head = "Zu Sync · Desk (A)\n";
  // Without waiting changes, held deletions, errors or peers, a folder takes two lines, its counts
  // and its path. A folder with no files still shows 0 files and 0 B.
  const std::string body = "\n  Zu Pass: 0 files · 0 B\n      /p\n\n";
  const std::string no_group = "This device is not syncing with any other yet. On another PC run: zu-sync pair\n";
  struct Case {
    Value folder;
    Value devices;
    std::string want;
  };
  // The first two rows differ only in the folder's confirmed field, which chooses the last
  // sentence. In the third, this device has been disconnected: the notice comes right under the
  // heading, and no closing sentence follows, since "up to date" would mislead on a device that no
  // longer syncs.
  const Case cases[] = {
      {folder, alone, head + body + no_group + "\nEverything up to date\n"},
      {unconfirmed, alone, head + body + no_group + "\nNot yet confirmed with all your devices\n"},
      {folder, revoked, head + "This device was disconnected from your devices. It no longer syncs.\n" + body + no_group},
  };
  for (const auto& c : cases) {
    // With anchor false, the heading has no line about keeping changes for the others; the first
    // status test shows that line with anchor true.
    server_.reply_json("status", ok(Value{{"name", "Desk"}, {"device", "A"}, {"anchor", false},
                                          {"folders", Value::array({c.folder})}, {"devices", c.devices}}));
    auto r = run({"status"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(CliTest, DevicesInBothLanguages) {
  Value list = device_list();
  // A route the program has no word for is printed as it came, so a newer service can name one
  // without the text being lost.
  list["devices"].push_back(Value{{"id", "X"}, {"name", "Relay box"}, {"online", true}, {"route", "carrier-pigeon"}});
  // The extra hour keeps the result at 3 days while the test runs. With no online field, the
  // device counts as off.
  list["devices"].push_back(Value{{"id", "Y"}, {"name", "Old"}, {"last_seen", ago(3 * kDay + kHour)}});
  // A last_seen that is not a whole number is treated like a missing one and reads as "not seen
  // yet"; it must not stop the rest of the list.
  list["devices"].push_back(Value{{"id", "Z"}, {"name", "Odd"}, {"last_seen", 1.5}});
  server_.reply_json("devices", ok(list));
  auto en = run({"devices"});
  ASSERT_TRUE(en.ok()) << en.describe();
  EXPECT_EQ(en.out, std::string(kDevicesEn) +
                        "  ● Relay box  (X)  connected · carrier-pigeon\n"
                        "  ○ Old  (Y)  off since 3 days ago\n"
                        "  ○ Odd  (Z)  not seen yet\n");
  auto es = run({"devices"}, "es");
  EXPECT_EQ(es.out, std::string(kDevicesEs) +
                        "  ● Relay box  (X)  conectado · carrier-pigeon\n"
                        "  ○ Old  (Y)  apagado desde hace 3 días\n"
                        "  ○ Odd  (Z)  aún no visto\n");
}

TEST_F(CliTest, FoldersInBothLanguages) {
  server_.reply_json("folders", ok(Value{{"folders", Value::array({Value{{"app", "pass"}, {"name", "Zu Pass"},
                                                                         {"enabled", true}, {"path", "/r/Zu Pass"}},
                                                                   Value{{"app", "test"}, {"name", "Zu Sync Test"},
                                                                         {"enabled", false}, {"path", "/r/T"}}})}}));
  // A folder that is off is still listed with its path, and only the dot shows the difference. The
  // next check uses "folders list", which must give the same view as "folders" alone.
  EXPECT_EQ(run({"folders"}).out, "App folders (folder → app)\n  ● Zu Pass  (pass)  /r/Zu Pass\n  ○ Zu Sync Test  (test)  /r/T\n");
  EXPECT_EQ(run({"folders", "list"}, "es").out,
            "Carpetas de las apps (carpeta → app)\n  ● Zu Pass  (pass)  /r/Zu Pass\n  ○ Zu Sync Test  (test)  /r/T\n");
}

TEST_F(CliTest, TrashNamesTheDevicesInBothLanguages) {
  // The by field has the device id without hyphens, so EEEEFFFF00001111 must be matched with
  // EEEE-FFFF-0000-1111 to print Laptop. An id that is not in the device list is printed as it is.
  // The ages lie clear of the unit limits: 90'000 ms is one and a half minutes and leaves thirty
  // seconds before it would read as 2 min.
  server_.reply_json("trash.list",
                     ok(Value{{"days", 30},
                              {"items", Value::array({
                                            Value{{"id", 41}, {"at", ago(90'000)}, {"folder", "pass"}, {"path", "a/b.txt"},
                                                  {"size", 1023}, {"reason", "deleted_by"}, {"by", "EEEEFFFF00001111"}},
                                            Value{{"id", 40}, {"at", ago(5 * kHour + kMin)}, {"folder", "pass"},
                                                  {"path", "c.bin"}, {"size", 1048576}, {"reason", "replaced"},
                                                  {"by", "9999999999999999"}},
                                            Value{{"id", 39}, {"at", ago(2 * kDay + kHour)}, {"folder", "pass"}, {"path", "d"},
                                                  {"size", 1073741824}, {"reason", "new_word"}, {"by", "local"}},
                                        })}}));
  server_.reply_json("devices", ok(device_list()));
  auto en = run({"trash"});
  ASSERT_TRUE(en.ok()) << en.describe();
  // The reason "new_word" has no text in the catalogue, so its full key, reason_new_word, appears
  // in the row, and the row is still printed.
  EXPECT_EQ(en.out, R"(Trash (kept 30 days)
  #41  1 min ago  pass/a/b.txt  1023 B  deleted on Laptop
  #40  5 h ago  pass/c.bin  1.0 MB  replaced by a version from 9999999999999999
  #39  2 days ago  pass/d  1.00 GB  reason_new_word
)");
  EXPECT_EQ(run({"trash", "pass"}, "es").out, R"(Papelera (se guarda 30 días)
  #41  hace 1 min  pass/a/b.txt  1023 B  borrado en Laptop
  #40  hace 5 h  pass/c.bin  1.0 MB  sustituido por una versión de 9999999999999999
  #39  hace 2 días  pass/d  1.00 GB  reason_new_word
)");
  // The entries carry only ids, so each listing needs a second request for the device names. The
  // app is sent as null when none was given, which asks for all of them.
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{R"({"action":"trash.list","app":null})", R"({"action":"devices"})",
                                      R"({"action":"trash.list","app":"pass"})", R"({"action":"devices"})"}));

  // Without the device names (their request fails) the ids stand; an empty trash says so.
  server_.reply("devices", "{\"ok\":false,\"error\":\"error\"}\n");
  server_.reply_json("trash.list", ok(Value{{"days", 7}, {"items", Value::array()}}));
  // The number of days comes from the reply, here 7, and is not fixed in the program. The failed
  // request for names must not keep the listing from being printed.
  EXPECT_EQ(run({"trash"}).out, "Trash (kept 7 days)\n  The Trash is empty.\n");
  EXPECT_EQ(run({"trash"}, "es").out, "Papelera (se guarda 7 días)\n  La Papelera está vacía.\n");
}

TEST_F(CliTest, ScanInBothLanguages) {
  // The reply is an object keyed by app. It is built with test first, but pass is printed first,
  // because the keys are sorted. Only an app with held above zero gets the line about stopped
  // deletions.
  server_.reply_json("scan", ok(Value{{"scanned", Value{{"test", Value{{"new", 0}, {"changed", 0}, {"deleted", 0}, {"held", 0}}},
                                                        {"pass", Value{{"new", 3}, {"changed", 1}, {"deleted", 2}, {"held", 4}}}}}}));
  EXPECT_EQ(run({"scan"}).out, R"(pass: 3 new, 1 changed, 2 deleted
  ! STOPPED: 4 deletions are waiting for your decision. Run: zu-sync folders confirm pass  (or reject)
test: 0 new, 0 changed, 0 deleted
)");
  // The canned reply is the same for "scan pass", so both apps appear again: the program prints
  // what the service answered and does not filter it by the app it asked for.
  EXPECT_EQ(run({"scan", "pass"}, "es").out, R"(pass: 3 nuevos, 1 cambiados, 2 borrados
  ! PARADO: 4 borrados esperan tu decisión. Ejecuta: zu-sync folders confirm pass  (o reject)
test: 0 nuevos, 0 cambiados, 0 borrados
)");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{R"({"action":"scan","app":null})", R"({"action":"scan","app":"pass"})"}));
}

TEST_F(CliTest, UpdateLines) {
  struct Case {
    Value reply;
    std::string en;
    std::string es;
  };
  // A reply without a state means that automatic updates are off. When current is missing or is
  // not text, such as 5, the program shows its own version, 0.2.0. Downloading and available read
  // the same, and so do checking and idle. A ready version shows the install command only with
  // needs_admin; otherwise it reads as being installed. The path is quoted for the shell: the
  // quote in it's is closed, escaped and opened again, so the command can be pasted as it is.
  const Case cases[] = {
      {Value::object(), "zu-sync 0.2.0 · Automatic updates are off", "zu-sync 0.2.0 · Las actualizaciones automáticas están apagadas"},
      {Value{{"state", "up_to_date"}, {"current", "0.2.0"}}, "zu-sync 0.2.0 · Up to date", "zu-sync 0.2.0 · Al día"},
      {Value{{"state", "downloading"}, {"version", "0.3.0"}, {"current", "0.2.0"}},
       "zu-sync 0.2.0 · Version 0.3.0 is available", "zu-sync 0.2.0 · Hay una versión nueva: 0.3.0"},
      {Value{{"state", "available"}, {"version", "0.3.0"}, {"current", 5}},
       "zu-sync 0.2.0 · Version 0.3.0 is available", "zu-sync 0.2.0 · Hay una versión nueva: 0.3.0"},
      {Value{{"state", "ready"}, {"version", "0.3.0"}, {"needs_admin", true}, {"path", "/d/it's.deb"}},
       "zu-sync 0.2.0 · Version 0.3.0 is downloaded and verified. Install it with: sudo dnf install '/d/it'\\''s.deb' "
       "(or sudo apt install), or from a Zu app",
       "zu-sync 0.2.0 · La versión 0.3.0 está descargada y verificada. Instálala con: sudo dnf install "
       "'/d/it'\\''s.deb' (o sudo apt install), o desde una app Zu"},
      {Value{{"state", "ready"}, {"version", "0.3.0"}}, "zu-sync 0.2.0 · Installing version 0.3.0",
       "zu-sync 0.2.0 · Instalando la versión 0.3.0"},
      {Value{{"state", "installing"}, {"version", "0.3.0"}}, "zu-sync 0.2.0 · Installing version 0.3.0",
       "zu-sync 0.2.0 · Instalando la versión 0.3.0"},
      {Value{{"state", "failed"}, {"error", "HTTP 404 Not Found"}, {"current", "0.1.9"}},
       "zu-sync 0.1.9 · Couldn't check for updates: HTTP 404 Not Found",
       "zu-sync 0.1.9 · No se pudo buscar actualizaciones: HTTP 404 Not Found"},
      {Value{{"state", "checking"}}, "zu-sync 0.2.0 · Will check for updates shortly",
       "zu-sync 0.2.0 · Buscará actualizaciones en breve"},
      {Value{{"state", "idle"}}, "zu-sync 0.2.0 · Will check for updates shortly",
       "zu-sync 0.2.0 · Buscará actualizaciones en breve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.reply));
    server_.reply_json("update.status", ok(c.reply));
    EXPECT_EQ(run({"update"}).out, c.en + "\n");
    EXPECT_EQ(run({"update"}, "es").out, c.es + "\n");
  }
  server_.reply_json("update.check", ok(Value{{"state", "up_to_date"}}));
  // With --check a different action is sent, but its reply goes through the same wording as that
  // of the plain command.
  EXPECT_EQ(run({"update", "--check"}).out, "zu-sync 0.2.0 · Up to date\n");
  EXPECT_EQ(server_.actions().back(), "update.check");
}

TEST_F(CliTest, OneLineCommandsInBothLanguages) {
  server_.reply_json("folders.enable", ok(Value{{"path", "/r/Zu Pass"}}));
  // The reply has no content, yet the sentence says «Zu Pass»: the program itself turns the app
  // word, in any letter case, into the name shown.
  server_.reply_json("folders.disable", ok(Value::object()));
  // Only the count comes from the service. The 30 days in the confirm sentence are not in this
  // reply.
  server_.reply_json("folders.confirm", ok(Value{{"count", 3}}));
  server_.reply_json("folders.reject", ok(Value{{"count", 2}}));
  // The same reply serves both ways of restoring. Back into the folder, the sentence joins app and
  // path; with --to it says where the file was saved and uses the path alone.
  server_.reply_json("trash.restore", ok(Value{{"app", "pass"}, {"path", "notes (recuperado).txt"}}));
  server_.reply_json("pair.join", ok(Value{{"name", "Desk"}}));
  struct Case {
    std::vector<std::string> args;
    std::string en;
    std::string es;
  };
  // The three pair rows show when the line about searching appears. It is printed only for a bare
  // code, because the program then has to find the other device itself. With --host, or with a
  // link, that line is left out.
  const Case cases[] = {
      {{"folders", "enable", "PASS"}, "«Zu Pass» now syncs: /r/Zu Pass", "«Zu Pass» ya se sincroniza: /r/Zu Pass"},
      {{"folders", "disable", "pass"}, "«Zu Pass» no longer syncs on this device (its files stay where they are)",
       "«Zu Pass» ya no se sincroniza en este aparato (sus ficheros se quedan donde están)"},
      {{"folders", "confirm", "pass"}, "Done: 3 deletions applied (they stay 30 days in the Trash).",
       "Hecho: 3 borrados aplicados (se quedan 30 días en la Papelera)."},
      {{"folders", "reject", "pass"}, "Done: 2 files restored.", "Hecho: 2 ficheros restaurados."},
      {{"trash", "restore", "7"}, "Restored as pass/notes (recuperado).txt",
       "Restaurado como pass/notes (recuperado).txt"},
      {{"trash", "restore", "7", "--to", "out.txt"}, "Saved in notes (recuperado).txt",
       "Guardado en notes (recuperado).txt"},
      {{"pair", "12345678", "--host", "10.0.0.2"}, "Done: this device now syncs with «Desk» and its devices.",
       "Hecho: este aparato ya se sincroniza con «Desk» y sus aparatos."},
      {{"pair", "https://x/sync/pair/#1?h=1"}, "Done: this device now syncs with «Desk» and its devices.",
       "Hecho: este aparato ya se sincroniza con «Desk» y sus aparatos."},
      {{"pair", "12345678"},
       "Looking for the other device on the home network…\nDone: this device now syncs with «Desk» and its devices.",
       "Buscando el otro aparato en la red de casa…\nHecho: este aparato ya se sincroniza con «Desk» y sus aparatos."},
  };
  for (const auto& c : cases) {
    // Reading the second word is allowed here because every row has at least two; a new row with a
    // single word would read past the end.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto en = run(c.args);
    ASSERT_TRUE(en.ok()) << en.describe();
    EXPECT_EQ(en.out, c.en + "\n");
    // The same arguments run again in Spanish against the same replies, so only the wording may
    // differ. The expected texts are kept without their final newline, which is added here.
    EXPECT_EQ(run(c.args, "es").out, c.es + "\n");
  }
}

}  // namespace
}  // namespace zu::sync::cli::testing

// identity.key and secrets.json: creation in a fresh folder, reading back,
// the key-file envelope, and that no read failure ever replaces a file.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "store_test_util.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/store/secrets_files.hpp"

namespace zu::sync {
namespace {

using testing::file_mode;
using testing::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also catches a missing file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The explicit length matters because envelope contents include a NUL
// byte, at which a C string would end.
void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SecretsFiles, FreshFolderGetsBothFiles) {
  TempDir dir;
  auto id = load_or_create_identity(dir.path());
  ASSERT_TRUE(id) << id.error().text();
  auto secrets = load_or_create_secrets(dir.path());
  ASSERT_TRUE(secrets) << secrets.error().text();

  const std::string key_file = read_all(dir.path() / "identity.key");
  // The header is four letters and one format byte; with fewer than five bytes, key_file[4] and
  // substr(5) below would be out of range.
  ASSERT_GE(key_file.size(), 5u);
  EXPECT_EQ(key_file.substr(0, 4), "ZuDK");
  EXPECT_EQ(key_file[4], '\0');
  EXPECT_EQ(key_file.substr(5), as_view(id->pkcs8));
  // file_mode gives 0 when stat fails, so this also fails if the file is missing.
  EXPECT_EQ(file_mode(dir.path() / "identity.key"), 0600u);

  EXPECT_FALSE(secrets->group.has_value());
  ASSERT_EQ(secrets->box_secret.size(), 64u);
  EXPECT_EQ(secrets->box_secret.view().find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string text = read_all(dir.path() / "secrets.json");
  EXPECT_EQ(text, secrets_to_json_pretty(*secrets).view());
  // Spelled out by hand as well as through the serializer, so a change in the stored layout shows
  // up even if writer and serializer change together. There is no envelope and no final newline.
  EXPECT_EQ(text, "{\n  \"box_secret\": \"" + std::string(secrets->box_secret.view()) + "\",\n  \"group\": null\n}");
  EXPECT_EQ(file_mode(dir.path() / "secrets.json"), 0600u);
  // The temporary names must be gone once creation has succeeded.
  EXPECT_FALSE(fs::exists(dir.path() / "secrets.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "identity.tmp"));

  // The second calls find the files and must read them; creating again would give a different key
  // pair and box secret.
  auto id2 = load_or_create_identity(dir.path());
  auto secrets2 = load_or_create_secrets(dir.path());
  ASSERT_TRUE(id2 && secrets2);
  EXPECT_EQ(id2->public_key, id->public_key);
  EXPECT_EQ(*secrets2, *secrets);
}

// Starts from secrets without a group, adds one with a single epoch and expects the whole value
// back, so a field lost in writing or reading breaks the equality. The rewrite must keep mode 0600
// too.
TEST(SecretsFiles, SavedGroupKeysReadBack) {
  TempDir dir;
  Secrets s = *load_or_create_secrets(dir.path());
  GroupKeys g;
  g.group_id = "00112233445566778899aabbccddeeff";
  g.id_key = SecretString(std::string(64, '1'));
  g.epochs.emplace("abcdabcdabcdabcd", EpochKey{3, SecretString(std::string(64, '2'))});
  s.group = g;
  ASSERT_TRUE(save_secrets(dir.path(), s));
  EXPECT_EQ(*load_or_create_secrets(dir.path()), s);
  EXPECT_EQ(file_mode(dir.path() / "secrets.json"), 0600u);
}

// Reads each file in the form that creation does not write: the identity without its header, the
// secrets with one.
TEST(SecretsFiles, EnvelopeForms) {
  TempDir dir;
  auto made = *net::generate_device_identity();
  write_raw(dir.path() / "identity.key", as_view(made.pkcs8));  // bare PKCS#8
  auto id = load_or_create_identity(dir.path());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->public_key, made.public_key);

  const std::string plain = "{\"box_secret\":\"" + std::string(64, 'a') + "\",\"group\":null}";
  // The NUL is appended as a character, since a literal holding it would be cut there when turned
  // into a string.
  write_raw(dir.path() / "secrets.json", std::string("ZuDK") + '\0' + plain);
  auto s = load_or_create_secrets(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->box_secret, std::string(64, 'a'));
}

// The fifth byte selects the form: 0 is plain, 1 is protected and needs a registered protector,
// and 2 is unknown. Both files go through the same check, so two contents and two names make four
// runs, each in its own folder.
TEST(SecretsFiles, RefusedKeyFilesAreKept) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {std::string("ZuDK\x02", 5) + "key", "formato de llave desconocido 2"},
      {std::string("ZuDK\x01", 5) + "key", "la llave está protegida y no hay protector registrado"},
  };
  for (const auto& c : cases) {
    for (std::string_view file : {"identity.key", "secrets.json"}) {
      TempDir dir;
      write_raw(dir.path() / file, c.content);
      // The two loaders return different result types, so only the error is carried out of the
      // branches.
      std::optional<Error> err;
      if (file == "identity.key") {
        if (auto r = load_or_create_identity(dir.path()); !r) err = r.error();
      } else {
        if (auto r = load_or_create_secrets(dir.path()); !r) err = r.error();
      }
      ASSERT_TRUE(err) << file;
      EXPECT_EQ(err->message(), c.error) << file;
      EXPECT_EQ(read_all(dir.path() / file), c.content) << file;
    }
  }
  TempDir dir;
  // A valid header with nothing after it must fail to load, not count as a missing file that may
  // be created anew.
  write_raw(dir.path() / "identity.key", std::string("ZuDK\0", 5));  // an empty key
  EXPECT_FALSE(load_or_create_identity(dir.path()));
  EXPECT_EQ(read_all(dir.path() / "identity.key").size(), 5u);
}

// JSON cut off in the middle is an error that names the file. Falling back to fresh secrets would
// overwrite the old ones, so the broken text must still be there afterwards.
TEST(SecretsFiles, CorruptSecretsStopTheStart) {
  TempDir dir;
  write_raw(dir.path() / "secrets.json", "{\"box_secret\": ");
  auto r = load_or_create_secrets(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "secrets.json");
  EXPECT_EQ(read_all(dir.path() / "secrets.json"), "{\"box_secret\": ");
}

TEST(SecretsFiles, UnreadableFilesAreNeverReplaced) {
  TempDir dir;
  write_raw(dir.path() / "secrets.json", "original");
  write_raw(dir.path() / "identity.key", "original");
  {
    // The injected fault makes reads fail with EACCES without touching permission bits, which root
    // would ignore. It ends with this block, before the contents are checked.
    secrets_faults::ScopedReadFault fault([](const fs::path&) { return EACCES; });
    auto s = load_or_create_secrets(dir.path());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(std::strerror(EACCES)), std::string::npos);
    EXPECT_FALSE(load_or_create_identity(dir.path()));
  }
  EXPECT_EQ(read_all(dir.path() / "secrets.json"), "original");
  EXPECT_EQ(read_all(dir.path() / "identity.key"), "original");

  // A real failure other than a missing file: the name is a folder.
  TempDir other;
  // Only a missing file may lead to creation. A folder under that name exists but cannot be read
  // as a file, so both loads must fail and leave it in place.
  fs::create_directory(other.path() / "secrets.json");
  fs::create_directory(other.path() / "identity.key");
  EXPECT_FALSE(load_or_create_secrets(other.path()));
  EXPECT_FALSE(load_or_create_identity(other.path()));
  EXPECT_TRUE(fs::is_directory(other.path() / "secrets.json"));
  EXPECT_TRUE(fs::is_directory(other.path() / "identity.key"));
}

}  // namespace
}  // namespace zu::sync

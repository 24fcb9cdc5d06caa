// An independent reading of the file format: a Python script on Debian's
// python3-argon2 and python3-cryptography derives the keys from the format's
// own rules, opens a file that this code wrote, and writes a file that this
// code must open. Runs the script as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vault/vault_fixture.hpp"
#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/json.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

constexpr const char* kOracle = R"PY(
import base64, hashlib, json, os, sys, uuid
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes

def b64d(s): return base64.b64decode(s, validate=True)
def b64e(b): return base64.b64encode(b).decode()
def kdf_text(k): return "|".join([k["alg"], str(k["v"]), str(k["m"]), str(k["t"]), str(k["p"]), k["salt"]])
def password_key(pw, k):
    return hash_secret_raw(pw.encode(), b64d(k["salt"]), time_cost=k["t"], memory_cost=k["m"],
                           parallelism=k["p"], hash_len=32, type=Type.ID, version=19)
def recovery_key(secret, salt_text):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b64d(salt_text),
                info=b"ZUPASS recovery v1").derive(secret)
def digest(f):
    r = f["slots"].get("recovery") or {"kdf": "", "salt": "", "nonce": "", "ct": ""}
    parts = [f["format"], str(f["version"]), f["vaultId"], kdf_text(f["kdf"]),
             f["slots"]["password"]["nonce"], f["slots"]["password"]["ct"],
             r["kdf"], r["salt"], r["nonce"], r["ct"]]
    return hashlib.sha256(b"\0".join(p.encode() for p in parts)).hexdigest()
def item_hash(nonce, ct): return b64e(hashlib.sha256(b64d(nonce) + b64d(ct)).digest())
def compact(v): return json.dumps(v, separators=(",", ":"), ensure_ascii=False)

def read(path, password, secret_hex):
    f = json.load(open(path, encoding="utf-8"))
    vid = f["vaultId"]
    pk = password_key(password, f["kdf"])
    slot = f["slots"]["password"]
    key = AESGCM(pk).decrypt(b64d(slot["nonce"]), b64d(slot["ct"]),
                             ("ZUPASS|v1|slot|password|" + vid + "|" + kdf_text(f["kdf"])).encode())
    rec = f["slots"]["recovery"]
    rkey = AESGCM(recovery_key(bytes.fromhex(secret_hex), rec["salt"])).decrypt(
        b64d(rec["nonce"]), b64d(rec["ct"]), ("ZUPASS|v1|slot|recovery|" + vid + "|" + rec["salt"]).encode())
    assert rkey == key, "slots disagree"
    index = json.loads(AESGCM(key).decrypt(b64d(f["index"]["nonce"]), b64d(f["index"]["ct"]),
                                           ("ZUPASS|v1|index|" + vid + "|" + digest(f)).encode()))
    items = {}
    assert len(f["items"]) == len(index["items"])
    for it in f["items"]:
        e = index["items"][it["id"]]
        assert e["r"] == it["rev"], "rev"
        assert e["h"] == item_hash(it["nonce"], it["ct"]), "hash"
        plain = AESGCM(key).decrypt(b64d(it["nonce"]), b64d(it["ct"]),
                                    ("ZUPASS|v1|item|%s|%s|%d" % (vid, it["id"], it["rev"])).encode())
        items[it["id"]] = json.loads(plain)
    print(json.dumps({"key": key.hex(), "counter": index["counter"], "items": items}, sort_keys=True))

def write(path, password, secret_hex):
    key = os.urandom(32)
    vid = str(uuid.uuid4())
    kdf = {"alg": "argon2id", "v": 19, "m": 8192, "t": 2, "p": 4, "salt": b64e(os.urandom(16))}
    def seal(k, plain, ad):
        n = os.urandom(12)
        return b64e(n), b64e(AESGCM(k).encrypt(n, plain, ad.encode()))
    pn, pc = seal(password_key(password, kdf), key, "ZUPASS|v1|slot|password|" + vid + "|" + kdf_text(kdf))
    rsalt = b64e(os.urandom(16))
    rn, rc = seal(recovery_key(bytes.fromhex(secret_hex), rsalt), key, "ZUPASS|v1|slot|recovery|" + vid + "|" + rsalt)
    f = {"format": "zupass-vault", "version": 2, "vaultId": vid, "kdf": kdf,
         "slots": {"password": {"nonce": pn, "ct": pc},
                   "recovery": {"kdf": "hkdf-sha256", "salt": rsalt, "nonce": rn, "ct": rc}}}
    now = 1700000000000
    index = {"schema": 2, "counter": 3, "created": now, "modified": now, "items": {}, "tombstones": {},
             "folders": {"fo": {"name": "Trabajo", "pos": 0, "m": now, "d": "py", "v": {"py": 1}}},
             "folderTombstones": {}, "keys": {"m": now, "d": "py"},
             "devices": {"py": {"c": 2, "name": "Python", "at": now}}}
    sealed = []
    for iid, name in [("py-1", "Nota \u00e9"), ("py-2", "Segunda")]:
        item = {"id": iid, "type": "note", "name": name, "folderId": "fo", "notes": "secreto " + iid,
                "created": now, "modified": now}
        n, c = seal(key, compact(item).encode(), "ZUPASS|v1|item|%s|%s|%d" % (vid, iid, 1))
        sealed.append({"id": iid, "rev": 1, "nonce": n, "ct": c})
        index["items"][iid] = {"r": 1, "h": item_hash(n, c), "m": now, "d": "py", "v": {"py": 2}}
    f["index"] = {"nonce": "", "ct": ""}
    f["items"] = sealed
    n, c = seal(key, compact(index).encode(), "ZUPASS|v1|index|" + vid + "|" + digest(f))
    f["index"] = {"nonce": n, "ct": c}
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps(f, indent=1))
    print(json.dumps({"key": key.hex(), "vaultId": vid}))

{"read": read, "write": write}[sys.argv[1]](sys.argv[2], sys.argv[3], sys.argv[4])
)PY";

class PythonOracle : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("oracle.py", kOracle); }

  // Runs the script; returns its standard output, or fails the test.
  std::string run(const std::string& mode, const std::filesystem::path& file, const std::string& password,
                  const std::string& secret_hex) {
    const auto r = zu::testing::run_process(
        {zu::testing::kPython, (dir_ / "oracle.py").string(), mode, file.string(), password, secret_hex});
    EXPECT_TRUE(r.ok()) << "oracle failed: " << r.out << "\n" << r.describe();
    return r.out;
  }

  zu::testing::TempDir dir_{"zu-vault-oracle"};
};

const std::string kPassword = "contrase\xC3\xB1" "a larga";  // ñ composed: the script passes it unchanged

TEST_F(PythonOracle, ReadsAFileWeWrote) {
  const SecretBytes secret = random_secret(19);
  auto v = create_vault_file(kPassword, testing_vault::fast_kdf(3), ByteSpan(secret), "dev-a", "Laptop",
                             1700000000000);
  ASSERT_TRUE(v);
  put_vault_item(*v, testing_vault::sample_item("id-login", ItemType::Login, "Correo \xE2\x9C\x89"), 1700000000001);
  put_vault_item(*v, testing_vault::sample_item("id-card", ItemType::Card, "Tarjeta"), 1700000000002);
  const auto path = dir_ / "ours.zupass";
  ASSERT_TRUE(write_file_atomic(path, serialize_vault_file(seal_vault_index(*v, 1700000000003))));

  auto out = json::parse(run("read", path, kPassword, hex_encode(secret)));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["key"], hex_encode(*v->vault_key));
  EXPECT_EQ((*out)["counter"], 1);
  const auto& items = (*out)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["id-login"]["name"], "Correo \xE2\x9C\x89");
  EXPECT_EQ(items["id-login"]["login"]["username"], "alice");
  EXPECT_EQ(items["id-card"]["card"]["number"], "4111111111111111");
}

TEST_F(PythonOracle, WeOpenAFileItWrote) {
  const SecretBytes secret = random_secret(19);
  const auto path = dir_ / "theirs.zupass";
  auto out = json::parse(run("write", path, kPassword, hex_encode(secret)));
  ASSERT_TRUE(out) << out.error().text();
  auto bytes = read_file(path, kMaxVaultFileBytes);
  ASSERT_TRUE(bytes);
  auto file = parse_vault_file(*bytes);
  ASSERT_TRUE(file) << file.error().text();

  // The decomposed form of the password opens too: we normalise, the script did not need to.
  auto v = unlock_with_password(*file, "contrasen\xCC\x83" "a larga", "dev-a", "Laptop");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(hex_encode(*v->vault_key), (*out)["key"]);
  EXPECT_EQ(v->vault_id, (*out)["vaultId"]);
  ASSERT_EQ(v->items.size(), 2u);
  EXPECT_EQ(v->items.at("py-1").name, "Nota \xC3\xA9");
  EXPECT_EQ(v->items.at("py-2").notes, "secreto py-2");
  EXPECT_EQ(v->index.folders.at("fo").name, "Trabajo");
  EXPECT_EQ(v->index.devices.at("py").c, 2);

  auto by_recovery = unlock_with_recovery_key(*file, secret, "dev-a", "Laptop");
  ASSERT_TRUE(by_recovery) << by_recovery.error().text();
  EXPECT_EQ(by_recovery->items, v->items);
}

}  // namespace
}  // namespace zu::pass

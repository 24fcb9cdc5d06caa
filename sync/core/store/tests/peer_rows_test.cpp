// Folder, peer and group-record rows.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "store_test_util.hpp"
#include "zu/encoding.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {
namespace {

using testing::make_rec;

class PeerRows : public testing::DbTest {
 protected:
  // Unwraps both the result and the optional without a check, so call it only for a peer that was
  // added; tests for absent peers use db_get_peer directly.
  PeerRow peer(const std::string& id) { return **db_get_peer(db(), id); }
};

TEST_F(PeerRows, FoldersKeepFirstTimeAndSortedList) {
  ASSERT_TRUE(db_set_folder_enabled(db(), "test", true, 100));
  ASSERT_TRUE(db_set_folder_enabled(db(), "test", false, 200));
  ASSERT_TRUE(db_set_folder_enabled(db(), "test", true, 300));
  ASSERT_TRUE(db_set_folder_enabled(db(), "pass", true, 5));
  ASSERT_TRUE(db_set_folder_enabled(db(), "off", false, 5));
  // The list is sorted by name, not by the order of the calls, and leaves out the folder that was
  // stored as disabled.
  EXPECT_EQ(*db_enabled_folders(db()), (std::vector<std::string>{"pass", "test"}));
  auto st = sql::Statement::prepare(conn(), "SELECT since FROM folders WHERE folder='test'");
  ASSERT_TRUE(st && *st->step());
  // The time of the first call stays through switching off at 200 and on again at 300.
  EXPECT_EQ(*st->column_i64(0), 100);
}

TEST_F(PeerRows, AddPeerDefaultsAndKeepsExisting) {
  ASSERT_TRUE(db_add_peer(db(), "P", "key1"));
  // Adding a known id again succeeds but changes nothing, so a peer's key cannot be swapped this
  // way.
  ASSERT_TRUE(db_add_peer(db(), "P", "key2"));
  EXPECT_EQ(peer("P"), (PeerRow{"P", "key1", {}, 0, "", 0, ""}));
  EXPECT_FALSE(db_get_peer(db(), "Q")->has_value());
  ASSERT_TRUE(db_add_peer(db(), "Q", "k"));
  EXPECT_EQ(db_list_peers(db())->size(), 2u);
}

TEST_F(PeerRows, RemoteSeqOnlyRisesAndDbIdResets) {
  ASSERT_TRUE(db_add_peer(db(), "P", "k"));
  ASSERT_TRUE(db_raise_remote_seq(db(), "P", 50));
  ASSERT_TRUE(db_raise_remote_seq(db(), "P", 20));
  EXPECT_EQ(peer("P").remote_seq, 50);
  // Raising or resetting an unknown peer succeeds and creates no row, as the end of the test
  // confirms.
  ASSERT_TRUE(db_raise_remote_seq(db(), "nobody", 20));

  // A different database id sets remote_seq back to 0, here from 50 and at dbB from 70, while the
  // same id leaves it alone. Without the reset, db_raise_remote_seq would ignore the lower numbers
  // of the new database, because it only goes up.
  ASSERT_TRUE(db_reset_peer_db(db(), "P", "dbA"));  // first hello: empty stored id
  EXPECT_EQ(peer("P").db_id, "dbA");
  EXPECT_EQ(peer("P").remote_seq, 0);
  ASSERT_TRUE(db_raise_remote_seq(db(), "P", 70));
  ASSERT_TRUE(db_reset_peer_db(db(), "P", "dbA"));
  EXPECT_EQ(peer("P").remote_seq, 70);
  ASSERT_TRUE(db_reset_peer_db(db(), "P", "dbB"));
  EXPECT_EQ(peer("P").remote_seq, 0);
  EXPECT_EQ(peer("P").db_id, "dbB");
  ASSERT_TRUE(db_reset_peer_db(db(), "nobody", "x"));
  EXPECT_FALSE(db_get_peer(db(), "nobody")->has_value());
}

TEST_F(PeerRows, RouteUpdateWithAndWithoutAddresses) {
  ASSERT_TRUE(db_add_peer(db(), "P", "k"));
  // The quote inside the second address has to survive being stored as JSON text and read back.
  ASSERT_TRUE(db_update_peer_route(db(), "P", std::vector<std::string>{"10.0.0.1:47830", "a\"b"}, "lan", 11));
  EXPECT_EQ(peer("P").addrs, (std::vector<std::string>{"10.0.0.1:47830", "a\"b"}));
  // nullopt keeps the stored addresses and updates only the route and the time, whereas the empty
  // vector further down replaces them with an empty list.
  ASSERT_TRUE(db_update_peer_route(db(), "P", std::nullopt, "relay", 12));
  EXPECT_EQ(peer("P").addrs.size(), 2u);
  EXPECT_EQ(peer("P").route, "relay");
  EXPECT_EQ(peer("P").last_seen, 12);
  ASSERT_TRUE(db_update_peer_route(db(), "P", std::vector<std::string>{}, "lan", 13));
  auto st = sql::Statement::prepare(conn(), "SELECT addrs FROM peers");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_text(0), "[]");
  // Address text that cannot be parsed reads as no addresses, and the peer itself still loads.
  ASSERT_TRUE(conn().exec_batch("UPDATE peers SET addrs='[1,2';"));
  EXPECT_TRUE(peer("P").addrs.empty());
}

TEST_F(PeerRows, DeletePeerTakesItsPendingRows) {
  ASSERT_TRUE(db_add_peer(db(), "P", "k"));
  ASSERT_TRUE(db_add_peer(db(), "Q", "k"));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "a"), "P", 1));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "b"), "P", 1));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "a"), "Q", 1));
  // Pending rows go by peer, not by path: both rows for P are removed, while the one for Q stays
  // although it has the same path as one of them.
  ASSERT_TRUE(db_delete_peer(db(), "P"));
  EXPECT_FALSE(db_get_peer(db(), "P")->has_value());
  auto pending = db_list_pending(db());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].peer, "Q");
}

// The signature covers the message built from the body, so any later change to the body breaks it.
// A different time is enough to make two distinct records.
Record signed_record(const net::Ed25519SigningKey& key, std::int64_t at) {
  Body body{Body::Propose{"g1", "target", at}};
  auto sig = key.sign(group_signed_message(body));
  return Record{body, hex_encode(key.public_key()), hex_encode(sig)};
}

TEST_F(PeerRows, GroupRecordsStoreOnceAndOnlyWhenSigned) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const auto key = net::Ed25519SigningKey::from_seed(seed);
  std::vector<Record> recs{signed_record(key, 1), signed_record(key, 2)};
  Record forged = signed_record(key, 3);
  // Changed after signing, so the key and signature are well formed but no longer fit the body.
  std::get<Body::Propose>(forged.body.v).target = "other";
  recs.push_back(forged);
  // The result counts newly stored records: the two valid ones go in, and the forged one is left
  // out without failing the batch. The second call finds both already there and returns 0.
  EXPECT_EQ(*db_insert_group_record(db(), recs), 2);
  EXPECT_EQ(*db_insert_group_record(db(), recs), 0);
  auto loaded = db_load_group_records(db());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  for (const auto& r : *loaded) EXPECT_NE(r, forged);
  // Written straight into the table, past the checks on insert. Loading skips the unreadable row
  // and still returns the other two.
  ASSERT_TRUE(conn().exec_batch("INSERT INTO group_records VALUES('h', '{broken');"));
  EXPECT_EQ(db_load_group_records(db())->size(), 2u);
  auto st = sql::Statement::prepare(conn(), "SELECT hash FROM group_records WHERE hash<>'h' ORDER BY hash");
  ASSERT_TRUE(st && *st->step());
  std::vector<std::string> want{group_record_id(recs[0]), group_record_id(recs[1])};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(st->column_text(0), want[0]);
}

}  // namespace
}  // namespace zu::sync

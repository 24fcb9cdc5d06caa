/*
 * Pins the JSON text of both index forms, what their readers accept or refuse, the conversions
 * between the forms, and the helpers for version vectors, clamped sums and sorted records. Most V2
 * cases pass a literal through read() and check either the fields or the text that text_of()
 * writes back. Unknown members are kept in an extra map beside the known ones, so many cases check
 * which of the two a member lands in. The refusal table holds the texts that must give no index at
 * all.
 */
#include "zu/pass/records/index.hpp"

#include <gtest/gtest.h>

#include "zu/saturate.hpp"

namespace zu::pass {
namespace {

// What a default IndexV2 writes: empty maps and zero counts are still spelled out, and schema
// starts at 2. The keys record has m and d but no version vector.
constexpr std::string_view kSmallest =
    R"({"schema":2,"counter":0,"created":0,"modified":0,"items":{},"tombstones":{},"folders":{},)"
    R"("folderTombstones":{},"keys":{"m":0,"d":""},"devices":{}})";

// Sets only the name and the position, so in the ordering tests nothing but these two and the map
// id can decide.
FolderEntry folder(std::string name, std::int64_t pos) {
  FolderEntry e;
  e.name = std::move(name);
  e.pos = pos;
  return e;
}

// The view points into a temporary that dies at the end of the expression, so the text is copied
// out before returning.
std::string text_of(const IndexV2& index) { return std::string(serialize_index_v2(index).view()); }

// A refusal is recorded as a test failure and a default index comes back, so the caller runs on.
// ASSERT_TRUE would not compile here, because it returns without a value.
IndexV2 read(std::string_view text) {
  auto r = deserialize_index_v2(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : IndexV2{};
}

TEST(IndexV2Write, SmallestIndexGoldenBytes) {
  EXPECT_EQ(text_of(IndexV2{}), kSmallest);
  EXPECT_EQ(text_of(read("{}")), kSmallest);
  EXPECT_EQ(text_of(read(" \t\r\n{} \n")), kSmallest);
}

// The records are filled by position, so this also ties the field order of the structs to the
// short keys: ItemEntry{1, "h", 2, "d", ...} must come out as r 1, h "h", m 2, d "d". The last
// braces of each record are its extra members, empty here and therefore not written.
TEST(IndexV2Write, EveryRecordInDeclaredOrder) {
  IndexV2 index;
  index.counter = 3;
  index.items["i"] = ItemEntry{1, "h", 2, "d", {{"d", 1}}, {}};
  index.tombstones["t"] = Tombstone{4, "d", {{"d", 2}}, {}};
  index.folders["f"] = FolderEntry{"Work", 1, 5, "d", {}, {}};
  index.folder_tombstones["g"] = Tombstone{6, "e", {}, {}};
  index.keys = KeysEntry{7, "d", {}};
  index.devices["d"] = Device{2, "Laptop", 8, {}};
  EXPECT_EQ(text_of(index),
            R"({"schema":2,"counter":3,"created":0,"modified":0,"items":{"i":{"r":1,"h":"h","m":2,"d":"d","v":{"d":1}}},)"
            R"("tombstones":{"t":{"m":4,"d":"d","v":{"d":2}}},"folders":{"f":{"name":"Work","pos":1,"m":5,"d":"d","v":{}}},)"
            R"("folderTombstones":{"g":{"m":6,"d":"e","v":{}}},"keys":{"m":7,"d":"d"},)"
            R"("devices":{"d":{"c":2,"name":"Laptop","at":8}}})");
}

// Reading neither refuses another schema number nor resets it to 2.
TEST(IndexV2Read, KeepsSchemaAsRead) { EXPECT_EQ(read(R"({"schema":7})").schema, 7); }

// Unknown members sit at three levels here: x in an item entry, k in keys and future at the top.
// The bytes come back unchanged only because the text already has each of them behind the known
// members of its own object.
TEST(IndexV2Read, UnknownKeysSurviveAfterOwnMembers) {
  const std::string text =
      R"({"schema":2,"counter":0,"created":0,"modified":0,"items":{"a":{"r":1,"h":"","m":0,"d":"","v":{},"x":[1,{"n":null}]}},)"
      R"("tombstones":{},"folders":{},"folderTombstones":{},"keys":{"m":0,"d":"","k":true},"devices":{},)"
      R"("future":[1,{"n":null}]})";
  EXPECT_EQ(text_of(read(text)), text);
}

TEST(IndexV2Read, IdsWrittenInUnsignedByteOrder) {
  const auto index = read(R"({"items":{"ab":{},"a":{},"B":{},"\u00e9":{}}})");
  const auto text = text_of(index);
  const auto b = text.find(R"("B":)"), a = text.find(R"("a":)"), ab = text.find(R"("ab":)"), e = text.find("\"\xC3\xA9\":");
  EXPECT_LT(b, a);
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, e);
}

// Ids, device names in a vector and unknown keys are data, so a repeat replaces the earlier value.
// Known members are stricter: the table below refuses them when they appear twice.
TEST(IndexV2Read, RepeatedIdsAndUnknownKeysLastWins) {
  const auto index = read(R"({"items":{"a":{"r":1},"a":{"r":2}},"x":1,"x":2,"items2":{},"keys":{"q":1,"q":2}})");
  EXPECT_EQ(index.items.at("a").r, 2);
  EXPECT_EQ(index.extra.at("x"), 2);
  EXPECT_EQ(index.keys.extra.at("q"), 2);
  EXPECT_EQ(read(R"({"items":{"a":{"v":{"d":1,"d":5}}}})").items.at("a").v.at("d"), 5);
}

// A zero entry survives reading and writing as it came. Only the join drops it, which is why
// joining {"d":0} with an empty vector gives an empty one.
TEST(IndexV2Read, NegativeTimeAndZeroVectorEntryKept) {
  const auto index = read(R"({"items":{"a":{"m":-5,"v":{"d":0}}}})");
  EXPECT_EQ(index.items.at("a").m, -5);
  EXPECT_EQ(index.items.at("a").v.at("d"), 0);
  EXPECT_NE(text_of(index).find(R"("v":{"d":0})"), std::string::npos);
  EXPECT_TRUE(version_vector_join(index.items.at("a").v, {}).empty());
}

TEST(IndexV2Read, EmptyKeysObjectIsDefault) {
  const auto index = read(R"({"keys":{}})");
  EXPECT_EQ(index.keys.m, 0);
  EXPECT_EQ(index.keys.d, "");
}

class IndexV2ReadFails : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexV2ReadFails, Refused) { EXPECT_FALSE(deserialize_index_v2(GetParam()).has_value()) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Table, IndexV2ReadFails,
    ::testing::Values(
        // Known members given twice, per record kind.
        R"({"schema":2,"schema":2})", R"({"items":{},"items":{}})",
        R"({"items":{"a":{"m":1,"m":1}}})", R"({"items":{"a":{"r":1,"h":"","r":1}}})",
        R"({"tombstones":{"a":{"d":"","d":""}}})", R"({"folders":{"f":{"name":"","pos":0,"name":""}}})",
        R"({"folderTombstones":{"f":{"v":{},"v":{}}}})", R"({"keys":{"m":0,"m":0}})",
        R"({"devices":{"d":{"c":1,"c":2}}})", R"({"devices":{"d":{"\u0063":1,"c":2}}})",
        // Wrong types.
        R"({"items":{"a":{"r":1.0}}})", R"({"items":{"a":{"r":"1"}}})", R"({"items":{"a":{"r":null}}})",
        R"({"items":{"a":{"r":1e3}}})", R"({"devices":{"d":{"c":9223372036854775808}}})",
        R"({"counter":-9223372036854775809})", R"({"keys":[]})", R"({"keys":null})", R"({"items":[]})",
        R"({"items":{"a":[]}})", R"({"items":{"a":{"v":{"d":1.5}}}})", R"({"items":{"a":{"v":[]}}})",
        R"({"items":{"a":{"h":null}}})", R"({"folders":{"f":{"name":5}}})", R"({"schema":true})",
        // Not one object.
        "", "[]", "null", R"({} {})", R"({}x)", "\xEF\xBB\xBF{}"));

TEST(IndexV2Read, RepeatsInsideKeptValuesAreNotOwnMembers) {
  // "m" inside an unknown member's object is not an entry member.
  EXPECT_TRUE(deserialize_index_v2(R"({"items":{"a":{"x":{"m":1,"m":2}}},"y":{"schema":1,"schema":2}})"));
}

// The positions mean counter, items, folders, created and modified. The last three may be left off
// and then stay empty or zero, while a sixth element is refused.
TEST(IndexV1Read, ArrayForm) {
  auto r = deserialize_index_v1(R"([3,{"a":2}])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->counter, 3);
  EXPECT_EQ(r->items.at("a"), 2);
  EXPECT_TRUE(r->folders.empty());
  EXPECT_EQ(r->created, 0);
  EXPECT_EQ(r->modified, 0);
  auto full = deserialize_index_v1(R"([1,{},[{"id":"f","name":"F"}],4,5])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->folders.at(0).name, "F");
  EXPECT_EQ(full->modified, 5);
  EXPECT_FALSE(deserialize_index_v1(R"([1,{},[],4,5,6])"));
  EXPECT_FALSE(deserialize_index_v1(R"([1,{},[{"id":"f","name":"F","name":"G"}]])"));
}

// Unknown keys are dropped at the top level but kept inside a folder. A folder may lack its id,
// which is then made up with 36 characters, but not its name.
TEST(IndexV1Read, ObjectFormDropsUnknownKeysAndRefusesRepeats) {
  auto r = deserialize_index_v1(R"({"counter":2,"junk":1,"folders":[{"name":"A","x":1}],"items":{"b":1}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->folders.at(0).id.size(), 36u);
  EXPECT_EQ(r->folders.at(0).extra.at("x"), 1);
  EXPECT_EQ(serialize_index_v1(*r).view().find("junk"), std::string_view::npos);
  EXPECT_FALSE(deserialize_index_v1(R"({"counter":1,"counter":2})"));
  EXPECT_FALSE(deserialize_index_v1(R"({"folders":[{"id":"a"}]})"));
  EXPECT_FALSE(deserialize_index_v1(R"({"items":{"a":1.0}})"));
  EXPECT_FALSE(deserialize_index_v1("5"));
  // Each read of a folder without id draws a new id.
  EXPECT_NE(deserialize_index_v1(R"({"folders":[{"name":"A"}]})")->folders[0].id,
            deserialize_index_v1(R"({"folders":[{"name":"A"}]})")->folders[0].id);
}

// The items are given as b, a and must be written as a, b.
TEST(IndexV1Write, MemberOrder) {
  IndexV1 v1;
  v1.counter = 1;
  v1.items = {{"b", 2}, {"a", 1}};
  v1.folders = {Folder{"f", "F", {}}};
  v1.created = 3;
  v1.modified = 4;
  EXPECT_EQ(serialize_index_v1(v1).view(),
            R"({"counter":1,"items":{"a":1,"b":2},"folders":[{"id":"f","name":"F"}],"created":3,"modified":4})");
}

// The modified time is held as raw JSON so that a case can give it a wrong type. A null pointer
// leaves it as MigrationItem sets it up; other text must be valid JSON, since value() is called
// unchecked.
MigrationItem migration_item(std::string id, std::int64_t rev, const char* modified_json) {
  MigrationItem m;
  m.id = std::move(id);
  m.rev = rev;
  m.hash = "h-" + m.id;
  if (modified_json) m.modified = json::parse<json::SecretValue>(modified_json).value();
  return m;
}

// With no device given, "v1" stands in as the author of each item and of the keys, with a vector
// of {"v1": 1}, and no device is registered. Folder positions come from the place in the old list,
// so f2 gets 1. Folders take their time from the old modified (20) and the keys from created (10);
// extra folder members are not carried over.
TEST(MigrateIndexV1, WithoutDeviceUsesV1) {
  IndexV1 old;
  old.counter = 9;
  old.created = 10;
  old.modified = 20;
  old.folders = {Folder{"f1", "One", {{"x", 1}}}, Folder{"f2", "Two", {}}};
  // Only a JSON integer counts as a time: 123 is taken, while 1.5, the string "7" and a missing
  // value each become 0.
  const std::vector<MigrationItem> items = {migration_item("a", 1, "123"), migration_item("b", 2, "1.5"),
                                            migration_item("c", 3, R"("7")"), migration_item("d", 1, nullptr)};
  const auto index = migrate_index_v1(old, items, std::nullopt);
  EXPECT_EQ(index.schema, 2);
  EXPECT_EQ(index.counter, 9);
  EXPECT_EQ(index.items.at("a").m, 123);
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(index.items.at(id).m, 0) << id;
  EXPECT_EQ(index.items.at("b").r, 2);
  EXPECT_EQ(index.items.at("b").h, "h-b");
  EXPECT_EQ(index.items.at("b").d, "v1");
  EXPECT_EQ(index.items.at("b").v, (VersionVector{{"v1", 1}}));
  EXPECT_EQ(index.folders.at("f2").pos, 1);
  EXPECT_EQ(index.folders.at("f1").m, 20);
  EXPECT_TRUE(index.folders.at("f1").extra.empty());
  EXPECT_EQ(index.keys.m, 10);
  EXPECT_EQ(index.keys.d, "v1");
  EXPECT_TRUE(index.devices.empty());
  EXPECT_TRUE(index.tombstones.empty());
}

// The later folder with the same id wins whole, position included: "New" keeps its list place 1
// although only one folder remains. The device enters with count 1 and the old modified time.
TEST(MigrateIndexV1, WithDeviceAndRepeatedFolderIds) {
  IndexV1 old;
  old.modified = 20;
  old.folders = {Folder{"f", "Old", {}}, Folder{"f", "New", {}}};
  const auto index = migrate_index_v1(old, {}, MigrationDevice{"dev", "Laptop"});
  EXPECT_EQ(index.folders.at("f").name, "New");
  EXPECT_EQ(index.folders.at("f").pos, 1);
  EXPECT_EQ(index.devices.at("dev"), (Device{1, "Laptop", 20, {}}));
  EXPECT_EQ(index.keys.d, "dev");
}

// Folders are ordered by position, then name, then id. z leads with -1, b follows because "A" is
// before "B", and a precedes c only by id. The source index keeps its counter of 41 while the
// result holds 42.
TEST(IndexV1FromV2, BackupCountsOneMoreAndOrdersFolders) {
  IndexV2 index;
  index.counter = 41;
  index.created = 5;
  index.items["x"].r = 3;
  index.folders["c"] = folder("B", 0);
  index.folders["c"].extra["k"] = 1;
  index.folders["a"] = folder("B", 0);
  index.folders["b"] = folder("A", 0);
  index.folders["z"] = folder("A", -1);
  const auto v1 = index_v1_from_v2(index, 99);
  EXPECT_EQ(index.counter, 41);
  EXPECT_EQ(v1.counter, 42);
  EXPECT_EQ(v1.items.at("x"), 3);
  ASSERT_EQ(v1.folders.size(), 4u);
  EXPECT_EQ(v1.folders[0].id, "z");
  EXPECT_EQ(v1.folders[1].id, "b");
  EXPECT_EQ(v1.folders[2].id, "a");
  EXPECT_EQ(v1.folders[3].id, "c");
  EXPECT_TRUE(v1.folders[3].extra.empty());
  EXPECT_EQ(v1.created, 5);
  EXPECT_EQ(v1.modified, 99);
  // One more than INT64_MAX would be signed overflow, which is undefined, so the counter has to
  // stay at the limit.
  index.counter = INT64_MAX;
  EXPECT_EQ(index_v1_from_v2(index, 0).counter, INT64_MAX);
}

// For a the larger of 3 and 1 is kept, b is dropped as zero and c is taken from the one side that
// has it. A lone -4 vanishes, as if the other side held 0, yet -4 against -2 gives -2, so negative
// entries are not dropped as such.
TEST(VersionVectorJoin, LargerPerDeviceZerosDropped) {
  EXPECT_EQ(version_vector_join({{"a", 3}, {"b", 0}}, {{"a", 1}, {"c", 2}}), (VersionVector{{"a", 3}, {"c", 2}}));
  EXPECT_EQ(version_vector_join({{"a", -4}}, {}), VersionVector{});
  EXPECT_EQ(version_vector_join({{"a", -4}}, {{"a", -2}}), (VersionVector{{"a", -2}}));
}

TEST(Saturating, AddsClampAtTheEnds) {
  EXPECT_EQ(saturating_inc(INT64_MAX), INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(saturating_inc(41), 42);
}

// "b" is inserted first, but "B" has the smaller byte and must lead. Each record carries its whole
// entry, extra members included.
TEST(CollectIndexMapValues, AscendingIds) {
  IdMap<FolderEntry> folders{{"b", folder("x", 0)}, {"B", folder("y", 0)}};
  folders["B"].extra["k"] = 1;
  const auto records = collect_index_map_values(folders);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "B");
  EXPECT_EQ(records[0].entry.extra.at("k"), 1);
  EXPECT_EQ(records[1].entry.name, "x");
}

}  // namespace
}  // namespace zu::pass

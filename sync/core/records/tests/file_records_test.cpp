/*
 * Pins down the exact JSON text of file records and the rules for reading it back. sample() and
 * write() supply a record full of edge values and its text; the tests compare bytes, then feed the
 * reader objects and arrays with members missing, repeated, surplus or of the wrong kind. The last
 * test covers the wire record: its object and array forms, and the check that an opened record
 * agrees with the folder and id it came under.
 */
#include <gtest/gtest.h>

#include "read_case.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {
namespace {

// Picks limits of the integer types and text that needs escaping, so a number passed through a
// double or a lost escape would change the bytes.
FileRec sample() {
  FileRec r;
  r.folder = "pass";
  r.path = "dir/\"quoted\"\tñ.txt";
  r.deleted = false;
  r.size = 18446744073709551615u;
  r.sha = std::string(64, 'a');
  r.chunks = {{std::string(64, '1'), 4294967295u}, {std::string(64, '2'), 0}};
  // Listed out of order here; the expected text has AA, mm, zz.
  r.vv = {{"zz", 1}, {"AA", 18446744073709551615u}, {"mm", 0}};
  r.by = "AA";
  r.at = -1;
  r.seq = -5;
  r.flags = 4294967295u;
  return r;
}

std::string write(const FileRec& r) {
  std::string out;
  file_rec_to_json_bytes(r, out);
  return out;
}

TEST(FileRec, WriteReadWriteIsByteIdentical) {
  const std::string text = write(sample());
  // Members keep a fixed order that is not alphabetical, and each chunk is written as a two-value
  // array.
  EXPECT_EQ(text, "{\"folder\":\"pass\",\"path\":\"dir/\\\"quoted\\\"\\tñ.txt\",\"deleted\":false,"
                  "\"size\":18446744073709551615,\"sha\":\"" + std::string(64, 'a') + "\",\"chunks\":[[\"" +
                      std::string(64, '1') + "\",4294967295],[\"" + std::string(64, '2') +
                      "\",0]],\"vv\":{\"AA\":18446744073709551615,\"mm\":0,\"zz\":1},\"by\":\"AA\",\"at\":-1,\"seq\":-5,"
                      "\"flags\":4294967295}");
  auto back = file_rec_from_json_string(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());
  // Equal records alone would not reveal a change of spelling or order in the text; writing again
  // does.
  EXPECT_EQ(write(*back), text);

  FileRec empty;
  EXPECT_EQ(write(empty), R"({"folder":"","path":"","deleted":false,"size":0,"sha":"","chunks":[],"vv":{},"by":"","at":0,"seq":0,"flags":0})");
}

TEST(FileRec, PositionalForm) {
  // Nine values stop after at; seq and flags are the optional tail and read as 0.
  const std::string nine = R"(["pass","p",true,1,"s",[],{},"d",5])";
  auto r = file_rec_from_json_string(nine);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->seq, 0);
  EXPECT_EQ(r->flags, 0u);
  EXPECT_TRUE(r->deleted);
  EXPECT_TRUE(file_rec_from_json_string(R"(["pass","p",true,1,"s",[],{},"d",5,6,7])"));
  auto eight = file_rec_from_json_string(R"(["pass","p",true,1,"s",[],{},"d"])");
  ASSERT_FALSE(eight);
  // The message counts all eleven fields although nine would be enough, and the position is that
  // of the array itself.
  EXPECT_EQ(eight.error().text(), "invalid length 8, expected struct FileRec with 11 elements at line 1 column 1");
  EXPECT_FALSE(file_rec_from_json_string(R"(["pass","p",true,1,"s",[],{},"d",5,6,7,8])"));
}

TEST(FileRec, ReaderTable) {
  // The nine required members without braces, so a case can append another member before closing
  // the object.
  const std::string base = std::string(R"("folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[],"vv":{},"by":"d","at":1)");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // A repeated or missing required member fails and an unknown one is ignored. Integers out of
  // range are invalid values, while fractions and exponents are invalid types; -0 reads as an
  // unsigned number. With folder and path both missing, folder is reported because it comes first
  // among the fields.
  const Case cases[] = {
      {"without seq and flags", "{" + base + "}", ""},
      {"extra key", "{" + base + ",\"extra\":[1,2]}", ""},
      {"without by", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[],"vv":{},"at":1})", "missing field `by`"},
      {"without folder and path", R"({"deleted":false,"size":1,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})", "missing field `folder`"},
      {"path twice", "{" + base + ",\"path\":\"q\"}", "duplicate field `path`"},
      {"deleted twice", "{" + base + ",\"deleted\":0}", "duplicate field `deleted`"},
      {"size -1", R"({"folder":"f","path":"p","deleted":false,"size":-1,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})", "invalid value for `size`: an integer, expected u64"},
      {"size beyond 64 bits", R"({"folder":"f","path":"p","deleted":false,"size":18446744073709551616,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})", "invalid value for `size`: an integer, expected u64"},
      {"size -0", R"({"folder":"f","path":"p","deleted":false,"size":-0,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})", ""},
      {"size 1e2", R"({"folder":"f","path":"p","deleted":false,"size":1e2,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})", "invalid type for `size`: a floating point number, expected u64"},
      {"seq beyond 64 bits", "{" + base + ",\"seq\":-9223372036854775809}", "invalid value for `seq`: an integer, expected i64"},
      {"flags -0", "{" + base + ",\"flags\":-0}", ""},
      {"vv counter beyond 64 bits", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[],"vv":{"a":18446744073709551616},"by":"d","at":1})", "invalid value for `vv`: an integer, expected u64"},
      {"flags 4294967296", "{" + base + ",\"flags\":4294967296}", "expected u32"},
      {"at 1.5", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[],"vv":{},"by":"d","at":1.5})", "invalid type for `at`: a floating point number, expected i64"},
      {"sha null", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":null,"chunks":[],"vv":{},"by":"d","at":1})", "invalid type for `sha`: null, expected a string"},
      {"chunk of one value", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[["c"]],"vv":{},"by":"d","at":1})", "invalid length 1 for `chunks`, expected a tuple of size 2"},
      {"chunk of three values", R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[["c",1,2]],"vv":{},"by":"d","at":1})", "invalid length 3"},
      {"not an object", "true", "invalid type: a boolean, expected struct FileRec"},
      {"trailing text", "{" + base + "} x", "trailing characters"},
      {"trailing white space", "{" + base + "} \n", ""},
  };
  for (const auto& c : cases) {
    testing::expect_read(file_rec_from_json_string(c.text), c.error, c.name);
  }
  auto deleted0 = file_rec_from_json_string(R"({"folder":"f","path":"p","deleted":0,"size":1,"sha":"s","chunks":[],"vv":{},"by":"d","at":1})");
  ASSERT_FALSE(deleted0);
  EXPECT_NE(deleted0.error().text().find("invalid type for `deleted`: an integer, expected a boolean"), std::string::npos);
  auto vv = file_rec_from_json_string(R"({"folder":"f","path":"p","deleted":false,"size":1,"sha":"s","chunks":[],"vv":{"a":1,"a":2},"by":"d","at":1})");
  ASSERT_TRUE(vv);
  // In a map a repeated key is not an error as it is in a record: the later value replaces the
  // earlier.
  EXPECT_EQ(vv->vv.at("a"), 2u);
}

TEST(WireRec, FormsAndOpening) {
  std::string out;
  wire_rec_write_json(WireRec{"pass", "ff", -3, "AAAA"}, out);
  EXPECT_EQ(out, R"({"folder":"pass","fid":"ff","seq":-3,"sealed":"AAAA"})");

  wire::Document d;
  // The object form takes its keys in any order; the array form must follow folder, fid, seq,
  // sealed. One list may mix both.
  ASSERT_TRUE(d.parse(R"([{"seq":1,"sealed":"s","x":0,"fid":"f","folder":"p"},["p","f",2,"s"]])"));
  auto list = wire_rec_list_read(d, d.root());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
  wire::Document e;
  ASSERT_TRUE(e.parse(R"([{"folder":"p","fid":"f","seq":1}])"));
  auto missing = wire_rec_list_read(e, e.root());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `sealed`"), std::string::npos);
  wire::Document s;
  // No field is optional by position here: three values out of four are refused.
  ASSERT_TRUE(s.parse(R"([["p","f",1]])"));
  auto short_form = wire_rec_list_read(s, s.root());
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().text().find("expected struct WireRec with 4 elements"), std::string::npos);

  std::array<std::uint8_t, 32> id_key{};
  id_key[0] = 9;
  FileRec rec = FileRec{};
  rec.folder = "pass";
  rec.path = "a.txt";
  // The inner seq differs from the 12 that w carries below, which shows whose number the result
  // takes: that of w.
  rec.seq = 77;
  const std::string plain = [&] {
    std::string t;
    file_rec_to_json_bytes(rec, t);
    return t;
  }();
  // Only a view of plain, which must live as long as the calls that use bytes.
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  const WireRec w{"pass", file_id(id_key, "pass", "a.txt"), 12, "unused"};
  auto opened = accept_opened_record(w, bytes, id_key);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->seq, 12);
  EXPECT_EQ(wire_rec_associated_data("pass", w.fid), "zusync rec|pass|" + w.fid);

  // Each altered record differs from w in one thing: the first names another folder but keeps the
  // old id, the second has the id of another path. Both get the same message, so it does not tell
  // which part disagreed.
  WireRec other_folder = w;
  other_folder.folder = "test";
  WireRec other_path = w;
  other_path.fid = file_id(id_key, "pass", "b.txt");
  for (const auto& bad : {other_folder, other_path}) {
    auto r = accept_opened_record(bad, bytes, id_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "registro que no casa con su id");
  }
}

}  // namespace
}  // namespace zu::sync

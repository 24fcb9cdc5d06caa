// The configuration record and the records of the local API.
#include <gtest/gtest.h>

#include "zu/sync/api_records.hpp"
#include "zu/sync/config_record.hpp"

namespace zu::sync {
namespace {

// Pairs each text with whether it reads, then checks the values. All six fields may be absent, in
// the object form and in the array form alike.
TEST(Saved, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  // null is accepted for auto_update and refused for anchor; an unknown key is ignored whatever it
  // holds; a repeated name fails; the last array holds seven values, one more than the record has
  // fields.
  const Case cases[] = {
      {"{}", true}, {"[]", true}, {"not json", false}, {R"({"port":0})", true}, {R"({"port":65535})", true},
      {R"({"port":65536})", false}, {R"({"port":-1})", false}, {R"({"port":1.0})", false}, {R"({"port":"1"})", false},
      {R"({"anchor":null})", false}, {R"({"auto_update":null})", true}, {R"({"name":"a","name":"b"})", false},
      {R"({"other":[1],"relay":"on"})", true}, {R"([null,null,null,false,null,null,1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_config_from_json(c.text).has_value(), c.ok) << c.text;

  EXPECT_EQ(*saved_config_from_json("{}"), Saved{});
  EXPECT_EQ(*saved_config_from_json("[]"), Saved{});
  // A shorter array fills the leading fields, and the ones beyond it keep their defaults; the null
  // in second place leaves root unset.
  auto arr = saved_config_from_json(R"(["laptop",null,4000])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->name, "laptop");
  EXPECT_FALSE(arr->root);
  EXPECT_EQ(arr->port, 4000);
  EXPECT_FALSE(arr->anchor);
  auto all = saved_config_from_json(R"({"name":"","root":"/r","port":1,"anchor":true,"relay":" off ","auto_update":false})");
  ASSERT_TRUE(all);
  // Strings are taken as they stand: an empty name stays empty and the blanks around off are kept.
  EXPECT_EQ(*all, (Saved{"", "/r", 1, true, " off ", false}));
  EXPECT_FALSE(saved_config_from_json(R"({"auto_update":null})")->auto_update);
}

std::string event(const Event& e) {
  std::string out;
  auto s = api_event_to_json(e, out);
  EXPECT_TRUE(s);
  return out;
}

TEST(ApiRecords, Events) {
  EXPECT_EQ(event(Event{Event::Devices{}}), R"({"event":"devices"})");
  EXPECT_EQ(event(Event{Event::Changed{"pass", {}}}), R"({"event":"changed","app":"pass","paths":[]})");
  // The expected text is a raw string, so its \n is the two-character escape written for the line
  // feed, while ñ goes out unescaped.
  EXPECT_EQ(event(Event{Event::Changed{"pass", {"a/b", "ñ\n"}}}), R"({"event":"changed","app":"pass","paths":["a/b","ñ\n"]})");
  EXPECT_EQ(event(Event{Event::Held{"pass", 18446744073709551615u, "peer"}}),
            R"({"event":"held","app":"pass","count":18446744073709551615,"source":"peer"})");
  // The buffer starts filled to show that a refused event leaves the caller's text untouched.
  std::string out = "kept";
  auto s = api_event_to_json(Event{Event::Index{}}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the enum variant Event::Index cannot be serialized");
  EXPECT_EQ(out, "kept");
}

// These records pass through json::Value, and their keys come out sorted: at stands before state,
// whereas the events above keep their own order, with event ahead of app.
TEST(ApiRecords, ValuesAreWrittenInByteOrder) {
  using S = EngineUpdateState;
  const std::pair<EngineUpdateState, std::string> states[] = {
      {S{S::Idle{}}, R"({"state":"idle"})"},
      {S{S::Off{}}, R"({"state":"off"})"},
      {S{S::Checking{}}, R"({"state":"checking"})"},
      {S{S::UpToDate{-5}}, R"({"at":-5,"state":"up_to_date"})"},
      {S{S::Available{"0.2.1"}}, R"({"state":"available","version":"0.2.1"})"},
      {S{S::Downloading{"0.2.1", 100, 250}}, R"({"done":100,"state":"downloading","total":250,"version":"0.2.1"})"},
      {S{S::Ready{"0.2.1", "/p"}}, R"({"path":"/p","state":"ready","version":"0.2.1"})"},
      {S{S::Installing{"0.2.1"}}, R"({"state":"installing","version":"0.2.1"})"},
      {S{S::Failed{"x"}}, R"({"error":"x","state":"failed"})"},
  };
  for (const auto& [state, text] : states) EXPECT_EQ(json::write(update_state_to_value(state)), text);

  // Distinct numbers make a swapped field visible: new is 1 and changed is 2, whatever their place
  // in the text.
  EXPECT_EQ(json::write(scan_summary_to_value({1, 2, 3, 4, 5})), R"({"changed":2,"deleted":3,"held":4,"new":1,"unstable":5})");
  EXPECT_EQ(json::write(stats_to_value({1, 2, 3, 4})), R"({"bytes_in":2,"chunks_in":1,"chunks_served":3,"sessions_opened":4})");
  // The map {{"c", 1}} does not appear in the expected text.
  const TrashEntry t{-7, "pass", "a", 9, "s", {{"c", 1}}, "replaced", "dev", -1};
  EXPECT_EQ(json::write(trash_entry_to_value(t)),
            R"({"at":-1,"by":"dev","folder":"pass","id":-7,"path":"a","reason":"replaced","sha":"s","size":9})");
  // Empty lists are written as [], not left out.
  const AppManifest apps[] = {{"pass", "pass", MergeMode::App, {"*.zupass"}, {"*.tmp", "*.prev"}, false, {"zupass"}},
                              {"test", "test", MergeMode::Copies, {}, {}, true, {}}};
  EXPECT_EQ(json::write(app_manifests_to_value(apps)),
            R"([{"aliases":["zupass"],"dir":"pass","hidden":false,"id":"pass","merge":"app","precious":["*.zupass"],"transient":["*.tmp","*.prev"]},)"
            R"({"aliases":[],"dir":"test","hidden":true,"id":"test","merge":"copies","precious":[],"transient":[]}])");
}

TEST(ApiRecords, DeviceNameMap) {
  // AB-CD and ABCD share the key ABCD, where the later name wins. A missing or non-text name
  // becomes empty, a non-text id becomes the empty key, and the bare 3 is dropped, which leaves
  // four entries.
  const std::vector<json::Value> list = {
      json::Value::parse(R"({"id":"AB-CD","name":"one"})"), json::Value::parse(R"({"id":"ABCD","name":"two"})"),
      json::Value::parse(R"({"id":"X"})"), json::Value::parse(R"({"id":"Y","name":5})"), json::Value::parse("3"),
      json::Value::parse(R"({"id":7,"name":"n"})")};
  const auto map = device_name_map_from_list(list);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("ABCD"), "two");
  EXPECT_EQ(map.at("X"), "");
  EXPECT_EQ(map.at("Y"), "");
  EXPECT_EQ(map.at(""), "n");
}

}  // namespace
}  // namespace zu::sync

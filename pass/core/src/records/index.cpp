// The vault index: exact writers, strict readers, migration from IndexV1.
#include "zu/pass/records/index.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <variant>

#include "read_util.hpp"
#include "records/index_tree.hpp"
#include "records/text_out.hpp"
#include "zu/json_token_read.hpp"
#include "zu/json_tokenizer.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/saturate.hpp"

namespace zu::pass {

// The decrypted index is read into wiping memory, like items: its ids and
// names are as secret as the rest of the vault.
using Value = json::SecretValue;
using detail::invalid_type;

namespace {

// --- writing -----------------------------------------------------------------

using detail::put_string;

// One flag, not a stack, tracks commas: first_ says whether the next key opens its object. That is
// enough because a nested object is itself a member value, so once it closes, its parent has at
// least one member. Out needs push_back and append, and the writer borrows it, so the buffer must
// outlive the writer.
template <class Out>
class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  void open() {
    out_.push_back('{');
    first_ = true;
  }
  void close() {
    out_.push_back('}');
    // Clearing the flag matters for an empty object: open() leaves first_ true, and without this
    // line the parent's next key would follow `{}` with no comma.
    first_ = false;
  }
  // Writes the comma if one is due, the quoted name and the colon. The caller must then write
  // exactly one value, or the text is no longer JSON.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    put_string(out_, k);
    out_.push_back(':');
  }
  void integer(std::string_view k, std::int64_t v) {
    key(k);
    raw_integer(v);
  }
  void raw_integer(std::int64_t v) {
    // The longest int64, -9223372036854775808, takes 20 characters, so 24 bytes suffice and the
    // error code of to_chars needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    put_string(out_, v);
  }
  // Members the readers did not know go back out after the known ones, so reading and rewriting an
  // index keeps them.
  void extra(const IndexExtra& extra) {
    for (const auto& [k, v] : extra) {
      key(std::string_view(k.data(), k.size()));
      json::write_to(out_, v);
    }
  }
  // Writes one integer per device. An empty vector becomes `{}`, which both readers take as an
  // empty object.
  void vector(std::string_view k, const VersionVector& v) {
    key(k);
    open();
    for (const auto& [dev, n] : v) integer(dev, n);
    close();
  }
  template <class T, class F>
  void map(std::string_view k, const IdMap<T>& m, F&& entry) {
    // Entries come out in the map's own order. The callback must write one whole value per entry,
    // since the id and its colon are already out by then.
    key(k);
    open();
    for (const auto& [id, e] : m) {
      key(id);
      entry(e);
    }
    close();
  }
  // Leaves first_ alone, so a caller writing an array places its own commas between the elements.
  void raw(char c) { out_.push_back(c); }
  void raw_string(std::string_view s) { put_string(out_, s); }

 private:
  Out& out_;
  bool first_ = true;
};

// One member of a record as written: its name and the field it is written from.
struct Member {
  std::string_view name;
  // The pointer type chooses the JSON form: integer, string or object of counts. The pointers
  // borrow from the record being written, so a Member must not outlive it.
  std::variant<const std::int64_t*, const std::string*, const VersionVector*> from;
};

// A record object: its members in the order given, then its extra members.
template <class Out>
void write_record(Writer<Out>& w, std::initializer_list<Member> members, const IndexExtra& extra) {
  w.open();
  for (const Member& m : members) {
    // The alternatives are tried in turn and the last branch takes what remains. A fourth
    // alternative in Member::from would need its own branch here, or std::get would throw.
    if (auto* i = std::get_if<const std::int64_t*>(&m.from)) {
      w.integer(m.name, **i);
    } else if (auto* t = std::get_if<const std::string*>(&m.from)) {
      w.text(m.name, **t);
    } else {
      w.vector(m.name, *std::get<const VersionVector*>(m.from));
    }
  }
  w.extra(extra);
  w.close();
}

template <class Out>
void write_item_entry(Writer<Out>& w, const ItemEntry& e) {
  // The list order is the written order. A new member must also go into read_item_entry,
  // IndexStreamReader::item_entry and index_v2_known. A reader that lacks it would put it in
  // `extra`, and the next write would give the key twice.
  write_record(w, {{"r", &e.r}, {"h", &e.h}, {"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra);
}

template <class Out>
void write_tombstone(Writer<Out>& w, const Tombstone& e) {
  write_record(w, {{"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra);
}

template <class Out>
void write_folder_entry(Writer<Out>& w, const FolderEntry& e) {
  write_record(w, {{"name", &e.name}, {"pos", &e.pos}, {"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra);
}

template <class Out>
void write_device(Writer<Out>& w, const Device& e) {
  write_record(w, {{"c", &e.c}, {"name", &e.name}, {"at", &e.at}}, e.extra);
}

template <class Out>
void write_index_v2(Out& out, const IndexV2& index) {
  // A single Writer serves the whole text, and the callbacks capture it by reference, because the
  // comma flag must carry over from one record to the next.
  Writer<Out> w(out);
  w.open();
  w.integer("schema", index.schema);
  w.integer("counter", index.counter);
  w.integer("created", index.created);
  w.integer("modified", index.modified);
  w.map("items", index.items, [&](const ItemEntry& e) { write_item_entry(w, e); });
  w.map("tombstones", index.tombstones, [&](const Tombstone& e) { write_tombstone(w, e); });
  w.map("folders", index.folders, [&](const FolderEntry& e) { write_folder_entry(w, e); });
  w.map("folderTombstones", index.folder_tombstones, [&](const Tombstone& e) { write_tombstone(w, e); });
  // `keys` is one record, not a map of records, so its name is written by hand and the record
  // follows directly.
  w.key("keys");
  write_record(w, {{"m", &index.keys.m}, {"d", &index.keys.d}}, index.keys.extra);
  w.map("devices", index.devices, [&](const Device& e) { write_device(w, e); });
  w.extra(index.extra);
  w.close();
}

// Room for the text of `index` as its maps' sizes suggest, without walking
// them: one walk of a large map costs more than writing what it holds, so the
// text is written in a single walk. A longer text grows the buffer, whose
// allocator wipes each one it leaves.
std::size_t index_size_guess(const IndexV2& index) {
  // For 10 items, 3 tombstones of both kinds together, 3 folders and 1 device this gives 512 +
  // 1920 + 384 + 576 + 128 = 3520 bytes.
  return 512 + index.items.size() * 192 + (index.tombstones.size() + index.folder_tombstones.size()) * 128 +
         index.folders.size() * 192 + index.devices.size() * 128;
}

// --- reading -------------------------------------------------------------------

const std::string* step_key(const json::PathStep& s) { return std::get_if<std::string>(&s); }

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Tells whether `key`, found in the object at `path`, is a member the format defines, as opposed
// to an id or an unknown member. With path items/abc the key `r` is known; with path `items` the
// key `abc` is not, so a repeated item id falls under last-wins while a repeated `r` is refused.
bool index_v2_known(const json::Path& path, std::string_view key) {
  if (path.empty()) {
    return is_one_of(key, {"schema", "counter", "created", "modified", "items", "tombstones", "folders",
                           "folderTombstones", "keys", "devices"});
  }
  const std::string* top = step_key(path[0]);
  if (!top) return false;
  // One level down, `keys` is the one object with named members; the maps hold ids at this depth.
  if (path.size() == 1) return *top == "keys" && is_one_of(key, {"m", "d"});
  // Deeper objects, such as the version vector at items/abc/v, hold no named members, so repeated
  // device ids there are not known either.
  if (path.size() != 2) return false;
  if (*top == "items") return is_one_of(key, {"r", "h", "m", "d", "v"});
  if (*top == "tombstones" || *top == "folderTombstones") return is_one_of(key, {"m", "d", "v"});
  if (*top == "folders") return is_one_of(key, {"name", "pos", "m", "d", "v"});
  if (*top == "devices") return is_one_of(key, {"c", "name", "at"});
  return false;
}

Result<std::int64_t> read_int(const Value& v, std::string_view key) { return detail::read_i64(v, key); }

Result<std::string> read_string(const Value& v, std::string_view key) {
  // The member's name goes in front of the type error, so the message tells which member was
  // wrong.
  if (!v.is_string()) return fail("`" + std::string(key) + "`: " + invalid_type(v, "a string").message());
  return std::string(detail::string_view_of(v));
}

// A map id or device id as the record keeps it.
std::string id_of(const Value::string_t& key) { return std::string(key.data(), key.size()); }

Result<VersionVector> read_vector(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a version vector"));
  VersionVector out;
  // A bad count is reported under the name `v`, whichever device it belongs to.
  for (const auto& [dev, n] : v.items()) out[id_of(dev)] = ZU_TRY(read_int(n, "v"));
  return out;
}

template <class T, class F>
Result<IdMap<T>> read_map(const Value& v, std::string_view name, F&& read_entry) {
  // Builds the map in a local and returns it only once the whole object has been read, so the
  // first bad entry ends the read with its error.
  if (!v.is_object()) return fail("`" + std::string(name) + "`: " + invalid_type(v, "a map").message());
  IdMap<T> out;
  for (const auto& [id, e] : v.items()) {
    // This check is the precondition of the entry readers: read_item_entry, read_tombstone,
    // read_folder_entry and read_device go straight to the members without testing the type
    // themselves.
    if (!e.is_object()) return fail("`" + std::string(name) + "`: " + invalid_type(e, "an entry").message());
    out[id_of(id)] = ZU_TRY(read_entry(e));
  }
  return out;
}

// No member is required: one that is absent leaves the default of ItemEntry in place. Unknown
// members go to `extra`, from where write_item_entry writes them back.
Result<ItemEntry> read_item_entry(const Value& v) {
  ItemEntry e;
  for (const auto& [k, m] : v.items()) {
    if (k == "r") e.r = ZU_TRY(read_int(m, k));
    else if (k == "h") e.h = ZU_TRY(read_string(m, k));
    else if (k == "m") e.m = ZU_TRY(read_int(m, k));
    else if (k == "d") e.d = ZU_TRY(read_string(m, k));
    else if (k == "v") e.v = ZU_TRY(read_vector(m));
    else e.extra[k] = m;
  }
  return e;
}

// Serves both `tombstones` and `folderTombstones`, which share one record form. Absent members
// keep their defaults.
Result<Tombstone> read_tombstone(const Value& v) {
  Tombstone e;
  for (const auto& [k, m] : v.items()) {
    if (k == "m") e.m = ZU_TRY(read_int(m, k));
    else if (k == "d") e.d = ZU_TRY(read_string(m, k));
    else if (k == "v") e.v = ZU_TRY(read_vector(m));
    else e.extra[k] = m;
  }
  return e;
}

// Takes `name` and `pos` on top of the members a tombstone has. As with items, nothing is required
// here.
Result<FolderEntry> read_folder_entry(const Value& v) {
  FolderEntry e;
  for (const auto& [k, m] : v.items()) {
    if (k == "name") e.name = ZU_TRY(read_string(m, k));
    else if (k == "pos") e.pos = ZU_TRY(read_int(m, k));
    else if (k == "m") e.m = ZU_TRY(read_int(m, k));
    else if (k == "d") e.d = ZU_TRY(read_string(m, k));
    else if (k == "v") e.v = ZU_TRY(read_vector(m));
    else e.extra[k] = m;
  }
  return e;
}

// A device record has no version vector, so a member called `v` would land in `extra` like any
// other unknown one.
Result<Device> read_device(const Value& v) {
  Device e;
  for (const auto& [k, m] : v.items()) {
    if (k == "c") e.c = ZU_TRY(read_int(m, k));
    else if (k == "name") e.name = ZU_TRY(read_string(m, k));
    else if (k == "at") e.at = ZU_TRY(read_int(m, k));
    else e.extra[k] = m;
  }
  return e;
}

Result<KeysEntry> read_keys(const Value& v) {
  // read_keys tests the type itself because it is called directly, not through read_map.
  if (!v.is_object()) return fail("`keys`: " + invalid_type(v, "struct KeysEntry").message());
  KeysEntry e;
  for (const auto& [k, m] : v.items()) {
    if (k == "m") e.m = ZU_TRY(read_int(m, k));
    else if (k == "d") e.d = ZU_TRY(read_string(m, k));
    else e.extra[k] = m;
  }
  return e;
}

// Repeated keys are allowed, but not repeats of known members. Noting where
// each repeat sits makes the reader copy every key on the way (item ids among
// them) outside wiping memory, so a text is first read refusing any repeat;
// only one that holds a repeat, which no writer of ours makes, is read again.
Result<Value> parse_index_text(std::string_view text, bool (*known)(const json::Path&, std::string_view)) {
  auto once = json::parse_detailed<Value>(text, json::ReadOptions{.duplicates = json::Duplicates::Refuse});
  if (once) return std::move(*once);
  // Any other kind of fault is final: a second read would meet it again, so its error is returned
  // at once.
  if (once.error().kind != json::ParseError::Kind::Duplicate) return std::unexpected(json::to_error(once.error()));
  std::vector<json::Repeat> repeats;
  auto value = ZU_TRY(json::parse<Value>(
      text, json::ReadOptions{.duplicates = json::Duplicates::LastWins, .repeats = &repeats}));
  for (const auto& r : repeats) {
    // In the second read the last value has already won. That stands for ids and unknown members,
    // but a repeat of a known member turns the whole read into an error. Two `schema` members
    // fail, while two entries under one item id keep the later one.
    if (known(r.path, r.key)) return fail("duplicate field `" + r.key + "`");
  }
  return value;
}

// The V1 counterpart of index_v2_known. V1 may be an object or a plain array of its five members
// in order, so a folder's path starts either with the name `folders` or with position 2. Both
// folders/0 and 2/0 lead to the first folder.
bool index_v1_known(const json::Path& path, std::string_view key) {
  if (path.empty()) return is_one_of(key, {"counter", "items", "folders", "created", "modified"});
  // A folder sits in an array, so the second step must be a position; a string there means an
  // entry of some object instead.
  if (path.size() != 2 || !std::holds_alternative<std::size_t>(path[1])) return false;
  const auto* top_key = step_key(path[0]);
  const auto* top_pos = std::get_if<std::size_t>(&path[0]);
  const bool in_folders = (top_key && *top_key == "folders") || (top_pos && *top_pos == 2);
  return in_folders && is_one_of(key, {"id", "name"});
}

// A folder must have a name, may lack an id, and keeps unknown members in `extra`. The first bad
// folder fails the whole list.
Result<std::vector<Folder>> read_v1_folders(const Value& v) {
  if (!v.is_array()) return fail("`folders`: " + invalid_type(v, "a sequence").message());
  std::vector<Folder> out;
  for (const auto& f : v) {
    if (!f.is_object()) return fail("`folders`: " + invalid_type(f, "struct Folder").message());
    Folder folder;
    // The flags tell an absent member from an empty string, which is accepted for both.
    bool has_id = false, has_name = false;
    for (const auto& [k, m] : f.items()) {
      if (k == "id") {
        folder.id = ZU_TRY(read_string(m, k));
        has_id = true;
      } else if (k == "name") {
        folder.name = ZU_TRY(read_string(m, k));
        has_name = true;
      } else {
        folder.extra[k] = m;
      }
    }
    if (!has_name) return std::unexpected(detail::missing_field("name"));
    // The id is made afresh at each read, so reading the same text twice gives such a folder two
    // different ids. Code that needs a stable id must keep the result of one read.
    if (!has_id) folder.id = new_uuid_v4_string();
    out.push_back(std::move(folder));
  }
  return out;
}

// V1 holds a bare integer per item id, the number that V2 keeps as `r` in its entry.
Result<IdMap<std::int64_t>> read_v1_items(const Value& v) {
  if (!v.is_object()) return fail("`items`: " + invalid_type(v, "a map").message());
  IdMap<std::int64_t> out;
  for (const auto& [id, r] : v.items()) out[id_of(id)] = ZU_TRY(read_int(r, "items"));
  return out;
}

}  // namespace

SecretString serialize_index_v2(const IndexV2& index) {
  SecretString out;
  out.reserve(index_size_guess(index));
  write_index_v2(out, index);
  return out;
}

// Members go out in the same order as the positions that deserialize_index_v1 expects in the array
// form: counter, items, folders, created, modified.
SecretString serialize_index_v1(const IndexV1& index) {
  SecretString out;
  Writer<SecretString> w(out);
  w.open();
  w.integer("counter", index.counter);
  w.key("items");
  w.open();
  for (const auto& [id, r] : index.items) w.integer(id, r);
  w.close();
  w.key("folders");
  w.raw('[');
  for (std::size_t i = 0; i < index.folders.size(); ++i) {
    // The writer knows nothing of arrays, so commas between folders are placed by index.
    if (i) w.raw(',');
    const auto& f = index.folders[i];
    w.open();
    w.text("id", f.id);
    w.text("name", f.name);
    w.extra(f.extra);
    w.close();
  }
  // first_ is false at this point whether or not there were folders: key("folders") cleared it,
  // and so does each folder's close(). `created` therefore gets its comma in both cases.
  w.raw(']');
  w.integer("created", index.created);
  w.integer("modified", index.modified);
  w.close();
  return out;
}

namespace {

// --- streaming reading -----------------------------------------------------------

// Reads the index text in one pass of the tokenizer straight into the records,
// without a tree of the whole text. It takes only texts where no key repeats
// and every member has its kind; anything else (a fault, a repeat, a wrong
// kind) it leaves to the tree reader, which words the refusal (or applies the
// last-wins rules to repeats), so both give the same result on every text.
class IndexStreamReader {
 public:
  // The reader keeps both the text and a tokenizer over it, as extra() cuts values out of the text
  // by token offsets. The text must outlive the reader.
  explicit IndexStreamReader(std::string_view text) noexcept : s_(text), tokens_(text) {}

  // False means the text was not taken, and `index` may then be partly filled, so the caller must
  // throw it away.
  bool read(IndexV2& index) {
    Token t;
    if (!next(t) || t.type != Type::BeginObject) return false;
    // One bit per known member. A second `items` finds bit 4, value 16, already set, so once()
    // returns false and the whole text goes to the tree reader, which refuses it.
    unsigned seen = 0;
    const bool ok = members([&](std::string_view k, const Token& v) {
      if (k == "schema") return once(seen, 1u << 0) && integer(v, index.schema);
      if (k == "counter") return once(seen, 1u << 1) && integer(v, index.counter);
      if (k == "created") return once(seen, 1u << 2) && integer(v, index.created);
      if (k == "modified") return once(seen, 1u << 3) && integer(v, index.modified);
      if (k == "items") return once(seen, 1u << 4) && map(v, index.items, &IndexStreamReader::item_entry);
      if (k == "tombstones") return once(seen, 1u << 5) && map(v, index.tombstones, &IndexStreamReader::tombstone);
      if (k == "folders") return once(seen, 1u << 6) && map(v, index.folders, &IndexStreamReader::folder_entry);
      if (k == "folderTombstones") {
        return once(seen, 1u << 7) && map(v, index.folder_tombstones, &IndexStreamReader::tombstone);
      }
      // record() expects its opening brace to be consumed already, so the brace is checked here;
      // map() does this check for its own entries.
      if (k == "keys") return once(seen, 1u << 8) && v.type == Type::BeginObject && keys(index.keys);
      if (k == "devices") return once(seen, 1u << 9) && map(v, index.devices, &IndexStreamReader::device);
      return extra(k, v, index.extra);
    });
    // The text must end after the closing brace. Anything behind it makes this reader decline.
    return ok && next(t) && t.type == Type::End;
  }

 private:
  using Token = json::Token;
  using Type = json::Token::Type;
  using Key = json::SecretValue::string_t;

  bool next(Token& t) { return tokens_.next(t); }

  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // Calls on_member(key, first token of its value) for each member of the
  // object just opened. A key with escapes is decoded into wiping memory.
  template <class F>
  bool members(F&& on_member) {
    // Each pass takes a key token and the first token of its value. on_member must consume the
    // rest of that value, nested objects included, because the next token is taken as a key or the
    // closing brace.
    Token t;
    Key decoded;
    for (;;) {
      if (!next(t)) return false;
      if (t.type == Type::EndObject) return true;
      // The view points into the text or into `decoded`, which the next escaped key overwrites, so
      // callbacks copy a key they want to keep.
      std::string_view key = t.text;
      if (t.escaped) {
        decoded.clear();
        json::decode_string(t.text, decoded);
        key = std::string_view(decoded.data(), decoded.size());
      }
      Token value;
      if (!next(value) || !on_member(key, value)) return false;
    }
  }

  // What the tree reader's read_int takes: an integer that fits an int64.
  static bool integer(const Token& t, std::int64_t& out) { return json::int64_token(t, out); }
  static bool text(const Token& t, std::string& out) { return json::string_token(t, out); }

  // An unknown member, kept as a value read from its own span of the text
  // (which the tokenizer has checked by then, depth included).
  bool extra(std::string_view key, const Token& first, IndexExtra& out) {
    std::size_t end = 0;
    // skip_value moves the tokenizer past the value and reports where it ends, so the span from
    // first.offset to `end` is exactly the value's own text.
    if (!json::skip_value(tokens_, s_, first, end)) return false;
    auto value = json::parse<Value>(s_.substr(first.offset, end - first.offset));
    if (!value) return false;
    // try_emplace refuses a key that is already there. For `{"x":1,"x":2}` the second `x` returns
    // false, and the tree reader then reads the text again and keeps 2.
    return out.try_emplace(Key(key.data(), key.size()), std::move(*value)).second;
  }

  // A device id that comes twice makes try_emplace fail, which again leaves the text to the tree
  // reader and its last-wins rule.
  bool vector(const Token& first, VersionVector& out) {
    if (first.type != Type::BeginObject) return false;
    return members([&](std::string_view dev, const Token& v) {
      std::int64_t n = 0;
      return integer(v, n) && out.try_emplace(std::string(dev), n).second;
    });
  }

  // Map ids come in ascending order from our writer: each then goes in at the end.
  template <class T>
  bool map(const Token& first, IdMap<T>& out, bool (IndexStreamReader::*entry)(T&)) {
    if (first.type != Type::BeginObject) return false;
    return members([&](std::string_view id, const Token& v) {
      if (v.type != Type::BeginObject) return false;
      T e;
      if (!(this->*entry)(e)) return false;
      // The test is strict, so an id equal to the last one takes the slower path below. With ids
      // a, c, b, c the first two are appended, b is placed by lookup, and the second c is found
      // there and makes the read return false.
      if (out.empty() || out.rbegin()->first < id) {
        out.emplace_hint(out.end(), std::string(id), std::move(e));
        return true;
      }
      return out.try_emplace(std::string(id), std::move(e)).second;
    });
  }

  // One known member of a record: its name and the field its value goes to.
  struct Field {
    std::string_view name;
    // The mirror of Member for reading: the same three kinds, but through pointers that are
    // written to.
    std::variant<std::int64_t*, std::string*, VersionVector*> into;
  };

  // The target's type decides which token is acceptable. A token of another kind returns false
  // without an attempt to convert it.
  bool field(const Token& v, const Field& f) {
    if (auto* i = std::get_if<std::int64_t*>(&f.into)) return integer(v, **i);
    if (auto* t = std::get_if<std::string*>(&f.into)) return text(v, **t);
    return vector(v, *std::get<VersionVector*>(f.into));
  }

  // The members of the record object just opened: each known one once at
  // most, the others kept in `rest`.
  bool record(std::initializer_list<Field> known, IndexExtra& rest) {
    // Bits follow the position in `known`: for an item entry `r` is 1, `h` is 2 and `m` is 4. The
    // set starts empty for each record, and an unsigned with 32 bits has room for 32 known
    // members; the longest list here has five.
    unsigned seen = 0;
    return members([&](std::string_view k, const Token& v) {
      unsigned bit = 1;
      for (const Field& f : known) {
        if (k == f.name) return once(seen, bit) && field(v, f);
        bit <<= 1;
      }
      return extra(k, v, rest);
    });
  }

  // These lists must name the same members and kinds as the tree reader's functions, or the two
  // readers would give different results for one text.
  bool item_entry(ItemEntry& e) {
    return record({{"r", &e.r}, {"h", &e.h}, {"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra);
  }
  bool tombstone(Tombstone& e) { return record({{"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra); }
  bool folder_entry(FolderEntry& e) {
    return record({{"name", &e.name}, {"pos", &e.pos}, {"m", &e.m}, {"d", &e.d}, {"v", &e.v}}, e.extra);
  }
  bool device(Device& e) { return record({{"c", &e.c}, {"name", &e.name}, {"at", &e.at}}, e.extra); }
  bool keys(KeysEntry& e) { return record({{"m", &e.m}, {"d", &e.d}}, e.extra); }

  std::string_view s_;
  json::Tokenizer tokens_;
};

}  // namespace

std::optional<IndexV2> detail::stream_index_v2(std::string_view text) {
  IndexV2 index;
  IndexStreamReader reader(text);
  // A partly filled index is dropped here, so callers see either a whole index or none.
  if (!reader.read(index)) return std::nullopt;
  return index;
}

Result<IndexV2> deserialize_index_v2(std::string_view text) {
  // The fallback starts again from the beginning of the text, so nothing the streaming attempt
  // read carries over.
  if (auto index = detail::stream_index_v2(text)) return std::move(*index);
  return detail::deserialize_index_v2_tree(text);
}

Result<IndexV2> detail::deserialize_index_v2_tree(std::string_view text) {
  // Known repeats have been refused by now, so the loop below meets each key once.
  const Value value = ZU_TRY(parse_index_text(text, index_v2_known));
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct IndexV2"));
  // No member is required. An empty object gives an IndexV2 with its defaults, in both readers.
  IndexV2 index;
  for (const auto& [k, v] : value.items()) {
    if (k == "schema") index.schema = ZU_TRY(read_int(v, k));
    else if (k == "counter") index.counter = ZU_TRY(read_int(v, k));
    else if (k == "created") index.created = ZU_TRY(read_int(v, k));
    else if (k == "modified") index.modified = ZU_TRY(read_int(v, k));
    else if (k == "items") index.items = ZU_TRY(read_map<ItemEntry>(v, k, read_item_entry));
    else if (k == "tombstones") index.tombstones = ZU_TRY(read_map<Tombstone>(v, k, read_tombstone));
    else if (k == "folders") index.folders = ZU_TRY(read_map<FolderEntry>(v, k, read_folder_entry));
    else if (k == "folderTombstones") index.folder_tombstones = ZU_TRY(read_map<Tombstone>(v, k, read_tombstone));
    else if (k == "keys") index.keys = ZU_TRY(read_keys(v));
    else if (k == "devices") index.devices = ZU_TRY(read_map<Device>(v, k, read_device));
    else index.extra[k] = v;
  }
  return index;
}

// Takes the object form and the array form. In the array, members are told apart by position and
// the tail may be missing: `[7,{"a":3}]` sets counter 7 and item a to 3, and leaves the rest at
// its defaults.
Result<IndexV1> deserialize_index_v1(std::string_view text) {
  const Value value = ZU_TRY(parse_index_text(text, index_v1_known));
  IndexV1 index;
  if (value.is_array()) {
    if (value.size() > 5) return fail("invalid length, expected at most 5 elements");
    if (value.size() > 0) index.counter = ZU_TRY(read_int(value[0], "counter"));
    if (value.size() > 1) index.items = ZU_TRY(read_v1_items(value[1]));
    if (value.size() > 2) index.folders = ZU_TRY(read_v1_folders(value[2]));
    if (value.size() > 3) index.created = ZU_TRY(read_int(value[3], "created"));
    if (value.size() > 4) index.modified = ZU_TRY(read_int(value[4], "modified"));
    return index;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct IndexV1"));
  // Unlike in V2, an unknown member at the top level is skipped here, not kept.
  for (const auto& [k, v] : value.items()) {
    if (k == "counter") index.counter = ZU_TRY(read_int(v, k));
    else if (k == "items") index.items = ZU_TRY(read_v1_items(v));
    else if (k == "folders") index.folders = ZU_TRY(read_v1_folders(v));
    else if (k == "created") index.created = ZU_TRY(read_int(v, k));
    else if (k == "modified") index.modified = ZU_TRY(read_int(v, k));
  }
  return index;
}

// Builds a V2 index in which each item and folder carries the same device id and a count of 1 for
// it, as though that device had written them all once.
IndexV2 migrate_index_v1(const IndexV1& old, std::span<const MigrationItem> items,
                         const std::optional<MigrationDevice>& device) {
  // With no device given, the fixed id kV1DeviceId stands as the writer of the records.
  const std::string device_id = device ? device->id : std::string(kV1DeviceId);
  const VersionVector one{{device_id, 1}};
  IndexV2 index;
  index.schema = 2;
  index.counter = old.counter;
  index.created = old.created;
  index.modified = old.modified;
  // Entries come from `items`, not from old.items, so the caller must pass each item that is to be
  // in the new index. If an id comes twice, the later one stays.
  for (const auto& item : items) {
    ItemEntry e;
    e.r = item.rev;
    e.h = item.hash;
    // A modified value that get_i64 cannot give as an integer becomes 0; migration goes on.
    e.m = json::get_i64(item.modified).value_or(0);
    e.d = device_id;
    e.v = one;
    index.items[item.id] = std::move(e);
  }
  for (std::size_t i = 0; i < old.folders.size(); ++i) {
    const auto& f = old.folders[i];
    FolderEntry e;
    e.name = f.name;
    // V1 kept folder order by place in the list. The index becomes `pos`, so the third folder gets
    // 2 and folder_display_before sorts them back into the old order.
    e.pos = static_cast<std::int64_t>(i);
    // A V1 folder is read without a time of its own, so the time of the whole index is used.
    e.m = old.modified;
    e.d = device_id;
    e.v = one;
    index.folders[f.id] = std::move(e);
  }
  index.keys.m = old.created;
  index.keys.d = device_id;
  // The device is registered only if it was given; kV1DeviceId gets no entry. Its `c` of 1 equals
  // the count put in the version vectors above.
  if (device) index.devices[device->id] = Device{.c = 1, .name = device->name, .at = old.modified, .extra = {}};
  return index;
}

// Orders by position, then name, then id. Ids are unique as map keys, so two folders of one index
// cannot tie, and the order does not depend on how they were collected.
bool folder_display_before(const FolderRecord& a, const FolderRecord& b) noexcept {
  if (a.entry.pos != b.entry.pos) return a.entry.pos < b.entry.pos;
  if (a.entry.name != b.entry.name) return a.entry.name < b.entry.name;
  return a.id < b.id;
}

// Reduces a V2 index to what V1 holds: each item's `r`, and each folder's id and name. Tombstones,
// devices, hashes and version vectors are not carried over.
IndexV1 index_v1_from_v2(const IndexV2& index, std::int64_t now) {
  IndexV1 out;
  out.counter = saturating_inc(index.counter);
  for (const auto& [id, e] : index.items) out.items[id] = e.r;
  auto folders = collect_index_map_values(index.folders);
  // V1 has no position field, so the sorted order is all that remains of it. Folders at positions
  // 5 and 10 become list places 0 and 1.
  std::stable_sort(folders.begin(), folders.end(), folder_display_before);
  // Moving is fine because the records are copies; `index` itself stays untouched.
  for (auto& f : folders) out.folders.push_back(Folder{std::move(f.id), std::move(f.entry.name), {}});
  out.created = index.created;
  out.modified = now;
  return out;
}

// Takes the larger count per device: {x:2, y:1} joined with {x:1, z:3} gives {x:2, y:1, z:3}. The
// order of the arguments does not matter.
VersionVector version_vector_join(const VersionVector& a, const VersionVector& b) {
  VersionVector out;
  const auto put = [&](const std::string& dev) {
    const auto ia = a.find(dev), ib = b.find(dev);
    const std::int64_t va = ia == a.end() ? 0 : ia->second;
    const std::int64_t vb = ib == b.end() ? 0 : ib->second;
    const std::int64_t best = std::max(va, vb);
    // An absent device counts as 0, so a zero is not stored. Vectors that differ only in explicit
    // zeros thus join to the same result.
    if (best != 0) out[dev] = best;
  };
  for (const auto& [dev, n] : a) put(dev);
  for (const auto& [dev, n] : b) {
    // Devices that `a` also holds were settled in the first loop.
    if (!a.contains(dev)) put(dev);
  }
  return out;
}

// Copies each entry with its id, in map order. Display order needs a sort with
// folder_display_before afterwards, as index_v1_from_v2 does.
std::vector<FolderRecord> collect_index_map_values(const IdMap<FolderEntry>& folders) {
  std::vector<FolderRecord> out;
  out.reserve(folders.size());
  for (const auto& [id, e] : folders) out.push_back(FolderRecord{id, e});
  return out;
}

}  // namespace zu::pass
